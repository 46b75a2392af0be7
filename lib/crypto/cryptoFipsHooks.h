/*
 * The process hooks of the crypto library: the log, warning and panic functions that a
 * program hands to it at start-up. Until a program does, the library's lines go to the
 * process's own Log, Warning and Panic. The hooks are plain functions the caller keeps;
 * nothing is copied.
 */
#ifndef CRYPTO_FIPS_HOOKS_H
#define CRYPTO_FIPS_HOOKS_H

#include <stdarg.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*CryptoFipsLogFunc)(const char *fmt, ...);
typedef void (*CryptoFipsPanicFunc)(const char *fmt, ...);

/* Any hook may be NULL: that one goes back to the process's own function. */
void CryptoFips_SetVmcryptolibCallbacksEx(CryptoFipsLogFunc logFunc,
                                          CryptoFipsLogFunc warningFunc,
                                          CryptoFipsPanicFunc panicFunc);
/* The hooks in force (never NULL). */
void CryptoFips_GetVmcryptolibCallbacks(CryptoFipsLogFunc *logFunc,
                                        CryptoFipsLogFunc *warningFunc,
                                        CryptoFipsPanicFunc *panicFunc);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_FIPS_HOOKS_H */
