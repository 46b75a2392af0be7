/*
 * The library's atomic operations. Every compare-and-swap is sequentially consistent and,
 * when the process-wide flag AtomicUseFence is set (early family 0Fh AMD processors, see
 * AtomicInitFence), followed by a load fence.
 */
#ifndef VM_ATOMIC_H
#define VM_ATOMIC_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern Bool AtomicUseFence;
extern Bool atomicFenceInitialized;

/* Runs the processor probe and sets both flags. */
void AtomicInitFence(void);
/*
 * The probe itself, on CPUID results: leaf 0 (highest leaf, vendor in EBX, EDX, ECX order)
 * and the EAX of leaf 1.
 */
Bool AtomicFenceProbe(uint32 maxLeaf, uint32 ebx, uint32 edx, uint32 ecx, uint32 leaf1Eax);

static inline void
AtomicEpilogue(void)
{
#if defined(__i386__) || defined(__x86_64__)
   if (UNLIKELY(AtomicUseFence)) {
      __asm__ __volatile__("lfence" ::: "memory");
   }
#endif
}

/* Each returns the value the word held before; the write happened when that equals old. */
static inline uint32
Atomic_ReadIfEqualWrite32(volatile uint32 *var, uint32 oldVal, uint32 newVal)
{
   __atomic_compare_exchange_n(var, &oldVal, newVal, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
   AtomicEpilogue();
   return oldVal;
}

static inline uint64
Atomic_ReadIfEqualWrite64(volatile uint64 *var, uint64 oldVal, uint64 newVal)
{
   __atomic_compare_exchange_n(var, &oldVal, newVal, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
   AtomicEpilogue();
   return oldVal;
}

static inline void *
Atomic_ReadIfEqualWritePtr(void *volatile *var, void *oldVal, void *newVal)
{
   __atomic_compare_exchange_n(var, &oldVal, newVal, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
   AtomicEpilogue();
   return oldVal;
}

static inline void *
Atomic_ReadWritePtr(void *volatile *var, void *newVal)
{
   void *old = __atomic_exchange_n(var, newVal, __ATOMIC_SEQ_CST);
   AtomicEpilogue();
   return old;
}

/* A 64-bit read done as a compare-and-swap of 0 with 0. */
static inline uint64
Atomic_Read64(volatile uint64 *var)
{
   return Atomic_ReadIfEqualWrite64(var, 0, 0);
}

#ifdef __cplusplus
}
#endif

#endif /* VM_ATOMIC_H */
