#include <catch2/catch.hpp>

#include "CaptureStream.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/WQPWriteThread.h"
#include "protocol/XMorvoRequests.h"

TEST_CASE("the Write thread sends what was queued and stops on request", "[writer]") {
    CaptureStream socket;
    WQPRequestWriter w(&socket, nullptr, 0x91, 0);
    WQPWriteThread* t = w.writeThread();
    REQUIRE(t);
    CHECK(std::string(t->threadName) == "Write");
    w.push(new WQPClientRequest(0x91, kMorvoPlainKeepAlive));
    t->start();
    t->stop();
    CHECK(t->waitFinished(0));
    CHECK(ToHex(socket.bytes) == "91 4F 01 00");
    CHECK(w.queue()->closed());
}

TEST_CASE("stopping wakes a Write thread whose queue is full of unsent requests", "[writer]") {
    // The thread's stop flag is checked before each request: once it is set, nothing more is
    // written and the requests left are freed with the queue.
    CaptureStream socket;
    {
        WQPRequestWriter w(&socket, nullptr, 0x91, 0);
        for (int i = 0; i < WQPWriteQueue::kCapacity; ++i) w.push(new XMorvoReq(0x91, 16, uint16_t(i)));
        w.writeThread()->lock();
        w.writeThread()->stopFlag = 1;
        w.writeThread()->unlock();
        w.writeThread()->start();
        // The destructor stops the thread: the null request cannot be queued into the full
        // ring, but the closed queue refuses it at once.
    }
    CHECK(socket.bytes.empty());
}

TEST_CASE("a writer whose thread never started is destroyed without waiting", "[writer]") {
    CaptureStream socket;
    auto* w = new WQPRequestWriter(&socket, nullptr, 0x91, 0);
    w->push(new XMorvoReq(0x91, 16, 1));
    delete w;
    CHECK(socket.bytes.empty());
}
