/*
 * The processor probe behind AtomicUseFence: early family 0Fh AMD processors (model up to
 * 0x3F) may let a load pass a locked instruction, so every compare-and-swap of the library
 * is followed by a load fence there.
 */
#include <string.h>
#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include "vm_atomic.h"

Bool AtomicUseFence = FALSE;
Bool atomicFenceInitialized = FALSE;

Bool
AtomicFenceProbe(uint32 maxLeaf, uint32 ebx, uint32 edx, uint32 ecx, uint32 leaf1Eax)
{
   uint32 family;
   uint32 model;

   /* "Auth" "enti" "cAMD" in EBX, EDX, ECX. */
   if (maxLeaf == 0 || ebx != 0x68747541 || edx != 0x69746e65 || ecx != 0x444d4163) {
      return FALSE;
   }
   family = (leaf1Eax >> 8) & 0xF;
   if (family == 0xF) {
      family += (leaf1Eax >> 20) & 0xFF;
   }
   if (family != 0xF) {
      return FALSE;
   }
   model = ((leaf1Eax >> 4) & 0xF) | (((leaf1Eax >> 16) & 0xF) << 4);
   return model <= 0x3F;
}

void
AtomicInitFence(void)
{
   Bool needFence = FALSE;
#if defined(__i386__) || defined(__x86_64__)
   unsigned int a, b, c, d;

   __cpuid(0, a, b, c, d);
   if (a != 0) {
      unsigned int a1, b1, c1, d1;

      __cpuid(1, a1, b1, c1, d1);
      needFence = AtomicFenceProbe(a, b, d, c, a1);
   }
#endif
   AtomicUseFence = needFence;
   atomicFenceInitialized = TRUE;
}
