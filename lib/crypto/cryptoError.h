/*
 * Result codes of the crypto library and their texts.
 *
 * Every crypto function returns a CryptoError; key-locator, key-safe, dictionary and disk
 * code pass these codes on. The strings returned here are constants: never free them.
 */
#ifndef CRYPTO_ERROR_H
#define CRYPTO_ERROR_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int CryptoError;

enum {
   CRYPTO_ERROR_SUCCESS              = 0,
   CRYPTO_ERROR_OPERATION_FAILED     = 1,
   CRYPTO_ERROR_UNKNOWN_ALGORITHM    = 2,
   CRYPTO_ERROR_BAD_BUFFER_SIZE      = 3,
   CRYPTO_ERROR_INVALID_OPERATION    = 4,
   CRYPTO_ERROR_NOMEM                = 5,
   CRYPTO_ERROR_NEED_PASSWORD        = 6,
   CRYPTO_ERROR_BAD_PASSWORD         = 7,
   CRYPTO_ERROR_IO_ERROR             = 8,
   CRYPTO_ERROR_UNKNOWN_ERROR        = 9,
   CRYPTO_ERROR_NAME_NOT_FOUND       = 10,
   CRYPTO_ERROR_NO_CRYPTO            = 11,
   CRYPTO_ERROR_FIPS_SELFTEST_FAILURE = 12,
   CRYPTO_ERROR_FIPS_INTEGRITY       = 13,
   CRYPTO_ERROR_FIPS_CRNGT_FAILURE   = 14,
   CRYPTO_ERROR_LOCK_FAILURE         = 15,
};

/* The localisable message literal of a code ("@&!*@*@(msg.crypto.mem)Memory exhausted"). */
const char *Crypto_Err2MsgString(CryptoError code);
/* The English text of a code, without the message id. */
const char *Crypto_Err2String(CryptoError code);

/* Whether the library runs in FIPS mode; this library never does. */
Bool CryptoFips_FipsModeEnabled(void);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_ERROR_H */
