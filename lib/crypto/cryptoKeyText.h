/*
 * Inside the crypto library: the text pieces that the key string forms need - base-64,
 * the name/value dictionary text ("type=key:cipher=AES-128:key=..."), PBKDF2-HMAC-SHA-1
 * and password-wrapped data.
 *
 * These are the library's own small copies, kept private until the shared crypto
 * dictionary and password-wrapping module is in place; the formats are the same.
 * Everything returned is heap memory the caller wipes and frees.
 */
#ifndef CRYPTO_KEY_TEXT_H
#define CRYPTO_KEY_TEXT_H

#include "vm_basic_types.h"
#include "cryptoError.h"

#ifdef __cplusplus
#include <string>
#include <utility>
#include <vector>

/* Name/value entries in insertion order; names and values are wiped on destruction. */
class CryptoKeyTextDict {
public:
   CryptoKeyTextDict() = default;
   CryptoKeyTextDict(const CryptoKeyTextDict &) = delete;
   CryptoKeyTextDict &operator=(const CryptoKeyTextDict &) = delete;
   ~CryptoKeyTextDict();

   /* Replaces an existing value in place. */
   void Set(const std::string &name, const std::string &value);
   void SetBase64(const std::string &name, const uint8 *data, size_t length);
   /* NULL when the name is missing. */
   const std::string *Get(const std::string &name) const;
   /* 10 missing, 1 not base-64. */
   CryptoError GetBase64(const std::string &name, uint8 **data, size_t *length) const;
   /* 10 missing, 1 not a number (strtoul base 0, whole value). */
   CryptoError GetUint(const std::string &name, unsigned long *value) const;
   /* ':'-joined text; NULL on memory exhaustion. */
   char *Export(size_t *length) const;
   void Import(const char *text, size_t length);

private:
   std::vector<std::pair<std::string, std::string>> entries;
};

extern "C" {
#endif

/* RFC 4648 base-64 with padding. Decoding answers FALSE on anything else. */
char *CryptoBase64Encode(const uint8 *data, size_t length);
Bool CryptoBase64Decode(const char *text, size_t textLength, uint8 **data, size_t *length);

/* PBKDF2 (RFC 2898) with HMAC-SHA-1. */
CryptoError CryptoPBKDF2HMACSHA1(const void *pass, size_t passLength, const uint8 *salt,
                                 size_t saltLength, int rounds, uint8 *out,
                                 size_t outLength);

/* Password-wrapped data ("type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:..."). */
CryptoError CryptoKeyTextWrap(const char *password, size_t passwordLength,
                              const uint8 *data, size_t length, char **text,
                              size_t *textLength);
/* 7 for a wrong password; 2, 10 or 1 for a missing or malformed entry. */
CryptoError CryptoKeyTextUnwrap(const char *password, size_t passwordLength,
                                const char *text, size_t textLength, uint8 **data,
                                size_t *length);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_KEY_TEXT_H */
