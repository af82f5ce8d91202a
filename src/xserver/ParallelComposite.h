// The one composite entry of the client: pixman's 32-bit composite, with large areas split into
// row strips that run on several threads at once.
#pragma once

#include <pixman.h>

#include <cstdint>

namespace kvlc::xserver {

// Same arguments and pixels as pixman_image_composite32.
void CompositeImagesParallel(pixman_op_t op, pixman_image_t* source, pixman_image_t* mask, pixman_image_t* destination,
                             int32_t sourceX, int32_t sourceY, int32_t maskX, int32_t maskY, int32_t destinationX,
                             int32_t destinationY, int32_t width, int32_t height);

// How a box of width x height is composited: strips of rowsPerStrip rows, stripCount of them;
// stripCount 1 means one call on the calling thread.
struct CompositeSplit {
    int32_t rowsPerStrip;
    int32_t stripCount;
};
CompositeSplit PlanCompositeSplit(pixman_op_t op, int32_t width, int32_t height, int threads);

// Thread count the strips may use (the OpenMP maximum); tests may lower it (0: back to the default).
int CompositeThreadCount();
void SetCompositeThreadLimit(int limit);

}  // namespace kvlc::xserver
