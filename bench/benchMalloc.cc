// Linked into every benchmark program. glibc raises its mmap threshold the first time a
// large mapped block is freed, so from the second run of a benchmark on its large
// buffers come from the heap, packed one after the other: a source and a destination
// then sit a few bytes apart modulo 4 KiB, and every copy between them stalls on false
// store-to-load dependencies (memcpy measured at a third of its speed, and the baselines
// with it). A fixed threshold keeps every large buffer in a mapping of its own, on page
// boundaries, in every run alike.
#include <malloc.h>

namespace {

struct FixedMmapThreshold {
   FixedMmapThreshold() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }
} fixedMmapThreshold;

} // namespace
