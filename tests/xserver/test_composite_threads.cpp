#include "xserver/CompositeThreads.h"
#include "xserver/ParallelComposite.h"

#include <catch2/catch.hpp>

#include <cstdlib>
#include <string>
#include <vector>

// The runtime's own report of how long an idle worker spins before it sleeps (milliseconds).
extern "C" int kmp_get_blocktime(void);

using namespace kvlc::xserver;

TEST_CASE("Composite workers sleep when idle once the program has started them", "[xserver][composite]") {
    unsetenv("OMP_WAIT_POLICY");
    PrepareCompositeThreads();
    CHECK(std::string(getenv("OMP_WAIT_POLICY")) == "passive");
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
