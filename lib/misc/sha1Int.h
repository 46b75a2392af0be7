/*
 * Internal to the core library: lets tests and benchmarks pin SHA-1 to its portable
 * code, to compare it with the processor's instructions.
 */
#ifndef SHA1_INT_H
#define SHA1_INT_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TRUE: portable code from now on; FALSE: choose by the processor again. */
void Sha1ForcePortable(Bool portable);
Bool Sha1UsesProcessorInstructions(void);

#ifdef __cplusplus
}
#endif

#endif /* SHA1_INT_H */
