// The desktop's senders: what each queues through the current request writer, and when nothing.
#include <catch2/catch.hpp>

#include <cJSON.h>

#include <string>
#include <vector>

#include "CaptureStream.h"
#include "foundation/util/AppliedSettings.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DesktopSenders.h"

namespace {

struct Owner : WQPEventNotifierOwner {
    void ioError(const char*) override {}
    void inputPressed(int32_t, int32_t, int32_t) override {}
    void inputReleased(int32_t, int32_t, int32_t) override {}
};

// The requests queued (the Write thread is not running), serialised as hex.
std::vector<std::string> Drain(WQPRequestWriter& writer) {
    std::vector<std::string> out;
    while (writer.queue()->count() > 0) {
        WQPClientRequest* r = nullptr;
        REQUIRE(writer.queue()->pop(r));
        CaptureStream capture;
        ZelDataOutputStream data(&capture);
        if (r) r->write(&data);
        out.push_back(ToHex(capture.bytes));
        delete r;
    }
    return out;
}

struct CurrentWriter {
    CurrentWriter() : writer(&sink, &owner, 0x8c, 0) { WQPRequestWriter::setCurrent(&writer); }
    ~CurrentWriter() { WQPRequestWriter::setCurrent(nullptr); }
    CaptureStream sink;
    Owner owner;
    WQPRequestWriter writer;
};

}  // namespace

TEST_CASE("each sender queues its request") {
    ConnectionLost.store(false);
    SharingMode.store(0);
    CurrentWriter current;
    AppliedSettings.actionOnShutdown = 2;
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "kbd file", "us.kbf");
    struct Case {
        const char* name;
        std::function<void()> send;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"request 14", [] { sendRequestCode14(); }, {"8C 26 02 00 0E 00 00 00"}},
        {"window-manager notice", [] { sendWmNotify(10, 0x200001); }, {"8C 32 03 00 0A 00 00 00 01 00 20 00"}},
        {"inactivity cancelled", [] { sendInactivityCancelled(); }, {"8C 26 02 00 18 00 00 00"}},
        {"Windows session ending", [] { sendWindowsSessionEnding(); }, {"8C 26 02 00 1F 00 02 00"}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        c.send();
        CHECK(Drain(current.writer) == c.requests);
    }
    sendUpdateDevice(object);
    const std::vector<std::string> update = Drain(current.writer);
    REQUIRE(update.size() == 1);
    CHECK(update[0].substr(0, 5) == "8C 55");
    CHECK(update[0].find(ToHex(std::vector<uint8_t>{'{', '"', 'k', 'b', 'd', ' ', 'f', 'i', 'l', 'e', '"', ':'})) !=
          std::string::npos);

    // Ctrl, Alt, Delete pressed, then released in the reverse order.
    sendCtrlAltDel();
    CHECK(Drain(current.writer).size() == 6);
    cJSON_Delete(object);
}

TEST_CASE("senders that wait for a connection or a desktop mode send nothing without them") {
    CurrentWriter current;
    ConnectionLost.store(true);
    sendRequestCode14();
    sendWmNotify(10, 1);
    CHECK(Drain(current.writer).empty());
    ConnectionLost.store(false);

    cJSON* object = cJSON_CreateObject();
    for (int32_t mode : {2, 5, -1}) {
        INFO(mode);
        SharingMode.store(mode);
        sendUpdateDevice(object);
        CHECK(Drain(current.writer).empty());
    }
    SharingMode.store(0);
    cJSON_Delete(object);
    WQPRequestWriter::setCurrent(nullptr);
    sendInactivityCancelled();  // no writer: nothing, no failure
}
