// A scaling library whose entry point refuses every request.
#include <stdint.h>

extern "C" __attribute__((visibility("default"))) int32_t
pixops_scale(uint8_t *, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
             int32_t, const uint8_t *, int32_t, int32_t, int32_t, int32_t, int32_t,
             const uint32_t *, int32_t, double, double, int32_t)
{
   return 1;
}
