/*
 * Crypto result codes: one message literal per code, in code order.
 */
#include <string.h>

#include "cryptoError.h"

static const char *const cryptoErrorMsgs[] = {
   "@&!*@*@(msg.crypto.success)The operation completed successfully",
   "@&!*@*@(msg.crypto.failed)Cryptographic operation failed",
   "@&!*@*@(msg.crypto.algorithm)The specified algorithm is unknown",
   "@&!*@*@(msg.crypto.buffer)Input or output buffer invalid size",
   "@&!*@*@(msg.crypto.invalid)Invalid operation",
   "@&!*@*@(msg.crypto.mem)Memory exhausted",
   "@&!*@*@(msg.crypto.password)Password required for operation",
   "@&!*@*@(msg.crypto.badPass)Wrong password supplied",
   "@&!*@*@(msg.crypto.io)I/O error",
   "@&!*@*@(msg.crypto.unknown)Unknown error",
   "@&!*@*@(msg.crypto.name)Name not found in dictionary",
   "@&!*@*@(msg.crypto.noCrypto)Cryptography not supported",
   "@&!*@*@(msg.crypto.fipsSelfTestFailure)FIPS self-test failure",
   "@&!*@*@(msg.crypto.fipsIntegrity)FIPS file integrity check failed",
   "@&!*@*@(msg.crypto.fipsCRNGTFailure)FIPS CRNG test failure",
   "@&!*@*@(msg.crypto.lockFailure)Locking failure",
};

static const char cryptoUnknownMsg[] =
   "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error";

extern "C" const char *
Crypto_Err2MsgString(CryptoError code)
{
   /* Compared as unsigned so that negative codes land on the unknown text too. */
   if ((unsigned)code < sizeof cryptoErrorMsgs / sizeof cryptoErrorMsgs[0]) {
      return cryptoErrorMsgs[code];
   }
   return cryptoUnknownMsg;
}

extern "C" const char *
Crypto_Err2String(CryptoError code)
{
   const char *msg = Crypto_Err2MsgString(code);

   if (strncmp(msg, "@&!*@*@", 7) == 0) {
      const char *close = strchr(msg + 8, ')');
      if (close != NULL) {
         return close + 1;
      }
   }
   return msg;
}

extern "C" Bool
CryptoFips_FipsModeEnabled(void)
{
   return FALSE;
}
