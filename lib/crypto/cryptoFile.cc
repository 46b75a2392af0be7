/*
 * File digests and key files.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "cryptoFile.h"
#include "cryptoHash.h"
#include "cryptoSecret.h"
#include "fileIO.h"
#include "log.h"

namespace {

const size_t CRYPTO_FILE_CHUNK = 10000;

} // namespace

extern "C" CryptoError
CryptoGetSHA1HashOfFile(const char *path, uint8 **digest, size_t *length)
{
   *digest = NULL;
   *length = 0;

   CryptoHashState *state = CryptoHash_Start(CryptoHash_SHA_1);
   if (state == NULL) {
      Log("CryptoGetSHA1HashOfFile: CHS_C failed\n");
      return CRYPTO_ERROR_NOMEM;
   }

   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   FileIOResult fret = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (!FILEIO_IsSuccess(fret)) {
      Log("CryptoGetSHA1HashOfFile: FileIO_Open failed: 0x%X\n", fret);
      CryptoHash_Finish(state, NULL, 0);
      return CRYPTO_ERROR_IO_ERROR;
   }

   CryptoError err = CRYPTO_ERROR_SUCCESS;
   uint8 *buf = static_cast<uint8 *>(malloc(CRYPTO_FILE_CHUNK));
   int64 size = buf != NULL ? FileIO_GetSize(&fd) : 0;
   if (buf == NULL) {
      Log("CryptoGetSHA1HashOfFile: failed to malloc buf\n");
      err = CRYPTO_ERROR_NOMEM;
   } else if (size < 0) {
      Log("CryptoGetSHA1HashOfFile: FileIO_GetSize failed\n");
      err = CRYPTO_ERROR_IO_ERROR;
   } else {
      uint64 left = (uint64)size;
      while (left > 0) {
         size_t n = left < CRYPTO_FILE_CHUNK ? (size_t)left : CRYPTO_FILE_CHUNK;
         fret = FileIO_Read(&fd, buf, n, NULL);
         if (!FILEIO_IsSuccess(fret)) {
            Log("CryptoGetSHA1HashOfFile: FileIO_Read failed: 0x%X\n", fret);
            err = CRYPTO_ERROR_IO_ERROR;
            break;
         }
         CryptoHash_Update(state, buf, n);
         left -= n;
      }
   }
   free(buf);
   FileIO_Close(&fd);

   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoHash_Finish(state, NULL, 0);
      return err;
   }
   uint8 md[20];
   CryptoHash_Finish(state, md, sizeof md);
   uint8 *out = static_cast<uint8 *>(malloc(sizeof md));
   if (out == NULL) {
      Log("CryptoGetSHA1HashOfFile: failed to malloc *output\n");
      return CRYPTO_ERROR_NOMEM;
   }
   memcpy(out, md, sizeof md);
   *digest = out;
   *length = sizeof md;
   return CRYPTO_ERROR_SUCCESS;
}

extern "C" CryptoError
CryptoFile_ImportFromFile(const char *path, const char *password, CryptoKey **key)
{
   static const char fn[] = "CryptoFile_ImportFromFile";
   *key = NULL;

   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   FileIOResult fret = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (!FILEIO_IsSuccess(fret)) {
      Log("%s: open of %s failed: %s\n", fn, path, FileIO_ErrorEnglish(fret));
      return CRYPTO_ERROR_IO_ERROR;
   }

   CryptoError err;
   int64 size = FileIO_GetSize(&fd);
   char *buf = NULL;
   if (size < 0 || (uint64)size >= (1ULL << 32)) {
      Log("%s: stat of %s failed\n", fn, path);
      err = CRYPTO_ERROR_IO_ERROR;
   } else if ((buf = static_cast<char *>(malloc((size_t)size + 1))) == NULL) {
      err = CRYPTO_ERROR_NOMEM;
   } else if (!FILEIO_IsSuccess(fret = FileIO_Read(&fd, buf, (size_t)size, NULL))) {
      Log("%s: read of %s failed: %s\n", fn, path, FileIO_ErrorEnglish(fret));
      err = CRYPTO_ERROR_IO_ERROR;
   } else {
      buf[size] = '\0';
      err = CryptoKey_Import(buf, (size_t)size, password, key);
   }
   if (FileIO_Close(&fd) != 0) {
      Log("%s: close of %s failed\n", fn, path);
   }
   if (buf != NULL) {
      Crypto_Free(buf, (size_t)size + 1);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      *key = NULL;
   }
   return err;
}

extern "C" CryptoError
CryptoFile_ExportToFile(const CryptoKey *key, const char *password, const char *path)
{
   static const char fn[] = "CryptoFile_ExportToFile";
   char *text = NULL;
   size_t length = 0;
   CryptoError err = CryptoKey_Export(key, password, &text, &length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }

   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   FileIOResult fret = FileIO_Create(&fd, path, FILEIO_OPEN_ACCESS_WRITE,
                                     FILEIO_OPEN_CREATE_EMPTY, 0600);
   if (!FILEIO_IsSuccess(fret)) {
      Log("%s: open failed on %s: %s\n", fn, path, FileIO_ErrorEnglish(fret));
      Crypto_Free(text, length);
      return CRYPTO_ERROR_IO_ERROR;
   }
   /* An older file may have been readable by others: a key file is its owner's alone. */
   if (fchmod(fd.posix, 0600) != 0) {
      Log("%s: cannot make %s private\n", fn, path);
      err = CRYPTO_ERROR_IO_ERROR;
   } else if (!FILEIO_IsSuccess(fret = FileIO_Write(&fd, text, length, NULL)) ||
              !FILEIO_IsSuccess(fret = FileIO_Write(&fd, "\n", 1, NULL))) {
      Log("%s: write of %s failed: %s\n", fn, path, FileIO_ErrorEnglish(fret));
      err = CRYPTO_ERROR_IO_ERROR;
   }
   if (FileIO_Close(&fd) != 0) {
      Log("%s: close failed on %s\n", fn, path);
      if (err == CRYPTO_ERROR_SUCCESS) {
         err = CRYPTO_ERROR_IO_ERROR;
      }
   }
   Crypto_Free(text, length);
   return err;
}
