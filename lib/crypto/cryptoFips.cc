/*
 * DSA signatures of files in signature dictionaries, checked against the verification key.
 */
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "base64.h"
#include "cryptoFile.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "file.h"
#include "log.h"
#include "msg.h"
#include "sslWrapper.h"

namespace {

/*
 * The built-in verification key: the public half of the signer key of this installation
 * (DSA, DER in the d2i_DSAPublicKey form).
 */
const uint8 cryptoFipsBuiltinKey[] = {
   0x30, 0x82, 0x01, 0xa9, 0x02, 0x81, 0x80, 0x5f, 0xff, 0x2a, 0x66, 0xdd,
   0xaa, 0xe4, 0x0a, 0x91, 0x4b, 0x52, 0x12, 0x49, 0x08, 0x44, 0x65, 0x51,
   0x07, 0x0f, 0x2a, 0x4a, 0x9f, 0x8e, 0x8d, 0x9b, 0x30, 0x18, 0xe9, 0x5b,
   0xe6, 0xa6, 0x91, 0x49, 0xd0, 0x1d, 0xcf, 0x0a, 0x85, 0xab, 0x5b, 0x1d,
   0x99, 0x0a, 0x43, 0x70, 0xa0, 0x55, 0xef, 0x49, 0x56, 0xa4, 0x08, 0x72,
   0x01, 0x47, 0x15, 0x50, 0x6f, 0x20, 0x4c, 0x4e, 0x72, 0x97, 0xcf, 0xba,
   0x19, 0x32, 0x5b, 0xa2, 0x82, 0x79, 0xbb, 0xa2, 0xee, 0x7b, 0x81, 0x5c,
   0x72, 0x36, 0x14, 0xa7, 0x35, 0x0f, 0x13, 0x1d, 0xed, 0xce, 0xe3, 0x56,
   0x8f, 0x63, 0xb1, 0x28, 0xcf, 0xc1, 0x8b, 0xef, 0x5d, 0xb4, 0xa0, 0x1a,
   0x8b, 0x48, 0xe2, 0xdc, 0x0c, 0x3d, 0x32, 0xef, 0x27, 0x00, 0x1d, 0x32,
   0x2f, 0x4f, 0xbf, 0xaf, 0x21, 0x87, 0x19, 0x8e, 0x75, 0xd3, 0x51, 0x45,
   0xa6, 0x11, 0x5a, 0x02, 0x81, 0x81, 0x00, 0x92, 0x78, 0xea, 0x1a, 0xa8,
   0x7a, 0x77, 0x0a, 0xe9, 0x3d, 0x71, 0x45, 0x41, 0xd8, 0xcf, 0x80, 0x3f,
   0x06, 0xbd, 0x05, 0x32, 0x30, 0x1a, 0xad, 0x70, 0x66, 0xc2, 0x12, 0xf7,
   0x3b, 0x41, 0xe9, 0x17, 0x21, 0xfb, 0x19, 0xbc, 0x47, 0x3a, 0xfa, 0xa5,
   0x96, 0xc3, 0x5d, 0xaa, 0x11, 0x41, 0x67, 0x15, 0xcb, 0xcc, 0x30, 0x4c,
   0x91, 0xed, 0x78, 0x7f, 0x15, 0xf1, 0xd8, 0x84, 0xfd, 0xf6, 0x85, 0xd4,
   0xb9, 0xe5, 0x1f, 0x86, 0xb7, 0x12, 0xbc, 0xd1, 0xc8, 0xa9, 0xb0, 0x03,
   0x1a, 0x40, 0x8d, 0x2a, 0x08, 0x4d, 0xc4, 0x9d, 0xff, 0x9c, 0xe0, 0x48,
   0x10, 0x29, 0x65, 0xc3, 0x29, 0xe7, 0xc1, 0xb6, 0x9d, 0x45, 0xf4, 0xe3,
   0xe6, 0xb8, 0x65, 0xb8, 0xf4, 0x83, 0xf2, 0x5b, 0x12, 0x0d, 0x15, 0xf2,
   0x05, 0x94, 0xe3, 0xbe, 0x0d, 0x77, 0x2d, 0x7e, 0xa0, 0x22, 0x4d, 0x05,
   0xcb, 0x80, 0x59, 0x02, 0x1d, 0x00, 0xaa, 0x1e, 0xdf, 0x69, 0xd0, 0x10,
   0xd2, 0x1b, 0x7b, 0x19, 0x45, 0xc7, 0x08, 0x74, 0x93, 0xc3, 0x43, 0x6e,
   0x4a, 0xa7, 0x9d, 0x74, 0xcf, 0x01, 0x3a, 0x47, 0x92, 0x77, 0x02, 0x81,
   0x80, 0x37, 0xdd, 0xcb, 0x91, 0x95, 0x3a, 0x27, 0x41, 0x21, 0xa0, 0x49,
   0x60, 0xd6, 0x84, 0x36, 0x33, 0xc2, 0xf1, 0xfb, 0xaf, 0x6b, 0xa8, 0x30,
   0x86, 0x00, 0xa3, 0xc7, 0x42, 0x79, 0xff, 0x4a, 0xb6, 0x26, 0xb8, 0x7b,
   0x29, 0x0b, 0x78, 0x61, 0xbc, 0x7b, 0x51, 0x67, 0x42, 0x9c, 0x93, 0x78,
   0x05, 0xa2, 0x72, 0x04, 0xd2, 0x1e, 0xfb, 0x6c, 0xa7, 0x64, 0xef, 0x78,
   0x75, 0xf2, 0xa1, 0xce, 0x6b, 0x30, 0x85, 0x78, 0x92, 0x55, 0xf8, 0x0e,
   0xbc, 0x7a, 0x1e, 0x76, 0xb8, 0x72, 0x10, 0xfd, 0x84, 0xe2, 0xc1, 0x30,
   0x00, 0x71, 0x82, 0x41, 0x0b, 0x12, 0x5f, 0xe7, 0x67, 0x73, 0x8a, 0x6f,
   0xf7, 0xeb, 0xaa, 0x65, 0x24, 0xc9, 0xc5, 0xa2, 0x8f, 0x05, 0x56, 0xc2,
   0x04, 0x34, 0x69, 0xea, 0x89, 0xe8, 0xad, 0x06, 0x0d, 0xdb, 0xa7, 0x69,
   0x29, 0xb7, 0xc0, 0x1d, 0xf1, 0xd3, 0x31, 0x19, 0xd1,
};

std::mutex cryptoFipsKeyLock;
std::vector<uint8> *cryptoFipsKey;   // NULL: the built-in key

std::vector<uint8>
CryptoFipsVerificationKey(void)
{
   std::lock_guard<std::mutex> guard(cryptoFipsKeyLock);
   if (cryptoFipsKey != NULL) {
      return *cryptoFipsKey;
   }
   return std::vector<uint8>(cryptoFipsBuiltinKey,
                             cryptoFipsBuiltinKey + sizeof cryptoFipsBuiltinKey);
}

void
CryptoFipsInitSSL(void)
{
   SSL_Init(NULL, "/usr/lib/zorvik", "libdir");
}

const char *
CryptoFipsSSLError(char *buf, size_t size)
{
   ERR_error_string_n(ERR_get_error(), buf, size);
   return buf;
}

/* The last path component, taken literally (it may hold '%'). */
char *
CryptoFipsBaseName(const char *path)
{
   char *base = NULL;
   File_SplitName(path, NULL, NULL, &base);
   return base;
}

} // namespace

extern "C" Bool
CryptoFips_SetVerificationKey(const uint8 *der, size_t length)
{
   std::lock_guard<std::mutex> guard(cryptoFipsKeyLock);
   delete cryptoFipsKey;
   cryptoFipsKey = NULL;
   if (der != NULL) {
      cryptoFipsKey = new (std::nothrow) std::vector<uint8>(der, der + length);
      return cryptoFipsKey != NULL;
   }
   return TRUE;
}

extern "C" CryptoError
CryptoFips_SignZorvikFile(const char *path, const char *signaturePath,
                          const char *privateKeyPath)
{
   static const char fn[] = "CryptoFips_SignZorvikFile";
   char errBuf[256];
   CryptoFipsInitSSL();

   uint8 *digest = NULL;
   size_t digestLen = 0;
   CryptoError err = CryptoGetSHA1HashOfFile(path, &digest, &digestLen);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: CGSHOF failed: %s\n", fn, Crypto_Err2String(err));
      return err;
   }

   Dictionary *keyDict = Dictionary_Create();
   Dictionary *sigDict = NULL;
   char *keyText = NULL;
   uint8 *keyDer = NULL;
   size_t keyDerLen = 0;
   DSA *dsa = NULL;
   uint8 *sig = NULL;
   char *sigText = NULL;
   char *base = NULL;

   if (!Dictionary_Load(keyDict, privateKeyPath, 0)) {
      Msg_Reset(TRUE);
      Log("%s: Dictionary_Load failed for DSA private key file \"%s\"\n", fn, privateKeyPath);
      err = CRYPTO_ERROR_IO_ERROR;
      goto done;
   }
   keyText = Dict_GetString(keyDict, NULL, "dsaPrivKey");
   if (keyText == NULL) {
      Log("%s: No private key found in file \"%s\"\n", fn, privateKeyPath);
      err = CRYPTO_ERROR_IO_ERROR;
      goto done;
   }
   if (!Base64_EasyDecode(keyText, &keyDer, &keyDerLen)) {
      Log("%s: Base64_EasyDecode failed\n", fn);
      err = CRYPTO_ERROR_OPERATION_FAILED;
      goto done;
   }
   {
      const unsigned char *p = keyDer;
      dsa = d2i_DSAPrivateKey(NULL, &p, (long)keyDerLen);
   }
   if (dsa == NULL) {
      Log("%s: d2i_DSAPrivateKey failed: %s\n", fn, CryptoFipsSSLError(errBuf, sizeof errBuf));
      err = CRYPTO_ERROR_OPERATION_FAILED;
      goto done;
   }

   sigDict = Dictionary_Create();
   if (!Dictionary_Load(sigDict, signaturePath, 0)) {
      Msg_Reset(FALSE);   // a new signature file
      Dictionary_Clear(sigDict);
   }

   {
      unsigned int sigLen = 0;
      sig = static_cast<uint8 *>(malloc((size_t)DSA_size(dsa)));
      if (sig == NULL) {
         Log("%s: Failed to malloc sigDigest\n", fn);
         err = CRYPTO_ERROR_NOMEM;
         goto done;
      }
      if (DSA_sign(0, digest, (int)digestLen, sig, &sigLen, dsa) == 0) {
         Log("%s: DSA_sign failed: %s\n", fn, CryptoFipsSSLError(errBuf, sizeof errBuf));
         err = CRYPTO_ERROR_OPERATION_FAILED;
         goto done;
      }
      if (!Base64_EasyEncode(sig, sigLen, &sigText)) {
         Log("%s: Base64_EasyEncode failed\n", fn);
         err = CRYPTO_ERROR_NOMEM;
         goto done;
      }
   }

   base = CryptoFipsBaseName(path);
   Dict_SetString(sigDict, sigText, "%s", base);
   if (!Dictionary_Write(sigDict, signaturePath)) {
      Msg_Reset(TRUE);
      Log("%s: Dictionary_Write failed on \"%s\"\n", fn, signaturePath);
      err = CRYPTO_ERROR_IO_ERROR;
   }

done:
   if (dsa != NULL) {
      DSA_free(dsa);
   }
   if (keyDer != NULL) {
      Crypto_Free(keyDer, keyDerLen);
   }
   if (keyText != NULL) {
      Crypto_FreeString(keyText);
   }
   Dictionary_Free(keyDict);
   if (sigDict != NULL) {
      Dictionary_Free(sigDict);
   }
   free(sig);
   free(sigText);
   free(base);
   free(digest);
   return err;
}

extern "C" CryptoError
CryptoFips_VerifyZorvikFile(const char *path, const char *signaturePath)
{
   static const char fn[] = "CryptoFips_VerifyZorvikFile";
   char errBuf[256];
   CryptoFipsInitSSL();

   uint8 *digest = NULL;
   size_t digestLen = 0;
   CryptoError err = CryptoGetSHA1HashOfFile(path, &digest, &digestLen);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: CGSHOF failed: %s\n", fn, Crypto_Err2String(err));
      return err;
   }

   err = CRYPTO_ERROR_FIPS_INTEGRITY;
   Dictionary *sigDict = Dictionary_Create();
   char *base = CryptoFipsBaseName(path);
   char *sigText = NULL;
   uint8 *sig = NULL;
   size_t sigLen = 0;
   DSA *dsa = NULL;
   std::vector<uint8> keyDer = CryptoFipsVerificationKey();

   if (!Dictionary_Load(sigDict, signaturePath, 0)) {
      Msg_Reset(TRUE);
      Log("%s: Dictionary_Load failed for signature file \"%s\"\n", fn, signaturePath);
      goto done;
   }
   sigText = Dict_GetString(sigDict, NULL, "%s", base);
   if (sigText == NULL) {
      Log("%s: No signature found for file \"%s\" in file \"%s\"\n", fn, path, signaturePath);
      goto done;
   }
   if (!Base64_EasyDecode(sigText, &sig, &sigLen)) {
      Log("%s: Base64_EasyDecode failed\n", fn);
      goto done;
   }
   {
      const unsigned char *p = keyDer.data();
      dsa = d2i_DSAPublicKey(NULL, &p, (long)keyDer.size());
   }
   if (dsa == NULL) {
      Log("%s: d2i_DSAPublicKey failed: %s\n", fn, CryptoFipsSSLError(errBuf, sizeof errBuf));
      goto done;
   }
   switch (DSA_verify(0, digest, (int)digestLen, sig, (int)sigLen, dsa)) {
   case 1:
      err = CRYPTO_ERROR_SUCCESS;
      break;
   case 0:
      Log("%s: Bad signature on file \"%s\"\n", fn, path);
      break;
   default:
      Log("%s: DSA_verify failed: %s\n", fn, CryptoFipsSSLError(errBuf, sizeof errBuf));
      break;
   }

done:
   ERR_clear_error();
   if (dsa != NULL) {
      DSA_free(dsa);
   }
   Dictionary_Free(sigDict);
   free(sigText);
   free(sig);
   free(base);
   free(digest);
   return err;
}
