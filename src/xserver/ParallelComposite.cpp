#include "xserver/ParallelComposite.h"

#include <cstdlib>

#include "xserver/CompositeThreads.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace kvlc::xserver {

namespace {

constexpr int64_t MaxSerialPixels = 0x20000;
// A strip smaller than this costs more in its composite call than a thread saves on it.
constexpr int64_t MinStripPixels = 0x8000;
int ThreadLimit = 0;

struct CompositeInfo {
    pixman_op_t op;
    pixman_image_t* source;
    pixman_image_t* mask;
    pixman_image_t* destination;
    int32_t sourceX, sourceY, maskX, maskY, destinationX, destinationY, width, height;
};

void CompositeOnce(const CompositeInfo& info) {
    pixman_image_composite32(info.op, info.source, info.mask, info.destination, info.sourceX, info.sourceY, info.maskX,
                             info.maskY, info.destinationX, info.destinationY, info.width, info.height);
}

// Strip i of the parallel loop: its own copy of the information, moved down by i strips.
void CompositeStripBody(int32_t stripCount, int32_t rowsPerStrip, const CompositeInfo& info, int32_t i) {
    CompositeInfo strip = info;
    const int32_t dy = i * rowsPerStrip;
    strip.sourceY += dy;
    strip.maskY += dy;
    strip.destinationY += dy;
    strip.height = i == stripCount - 1 ? info.height - rowsPerStrip * (stripCount - 1) : rowsPerStrip;
    CompositeOnce(strip);
}

void CompositeFork(const CompositeInfo& info, const CompositeSplit& split) {
    const int32_t n = split.stripCount;
#ifdef _OPENMP
    const int threads = CompositeThreadCount();
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int32_t i = 0; i < n; ++i) CompositeStripBody(n, split.rowsPerStrip, info, i);
#else
    for (int32_t i = 0; i < n; ++i) CompositeStripBody(n, split.rowsPerStrip, info, i);
#endif
}

}  // namespace

int CompositeThreadCount() {
#ifdef _OPENMP
    const int max = omp_get_max_threads();
#else
    const int max = 1;
#endif
    return ThreadLimit > 0 && ThreadLimit < max ? ThreadLimit : max;
}

void SetCompositeThreadLimit(int limit) { ThreadLimit = limit; }

void PrepareCompositeThreads() {
    setenv("OMP_WAIT_POLICY", "passive", 1);
    // Teams sized to the processors that are idle, on every thread that composites: on a busy
    // machine the strips run on fewer threads rather than wait for descheduled ones. An explicit
    // choice in the environment stands.
    setenv("OMP_DYNAMIC", "true", 0);
#ifdef _OPENMP
    (void)omp_get_max_threads();
#endif
}

CompositeSplit PlanCompositeSplit(pixman_op_t op, int32_t width, int32_t height, int threads) {
    // Plain copies are bound by memory traffic, and small boxes by the cost of starting threads.
    if (op == PIXMAN_OP_CLEAR || op == PIXMAN_OP_SRC || op == PIXMAN_OP_DST || width <= 0 || height <= 0 ||
        int64_t(width) * height <= MaxSerialPixels || threads < 2)
        return {height, 1};
    // By area: one strip per thread, each of at least MinStripPixels, whole rows.
    int64_t strips = int64_t(width) * height / MinStripPixels;
    if (strips > threads) strips = threads;
    if (strips > height) strips = height;
    const int32_t rows = int32_t((height + strips - 1) / strips);
    return {rows, (height + rows - 1) / rows};
}

void CompositeImagesParallel(pixman_op_t op, pixman_image_t* source, pixman_image_t* mask, pixman_image_t* destination,
                             int32_t sourceX, int32_t sourceY, int32_t maskX, int32_t maskY, int32_t destinationX,
                             int32_t destinationY, int32_t width, int32_t height) {
    const CompositeInfo info{op,    source, mask,         destination,  sourceX, sourceY,
                             maskX, maskY,  destinationX, destinationY, width,   height};
    const CompositeSplit split = PlanCompositeSplit(op, width, height, CompositeThreadCount());
    if (split.stripCount <= 1)
        CompositeOnce(info);
    else
        CompositeFork(info, split);
}

}  // namespace kvlc::xserver
