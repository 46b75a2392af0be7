/*
 * Encrypted data files: random-access files whose content stays encrypted (AES-CBC) and
 * authenticated (HMAC-SHA-1-128) on disk in fixed-size blocks, with the read, write, seek
 * and size operations of a plain file. Opened without a key, the same handle passes every
 * call straight to the file layer, so callers use one code path for encrypted and plain
 * files. Files can also be copied or re-keyed under a new key.
 *
 * Layout (little-endian): block k of D = BS + IV + MAC + extra bytes starts at k * D.
 * Block 0 holds the 32-byte header (magic 0x8943dd9e, version 1, BS, IV size, MAC size,
 * extra size, 64-bit plaintext size) in the clear; block k >= 1 holds the ciphertext of
 * plaintext bytes (k - 1) * BS .. k * BS - 1, the random IV it was encrypted with, and the
 * MAC over (k, data, IV). New files use BS 4064 in 4096-byte blocks.
 *
 * A handle belongs to one thread; it holds its own reference to the key. Results are
 * FileIOResult codes extended by the ENCFILE_ERROR codes below; their texts are constants.
 */
#ifndef ENCFILE_H
#define ENCFILE_H

#include "vm_basic_types.h"
#include "cryptoKey.h"
#include "fileIO.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
   ENCFILE_ERROR_BAD_MAGIC = 12,
   ENCFILE_ERROR_BAD_VERSION = 13,
   ENCFILE_ERROR_BAD_MAC = 14,
   ENCFILE_ERROR_NOMEM = 15,
   ENCFILE_ERROR_CORRUPT = 16,
   ENCFILE_ERROR_CRYPTO = 17,
   ENCFILE_ERROR_NEED_KEY = 18,
};

#define ENCFILE_MAGIC 0x8943dd9eU
#define ENCFILE_VERSION 1

typedef struct EncFile EncFile;
typedef struct EncFileRekey EncFileRekey;

/*
 * Opens (or creates, by the open action) the file; read access is always added. With a
 * key the file is an encrypted data file (an empty one gets its header); without a key a
 * plain file (an encrypted one is refused with ENCFILE_ERROR_NEED_KEY).
 */
FileIOResult EncFile_Open(EncFile **file, const char *path, uint32 access,
                          FileIOOpenAction action, CryptoKey *key);
/* Writes what is pending and closes; 0, or -1 when that failed. NULL gives 0. */
int EncFile_Close(EncFile *file);

/* FILEIO_READ_ERROR_EOF when the end comes first (*actual says how much was read). */
FileIOResult EncFile_Read(EncFile *file, void *buf, size_t length, size_t *actual);
FileIOResult EncFile_Write(EncFile *file, const void *buf, size_t length, size_t *actual);
/* Origin 0 start, 1 current, 2 end; the new position, or -1. */
int64 EncFile_Seek(EncFile *file, int64 offset, int origin);
/* The plaintext size (-1 on error for a plain file). */
int64 EncFile_GetSize(EncFile *file);
/* Growing fills with zeros; shrinking drops what lay beyond. */
Bool EncFile_SetSize(EncFile *file, uint64 size);
FileIOResult EncFile_Flush(EncFile *file);

/* 0 when the file begins with the magic, 12 when not, else the file layer's code. */
FileIOResult EncFile_IsEncryptedFile(const char *path);

const char *EncFile_MsgError(FileIOResult code);
const char *EncFile_ErrorEnglish(FileIOResult code);

/* Copies the content under another key (either may be NULL: a plain file). */
FileIOResult EncFile_CopyWithNewKey(const char *sourcePath, CryptoKey *sourceKey,
                                    const char *targetPath, CryptoKey *targetKey,
                                    Bool overwrite);

/*
 * Re-keying: Start copies the file under the new key into "<path>.tmpXXXXXXXX" beside it;
 * Commit moves the copy into the file's place (0, or 2 with the copy removed); Abort
 * removes the copy. Both free the record; until then the file itself is untouched.
 */
FileIOResult EncFile_RekeyStart(const char *path, CryptoKey *oldKey, CryptoKey *newKey,
                                EncFileRekey **rekey);
int EncFile_RekeyCommit(EncFileRekey *rekey);
void EncFile_RekeyAbort(EncFileRekey *rekey);
/* Frees the record but keeps its copy, for a commit finished later from the paths. */
void EncFile_RekeyRelease(EncFileRekey *rekey);
/* The temporary path of a started re-key (owned by the record). */
const char *EncFile_RekeyGetTempPath(const EncFileRekey *rekey);

#ifdef __cplusplus
}
#endif

#endif /* ENCFILE_H */
