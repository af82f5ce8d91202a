#include "xserver/CompositeThreads.h"
#include "xserver/ParallelComposite.h"

#include <catch2/catch.hpp>

#include <omp.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// The runtime's own report of how long an idle worker spins before it sleeps (milliseconds).
extern "C" int kmp_get_blocktime(void);

using namespace kvlc::xserver;

TEST_CASE("Composite workers sleep when idle and teams fit the idle processors once started", "[xserver][composite]") {
    unsetenv("OMP_WAIT_POLICY");
    unsetenv("OMP_DYNAMIC");
    PrepareCompositeThreads();
    CHECK(std::string(getenv("OMP_WAIT_POLICY")) == "passive");
    CHECK(omp_get_dynamic() != 0);
    // Also on a thread that composites later (the notifier's or the presenter's).
    int onOtherThread = 0;
    std::thread([&] { onOtherThread = omp_get_dynamic(); }).join();
    CHECK(onOtherThread != 0);
    // A parallel composite runs, then its workers wait without spinning.
    std::vector<uint32_t> a(1024 * 512, 0x80402010), b(1024 * 512, 0xff336699);
    pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, 1024, 512, a.data(), 1024 * 4);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, 1024, 512, b.data(), 1024 * 4);
    SetCompositeThreadLimit(4);
    CompositeImagesParallel(PIXMAN_OP_OVER, src, nullptr, dst, 0, 0, 0, 0, 0, 0, 1024, 512);
    SetCompositeThreadLimit(0);
    pixman_image_unref(src);
    pixman_image_unref(dst);
    CHECK(kmp_get_blocktime() == 0);
}
