// Region operation sequences: every five bytes are one operation with a box and a
// content; after each the region keeps its banded invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "region.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   miRegion a, b;
   miRegionInitWithBox(&a, nullptr, 0);
   miRegionInitWithBox(&b, nullptr, 0);
   for (size_t i = 0; i + 5 <= size; i += 5) {
      const uint8_t *p = data + i;
      int32 x = p[1] % 64, y = p[2] % 64;
      miRegionBox box = {x, y, x + 1 + p[3] % 32, y + 1 + p[4] % 32, (p[0] >> 4) % 3,
                         p[0] & 1, p[0] & 2, p[3]};
      switch (p[0] & 7) {
      case 0: miRegionOpRect(&a, &a, &box, miUnion); break;
      case 1: miRegionOpRect(&a, &a, &box, miSubtract); break;
      case 2: miRegionOpRect(&b, &b, &box, miUnion); break;
      case 3: miUnion(&a, &a, &b); break;
      case 4: miIntersect(&b, &a, &b); break;
      case 5: miSubtract(&a, &b, &a); break;
      case 6: miRegionInvert(&b, &a, &box); break;
      case 7: miRegionTranslate(&a, int8_t(p[3]), int8_t(p[4])); break;
      }
      if (!miRegionCheck(&a) || !miRegionCheck(&b)) {
         abort();
      }
   }
   miRegionFreeData(&a);
   miRegionFreeData(&b);
   return 0;
}
