/*
 * The text pieces of the key string forms: base-64, the escaped name/value dictionary
 * text, PBKDF2-HMAC-SHA-1 and password-wrapped data. Secrets that pass through here are
 * overwritten with zeros before their memory is released.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoInt.h"
#include "cryptoKeyText.h"
#include "log.h"

extern "C" void
CryptoWipeFree(void *buffer, size_t length)
{
   if (buffer != NULL) {
      Util_Zero(buffer, length);
      free(buffer);
   }
}

extern "C" Bool
CryptoConstantTimeEqual(const void *a, const void *b, size_t length)
{
   const volatile uint8 *x = static_cast<const volatile uint8 *>(a);
   const volatile uint8 *y = static_cast<const volatile uint8 *>(b);
   uint8 diff = 0;

   for (size_t i = 0; i < length; i++) {
      diff |= x[i] ^ y[i];
   }
   return diff == 0;
}

static void
WipeString(std::string &s)
{
   if (!s.empty()) {
      Util_Zero(&s[0], s.size());
   }
   s.clear();
}

/* Base-64. */

static const char b64Alphabet[] =
   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

extern "C" char *
CryptoBase64Encode(const uint8 *data, size_t length)
{
   size_t outLen = 4 * ((length + 2) / 3);
   char *out = static_cast<char *>(malloc(outLen + 1));
   char *p = out;

   if (out == NULL) {
      return NULL;
   }
   for (size_t i = 0; i < length; i += 3) {
      uint32 v = (uint32)data[i] << 16;
      if (i + 1 < length) {
         v |= (uint32)data[i + 1] << 8;
      }
      if (i + 2 < length) {
         v |= data[i + 2];
      }
      *p++ = b64Alphabet[(v >> 18) & 63];
      *p++ = b64Alphabet[(v >> 12) & 63];
      *p++ = i + 1 < length ? b64Alphabet[(v >> 6) & 63] : '=';
      *p++ = i + 2 < length ? b64Alphabet[v & 63] : '=';
   }
   *p = '\0';
   return out;
}

static int
B64Value(char c)
{
   if (c >= 'A' && c <= 'Z') {
      return c - 'A';
   }
   if (c >= 'a' && c <= 'z') {
      return c - 'a' + 26;
   }
   if (c >= '0' && c <= '9') {
      return c - '0' + 52;
   }
   if (c == '+') {
      return 62;
   }
   if (c == '/') {
      return 63;
   }
   return -1;
}

extern "C" Bool
CryptoBase64Decode(const char *text, size_t textLength, uint8 **data, size_t *length)
{
   *data = NULL;
   *length = 0;
   if (textLength % 4 != 0) {
      return FALSE;
   }
   uint8 *out = static_cast<uint8 *>(malloc(textLength / 4 * 3 + 1));
   size_t n = 0;
   if (out == NULL) {
      return FALSE;
   }
   for (size_t i = 0; i < textLength; i += 4) {
      bool last = i + 4 == textLength;
      int v[4];
      int pad = 0;
      for (int j = 0; j < 4; j++) {
         char c = text[i + j];
         if (c == '=' && last && j >= 2) {
            v[j] = 0;
            pad++;
         } else {
            v[j] = pad > 0 ? -1 : B64Value(c);
         }
         if (v[j] < 0) {
            CryptoWipeFree(out, textLength / 4 * 3 + 1);
            return FALSE;
         }
      }
      uint32 w = ((uint32)v[0] << 18) | ((uint32)v[1] << 12) | ((uint32)v[2] << 6) | v[3];
      out[n++] = (uint8)(w >> 16);
      if (pad < 2) {
         out[n++] = (uint8)(w >> 8);
      }
      if (pad < 1) {
         out[n++] = (uint8)w;
      }
   }
   *data = out;
   *length = n;
   return TRUE;
}

/* The dictionary text. */

static bool
NeedsEscape(uint8 c)
{
   return c < 0x20 || c == '%' || c == ':' || c == '=' || c >= 0x7F;
}

static void
AppendEscaped(std::string &out, const std::string &s)
{
   static const char hex[] = "0123456789ABCDEF";
   for (unsigned char c : s) {
      if (NeedsEscape(c)) {
         out += '%';
         out += hex[c >> 4];
         out += hex[c & 15];
      } else {
         out += (char)c;
      }
   }
}

static int
HexValue(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

static std::string
Unescape(const char *p, size_t n)
{
   std::string out;
   out.reserve(n);
   for (size_t i = 0; i < n; i++) {
      int hi, lo;
      if (p[i] == '%' && i + 2 < n &&
          (hi = HexValue(p[i + 1])) >= 0 && (lo = HexValue(p[i + 2])) >= 0) {
         out += (char)(hi << 4 | lo);
         i += 2;
      } else {
         out += p[i];
      }
   }
   return out;
}

CryptoKeyTextDict::~CryptoKeyTextDict()
{
   for (auto &e : entries) {
      WipeString(e.first);
      WipeString(e.second);
   }
}

void
CryptoKeyTextDict::Set(const std::string &name, const std::string &value)
{
   for (auto &e : entries) {
      if (e.first == name) {
         WipeString(e.second);
         e.second = value;
         return;
      }
   }
   entries.emplace_back(name, value);
}

void
CryptoKeyTextDict::SetBase64(const std::string &name, const uint8 *data, size_t length)
{
   char *b64 = CryptoBase64Encode(data, length);
   ASSERT_MEM_ALLOC(b64);
   std::string v(b64);
   CryptoWipeFree(b64, strlen(b64));
   Set(name, v);
   WipeString(v);
}

const std::string *
CryptoKeyTextDict::Get(const std::string &name) const
{
   for (auto &e : entries) {
      if (e.first == name) {
         return &e.second;
      }
   }
   return NULL;
}

CryptoError
CryptoKeyTextDict::GetBase64(const std::string &name, uint8 **data, size_t *length) const
{
   const std::string *v = Get(name);

   *data = NULL;
   *length = 0;
   if (v == NULL) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   if (!CryptoBase64Decode(v->data(), v->size(), data, length)) {
      Log("base-64 decoding failed\n");
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoKeyTextDict::GetUint(const std::string &name, unsigned long *value) const
{
   const std::string *v = Get(name);
   char *end;

   *value = 0;
   if (v == NULL) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   errno = 0;
   unsigned long n = strtoul(v->c_str(), &end, 0);
   if (v->empty() || *end != '\0' || errno != 0) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *value = n;
   return CRYPTO_ERROR_SUCCESS;
}

char *
CryptoKeyTextDict::Export(size_t *length) const
{
   std::string out;
   for (size_t i = 0; i < entries.size(); i++) {
      if (i > 0) {
         out += ':';
      }
      AppendEscaped(out, entries[i].first);
      out += '=';
      AppendEscaped(out, entries[i].second);
   }
   char *text = static_cast<char *>(malloc(out.size() + 1));
   if (text == NULL) {
      WipeString(out);
      *length = 0;
      return NULL;
   }
   memcpy(text, out.c_str(), out.size() + 1);
   *length = out.size();
   WipeString(out);
   return text;
}

void
CryptoKeyTextDict::Import(const char *text, size_t length)
{
   size_t i = 0;
   while (i < length) {
      size_t j = i;
      while (j < length && text[j] != '\n' && text[j] != '\r' && text[j] != ':') {
         j++;
      }
      if (j > i) {
         const char *piece = text + i;
         size_t n = j - i;
         const char *eq = static_cast<const char *>(memchr(piece, '=', n));
         std::string name, value;
         if (eq == NULL) {
            name = Unescape(piece, n);
         } else {
            name = Unescape(piece, eq - piece);
            value = Unescape(eq + 1, n - (eq + 1 - piece));
         }
         Set(name, value);
         WipeString(name);
         WipeString(value);
      }
      i = j + 1;
   }
}

/* PBKDF2 with HMAC-SHA-1. */

extern "C" CryptoError
CryptoPBKDF2HMACSHA1(const void *pass, size_t passLength, const uint8 *salt,
                     size_t saltLength, int rounds, uint8 *out, size_t outLength)
{
   const CryptoKeyedHash *hmac = CryptoKeyedHash_HMAC_SHA_1;
   uint8 u[20], t[20];
   CryptoError err = CRYPTO_ERROR_SUCCESS;

   if (rounds <= 0) {
      Log("PBKDF2: at least one round required (%d requested)\n", rounds);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   for (uint32 block = 1; outLength > 0 && err == CRYPTO_ERROR_SUCCESS; block++) {
      uint8 counter[4] = { (uint8)(block >> 24), (uint8)(block >> 16), (uint8)(block >> 8),
                           (uint8)block };
      struct iovec v[2] = { { const_cast<uint8 *>(salt), saltLength }, { counter, 4 } };

      err = CryptoKeyedHash_ComputeIov(hmac, pass, passLength, v, 2, u, sizeof u);
      memcpy(t, u, sizeof t);
      for (int j = 1; j < rounds && err == CRYPTO_ERROR_SUCCESS; j++) {
         err = CryptoKeyedHash_Compute(hmac, pass, passLength, u, sizeof u, u, sizeof u);
         for (size_t k = 0; k < sizeof t; k++) {
            t[k] ^= u[k];
         }
      }
      size_t n = MIN(outLength, sizeof t);
      memcpy(out, t, n);
      out += n;
      outLength -= n;
   }
   Util_Zero(u, sizeof u);
   Util_Zero(t, sizeof t);
   return err;
}

/* Password-wrapped data. */

#define WRAP_ROUNDS 1000
#define WRAP_SALT_SIZE 8

extern "C" CryptoError
CryptoKeyTextWrap(const char *password, size_t passwordLength, const uint8 *data,
                  size_t length, char **text, size_t *textLength)
{
   uint8 salt[WRAP_SALT_SIZE], material[16];
   CryptoKey *key = NULL;
   uint8 *sealed = NULL;
   size_t sealedLength = 0;

   *text = NULL;
   *textLength = 0;
   CryptoError err = Crypto_RandomBytes(salt, sizeof salt);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoPBKDF2HMACSHA1(password, passwordLength, salt, sizeof salt, WRAP_ROUNDS,
                                 material, sizeof material);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(CryptoCipherAES_128, material, sizeof material, &key);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_EncryptWithMAC(key, CryptoKeyedHash_HMAC_SHA_1, data, length,
                                     &sealed, &sealedLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      CryptoKeyTextDict dict;
      dict.Set("type", "wrappedData");
      dict.Set("pass2key", "PBKDF2-HMAC-SHA-1");
      dict.Set("cipher", "AES-128");
      dict.Set("rounds", std::to_string(WRAP_ROUNDS));
      dict.SetBase64("salt", salt, sizeof salt);
      dict.Set("mac", "HMAC-SHA-1");
      dict.SetBase64("data", sealed, sealedLength);
      *text = dict.Export(textLength);
      if (*text == NULL) {
         err = CRYPTO_ERROR_NOMEM;
      }
   }
   CryptoKey_Free(key);
   CryptoWipeFree(sealed, sealedLength);
   Util_Zero(material, sizeof material);
   Util_Zero(salt, sizeof salt);
   return err;
}

extern "C" CryptoError
CryptoKeyTextUnwrap(const char *password, size_t passwordLength, const char *text,
                    size_t textLength, uint8 **data, size_t *length)
{
   CryptoKeyTextDict dict;
   const CryptoCipher *cipher = NULL;
   const CryptoKeyedHash *mac = NULL;
   unsigned long rounds = 0;
   uint8 *salt = NULL, *sealed = NULL;
   size_t saltLength = 0, sealedLength = 0;
   CryptoError errs[6];

   *data = NULL;
   *length = 0;
   dict.Import(text, textLength);

   /* Every entry is looked up; the first failure in this order is the answer. */
   const std::string *p2k = dict.Get("pass2key");
   errs[0] = p2k != NULL && *p2k == "PBKDF2-HMAC-SHA-1" ? CRYPTO_ERROR_SUCCESS
                                                         : CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   const std::string *c = dict.Get("cipher");
   errs[1] = CryptoCipher_FromString(c != NULL ? c->c_str() : "", &cipher);
   errs[2] = dict.GetUint("rounds", &rounds);
   errs[3] = dict.GetBase64("salt", &salt, &saltLength);
   const std::string *m = dict.Get("mac");
   errs[4] = CryptoKeyedHash_FromString(m != NULL ? m->c_str() : "", &mac);
   errs[5] = dict.GetBase64("data", &sealed, &sealedLength);

   CryptoError err = CRYPTO_ERROR_SUCCESS;
   for (CryptoError e : errs) {
      if (e != CRYPTO_ERROR_SUCCESS) {
         err = e;
         break;
      }
   }
   if (err == CRYPTO_ERROR_SUCCESS && cipher->kind != CRYPTO_CIPHER_KIND_SYMMETRIC) {
      err = CRYPTO_ERROR_INVALID_OPERATION;
   }

   CryptoKey *key = NULL;
   if (err == CRYPTO_ERROR_SUCCESS) {
      /* Counts above the 31-bit limit read as negative and fail. */
      int r = rounds > (unsigned long)INT_MAX ? -1 : (int)rounds;
      size_t keySize = cipher->keySize;
      uint8 *material = static_cast<uint8 *>(malloc(keySize));
      if (material == NULL) {
         err = CRYPTO_ERROR_NOMEM;
      } else {
         err = CryptoPBKDF2HMACSHA1(password, passwordLength, salt, saltLength, r, material,
                                    keySize);
         if (err == CRYPTO_ERROR_SUCCESS) {
            err = CryptoKey_Create(cipher, material, keySize, &key);
         }
         CryptoWipeFree(material, keySize);
      }
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_DecryptWithMAC(key, mac, sealed, sealedLength, data, length);
      if (err != CRYPTO_ERROR_SUCCESS) {
         Log("Crypto_PasswordUnwrapData: decryption failed\n");
         err = CRYPTO_ERROR_BAD_PASSWORD;
      }
   }
   CryptoKey_Free(key);
   CryptoWipeFree(salt, saltLength);
   CryptoWipeFree(sealed, sealedLength);
   return err;
}
