/*
 * Random numbers: a fast seeded generator for non-secret uses (lock numbers and the
 * like) and cryptographic random bytes from the kernel.
 *
 * Random_QuickSeed's state is the caller's (free()); a state is not shared between
 * threads without a lock. Random_Crypto reports failures through the log and FALSE.
 */
#ifndef RANDOM_H
#define RANDOM_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RandomQuickState RandomQuickState;

RandomQuickState *Random_QuickSeed(uint32 seed);  /* NULL when memory runs out */
uint32 Random_Quick(RandomQuickState *state);
Bool Random_Crypto(size_t size, void *buffer);

#ifdef __cplusplus
}
#endif

#endif /* RANDOM_H */
