/*
 * Encrypted data files.
 */
#include <stdlib.h>
#include <string.h>

#include <new>

#include "cryptoHash.h"
#include "cryptoRandom.h"
#include "cryptoSecret.h"
#include "encFile.h"
#include "encFileInt.h"
#include "file.h"
#include "log.h"
#include "safeAlloc.h"
#include "str.h"
#include "vm_assert.h"

// Names the source location in the Panic messages below; the line number is added by __LINE__.
#define ENCFILE_SOURCE "lib/encFile/encFile"

namespace {

// Encoded length of the header: six 32-bit fields take 24 bytes and the 64-bit plaintext size
// takes 8. The rest of block 0 is zero.
const size_t ENCFILE_HEADER_SIZE = 32;
// 16 bytes are the 128 bits of the keyed hash selected in EncFileOpenKeyed. The MAC arrays and the
// on-disk layout both depend on this value.
const uint32 ENCFILE_MAC_SIZE = 16;
// The next three limits bound what a header may ask for, so a damaged size field cannot drive the
// allocations or divisions that follow.
const uint32 ENCFILE_MIN_BS = 16;
const uint32 ENCFILE_MAX_BS = 262144;
const uint32 ENCFILE_MAX_EXTRA = 4096;
// Size on disk of a whole block in a new file, IV and MAC included; the data part is what remains
// after those two.
const uint32 ENCFILE_NEW_BLOCK = 4096;
// Copy buffer size when neither the source nor the target is encrypted, so no block size suggests
// one.
const size_t ENCFILE_PLAIN_CHUNK = 16384;
/* Whole blocks read or written with one system call, hashed and enciphered side by side. */
const size_t ENCFILE_BATCH = 16;

// In-memory form of the header. It reaches the disk through HeaderEncode, field by field, so
// struct padding and host byte order do not affect the format.
struct EncFileHeader {
   uint32 magic;
   uint32 version;
   uint32 blockSize;
   uint32 ivSize;
   uint32 macSize;
   uint32 extraSize;
   uint64 plainSize;
};

// Stores the lowest byte first, whatever the host order or the alignment of p: 0x01020304 becomes
// 04 03 02 01.
void
PutLE32(uint8 *p, uint32 v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8)(v >> (8 * i));
   }
}

void
PutLE64(uint8 *p, uint64 v)
{
   for (int i = 0; i < 8; i++) {
      p[i] = (uint8)(v >> (8 * i));
   }
}

uint32
GetLE32(const uint8 *p)
{
   // Each byte is widened before its shift. A plain uint8 would be promoted to int, and a top byte
   // of 0x80 or more shifted by 24 would not fit in it.
   return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

uint64
GetLE64(const uint8 *p)
{
   return (uint64)GetLE32(p) | (uint64)GetLE32(p + 4) << 32;
}

// The offsets here and in HeaderDecode are the file format and must change together.
void
HeaderEncode(const EncFileHeader &h, uint8 out[ENCFILE_HEADER_SIZE])
{
   PutLE32(out + 0, h.magic);
   PutLE32(out + 4, h.version);
   PutLE32(out + 8, h.blockSize);
   PutLE32(out + 12, h.ivSize);
   PutLE32(out + 16, h.macSize);
   PutLE32(out + 20, h.extraSize);
   PutLE64(out + 24, h.plainSize);
}

void
HeaderDecode(const uint8 in[ENCFILE_HEADER_SIZE], EncFileHeader *h)
{
   h->magic = GetLE32(in + 0);
   h->version = GetLE32(in + 4);
   h->blockSize = GetLE32(in + 8);
   h->ivSize = GetLE32(in + 12);
   h->macSize = GetLE32(in + 16);
   h->extraSize = GetLE32(in + 20);
   h->plainSize = GetLE64(in + 24);
}

// Cache of one block, the only place where unaligned reads and writes touch data. Index 0 is the
// header block; plaintext starts in block 1.
struct EncFileBlock {
   // TRUE when plain holds the content of block index. Code that changes index without filling
   // plain must clear or re-establish this.
   Bool valid;
   // TRUE when plain is newer than the block on disk; EncFileWriteBack must run before the buffer
   // is given to another block.
   Bool dirty;
   uint64 index;
   uint8 *plain;    // BS bytes
   uint8 *disk;     // D bytes: data, IV, MAC, extra
   // This pointer and the next two point into disk and are not freed separately.
   uint8 *iv;
   uint8 *mac;
   uint8 *extra;
};

} // namespace

// State of an open file. For a plain file, key is NULL, the calls go straight to the descriptor,
// and the block fields below stay unused.
struct EncFile {
   FileIODescriptor fd;
   int64 cachedOffset;   // the descriptor's offset, -1 unknown
   // Byte offset in the plaintext, independent of the descriptor's offset. It may lie beyond the
   // end; reads there give EOF and a write fills the gap.
   uint64 position;
   CryptoKey *key;       // NULL: a plain file
   const CryptoKeyedHash *keyedHash;
   uint8 *ivBuf;
   EncFileHeader header;
   // Set when plainSize changes or a new file is made. The header reaches the disk in
   // EncFile_Flush, so until then the size on disk is the old one.
   uint8 headerDirty;
   uint64 diskBlockSize;
   // Counts the header block too, so the last data block is blocksInUse - 1, and a value of 1
   // means no data.
   uint64 blocksInUse;
   EncFileBlock block;
   EncFileMacKey macKey;   // the HMAC pads' states, derived once at open
   EncFileAesKey aesKey;
   uint8 *stage;           // ENCFILE_BATCH on-disk blocks, allocated at first use
};

// A pending rekey: the finished copy under tempPath waits to replace path. Both strings belong to
// this object.
struct EncFileRekey {
   char *tempPath;
   char *path;
};

namespace {

// Indexed by code minus ENCFILE_ERROR_BAD_MAGIC, so the order must follow the error codes. Each
// entry is a message identifier in parentheses followed by the English text.
const char *const encFileMessages[] = {
   "@&!*@*@(msg.encfile.badMagic)Encrypted data file signature bytes missing.",
   "@&!*@*@(msg.encfile.badversion)Unsupported encrypted file version.",
   "@&!*@*@(msg.encfile.badmac)Message authentication code mismatch.",
   "@&!*@*@(msg.encfile.nomem)Memory exhausted.",
   "@&!*@*@(msg.encfile.corrupt)Encrypted data file corrupt.",
   "@&!*@*@(msg.encfile.crypto)Cryptographic operation failed.",
   "@&!*@*@(msg.encfile.needkey)Cannot open encrypted file without key.",
};

uint32
BS(const EncFile *f)
{
   return f->header.blockSize;
}

// Number of blocks including the header. With bs 4064, a size of 0 gives 1, 4064 gives 2 and 4065
// gives 3. The remainder test avoids the overflow that adding bs - 1 could cause.
uint64
BlocksFor(uint64 plainSize, uint32 bs)
{
   return plainSize / bs + (plainSize % bs != 0 ? 1 : 0) + 1;
}

/* Every buffer is wiped before it goes: the plaintext and the key's traces are secrets. */
void
EncFileRelease(EncFile *f)
{
   // Accepts a partly built object, since a failed open can stop at several points. The descriptor
   // is not closed here; callers do that first.
   if (f == NULL) {
      return;
   }
   // The length of ivBuf comes from the key's cipher, so this must precede CryptoKey_Free.
   if (f->ivBuf != NULL && f->key != NULL) {
      Crypto_Free(f->ivBuf, (size_t)CryptoCipher_GetBlockSize(CryptoKey_GetCipher(f->key)));
   }
   if (f->block.plain != NULL) {
      Crypto_Free(f->block.plain, BS(f));
   }
   if (f->block.disk != NULL) {
      Crypto_Free(f->block.disk, (size_t)f->diskBlockSize);
   }
   if (f->stage != NULL) {
      Crypto_Free(f->stage, (size_t)f->diskBlockSize * ENCFILE_BATCH);
   }
   CryptoKey_Free(f->key);
   Util_Zero(f, sizeof *f);
   delete f;
}

FileIOResult
EncFileAllocBlock(EncFile *f)
{
   // Needs the header sizes and diskBlockSize to be set. If one allocation fails, the other stays
   // in f for EncFileRelease to free.
   f->block.plain = static_cast<uint8 *>(calloc(1, BS(f)));
   f->block.disk = static_cast<uint8 *>(calloc(1, (size_t)f->diskBlockSize));
   if (f->block.plain == NULL || f->block.disk == NULL) {
      return ENCFILE_ERROR_NOMEM;
   }
   // The fields follow one another in a block. With 4064 data bytes and a 16-byte IV, the IV is at
   // 4064, the MAC at 4080 and the extra bytes at 4096.
   f->block.iv = f->block.disk + BS(f);
   f->block.mac = f->block.iv + f->header.ivSize;
   f->block.extra = f->block.mac + f->header.macSize;
   f->block.valid = FALSE;
   f->block.dirty = FALSE;
   return FILEIO_SUCCESS;
}

/* The MAC of the current block's on-disk data and IV fields. */
FileIOResult
EncFileComputeMAC(EncFile *f, uint8 out[ENCFILE_MAC_SIZE], const char *fn)
{
   (void)fn;
   const uint8 *body = f->block.disk;
   uint8 mac[1][ENCFILE_MAC_SIZE];
   // The block index is passed along with the data and IV. The length stops before the MAC field
   // and the extra bytes, so these are not covered.
   EncFileMacMany(&f->macKey, 1, &f->block.index, &body, BS(f) + f->header.ivSize, mac);
   memcpy(out, mac[0], ENCFILE_MAC_SIZE);
   return FILEIO_SUCCESS;
}

FileIOResult
EncFileSeekTo(EncFile *f, uint64 index, const char *fn)
{
   // Block n starts at n times the on-disk block size: with 4096, block 3 is at 12288. If the
   // descriptor already stands there, as in sequential access, no seek is issued.
   int64 target = (int64)(index * f->diskBlockSize);
   if (f->cachedOffset == target) {
      return FILEIO_SUCCESS;
   }
   if (FileIO_Seek(&f->fd, target, FILEIO_SEEK_BEGIN) != target) {
      // After a failure the real offset is unknown, and -1 makes the next access seek again.
      f->cachedOffset = -1;
      Log("%s: seek failed.\n", fn);
      return FILEIO_ERROR;
   }
   f->cachedOffset = target;
   return FILEIO_SUCCESS;
}

FileIOResult
EncFileSeekToBlock(EncFile *f, const char *fn)
{
   return EncFileSeekTo(f, f->block.index, fn);
}

bool
EncFileSameBytes(const uint8 *a, const uint8 *b, size_t n)
{
   // Differences are gathered over all n bytes with no early exit, so the running time does not
   // show where two MACs first differ.
   uint8 diff = 0;
   for (size_t i = 0; i < n; i++) {
      diff |= a[i] ^ b[i];
   }
   return diff == 0;
}

// Loads the block named by block.index, which the caller must set after writing back the previous
// one. The MAC is checked before anything is deciphered, and on failure the cache stays invalid.
FileIOResult
EncFileReadBlock(EncFile *f)
{
   static const char fn[] = "EncFileReadBlock";
   f->block.valid = FALSE;
   FileIOResult ret = EncFileSeekToBlock(f, fn);
   if (ret != FILEIO_SUCCESS) {
      return ret;
   }
   ret = FileIO_Read(&f->fd, f->block.disk, (size_t)f->diskBlockSize, NULL);
   if (ret != FILEIO_SUCCESS) {
      Log("%s: read failed: %s.\n", fn, FileIO_ErrorEnglish(ret));
      f->cachedOffset = -1;
      return ret;
   }
   f->cachedOffset += (int64)f->diskBlockSize;

   uint8 mac[ENCFILE_MAC_SIZE];
   ret = EncFileComputeMAC(f, mac, fn);
   if (ret != FILEIO_SUCCESS) {
      return ret;
   }
   if (!EncFileSameBytes(mac, f->block.mac, ENCFILE_MAC_SIZE)) {
      return ENCFILE_ERROR_BAD_MAC;
   }

   // Block 0 is stored in the clear, because its sizes are needed before the other blocks can be
   // found. It still carries a MAC.
   if (f->block.index == 0) {
      memcpy(f->block.plain, f->block.disk, BS(f));
   } else {
      // Works on a copy, so the stored IV stays as read. 64 bytes are enough: open rejects larger
      // cipher blocks and headers whose ivSize differs from the cipher's.
      uint8 iv[64];
      memcpy(iv, f->block.iv, f->header.ivSize);
      CryptoError err = CryptoKey_CBCDecrypt(f->key, iv, f->header.ivSize, f->block.disk,
                                             f->block.plain, BS(f));
      if (err != CRYPTO_ERROR_SUCCESS) {
         Log("%s: crypto failed: %s\n", fn, Crypto_Err2String(err));
         return ENCFILE_ERROR_CRYPTO;
      }
   }
   // When the plaintext ends inside this block, the rest may hold remains of a shrink and is
   // cleared. With plainSize 5000 and blocks of 4064, block 2 keeps 936 bytes and clears 3128.
   uint32 r = (uint32)(f->header.plainSize % BS(f));
   if (f->block.index == f->blocksInUse - 1 && r != 0) {
      memset(f->block.plain + r, 0, BS(f) - r);
   }
   f->block.valid = TRUE;
   f->block.dirty = FALSE;
   return FILEIO_SUCCESS;
}

// Enciphers the cached block into disk, adds the MAC and writes it at its index. The plain buffer
// is left as it was, and dirty is cleared only after the write succeeds, so a failed write can be
// retried.
FileIOResult
EncFileWriteBlock(EncFile *f)
{
   static const char fn[] = "EncFileWriteBlock";
   uint32 ivSize = f->header.ivSize;
   if (f->block.index >= 1) {
      /*
       * Every block gets a fresh random IV: one chained from earlier ciphertext would be
       * known before the plaintext is chosen.
       */
      CryptoError err = Crypto_RandomBytes(f->ivBuf, ivSize);
      if (err == CRYPTO_ERROR_SUCCESS) {
         // The IV is saved into the block before ivBuf is handed to the cipher call, and it must
         // be in place for the MAC below.
         memcpy(f->block.iv, f->ivBuf, ivSize);
         err = CryptoKey_CBCEncrypt(f->key, f->ivBuf, ivSize, f->block.plain, f->block.disk,
                                    BS(f));
      }
      if (err != CRYPTO_ERROR_SUCCESS) {
         Log("%s: crypto failed: %s.\n", fn, Crypto_Err2String(err));
         return ENCFILE_ERROR_CRYPTO;
      }
   } else {
      memcpy(f->block.disk, f->block.plain, BS(f));
      memset(f->block.iv, 0, ivSize);
   }
   // The MAC is taken over the ciphertext and IV, so it has to follow both steps above.
   FileIOResult ret = EncFileComputeMAC(f, f->block.mac, fn);
   if (ret != FILEIO_SUCCESS) {
      return ret;
   }
   ret = EncFileSeekToBlock(f, fn);
   if (ret != FILEIO_SUCCESS) {
      return ret;
   }
   ret = FileIO_Write(&f->fd, f->block.disk, (size_t)f->diskBlockSize, NULL);
   if (ret != FILEIO_SUCCESS) {
      Log("%s: write failed: %s.\n", fn, FileIO_ErrorEnglish(ret));
      f->cachedOffset = -1;
      return ret;
   }
   f->cachedOffset += (int64)f->diskBlockSize;
   f->block.dirty = FALSE;
   return FILEIO_SUCCESS;
}

// Sets up the keys, opens the file, then either writes a header for an empty file or validates the
// existing one. On failure it leaves everything in f for EncFile_Open to clean up.
FileIOResult
EncFileOpenKeyed(EncFile *f, const char *path, uint32 access, FileIOOpenAction action)
{
   const CryptoCipher *cipher = CryptoKey_GetCipher(f->key);
   int32 cbs = CryptoCipher_GetBlockSize(cipher);
   // The bound of 64 is what lets the IV arrays elsewhere in the code have a fixed size. These
   // checks run before the file is opened, so an unsuitable key does not create one.
   if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_KIND_SYMMETRIC || cbs <= 0 || cbs > 64) {
      return ENCFILE_ERROR_CRYPTO;
   }
   if (CryptoKeyedHash_FromString("HMAC-SHA-1-128", &f->keyedHash) != CRYPTO_ERROR_SUCCESS) {
      return ENCFILE_ERROR_CRYPTO;
   }
   const uint8 *material;
   size_t materialLen;
   CryptoKey_GetKeyData(f->key, &material, &materialLen);
   EncFileMacKeyInit(&f->macKey, material, materialLen);
   EncFileAesKeyInit(&f->aesKey, f->key);
   f->ivBuf = static_cast<uint8 *>(malloc((size_t)cbs));
   if (f->ivBuf == NULL) {
      return ENCFILE_ERROR_NOMEM;
   }
   if (Crypto_RandomBytes(f->ivBuf, (size_t)cbs) != CRYPTO_ERROR_SUCCESS) {
      return ENCFILE_ERROR_CRYPTO;
   }

   // Read access is added even for writers: the header must be read, and a write that covers part
   // of a block needs the block's other bytes.
   FileIOResult ret = FileIO_Open(&f->fd, path, access | FILEIO_OPEN_ACCESS_READ, action);
   if (ret != FILEIO_SUCCESS) {
      return ret;
   }
   int64 size = FileIO_GetSize(&f->fd);
   if (size < 0) {
      return FILEIO_ERROR;
   }

   // An empty file gets its header at once through EncFile_Flush. For a 16-byte cipher block the
   // data part is 4096 - 16 - 16 = 4064, which keeps blocks at 4096-byte offsets on disk.
   if (size == 0) {
      uint32 bs = ENCFILE_NEW_BLOCK - (uint32)cbs - ENCFILE_MAC_SIZE;
      f->header = { ENCFILE_MAGIC, ENCFILE_VERSION, bs >= 32 ? bs : 32, (uint32)cbs,
                    ENCFILE_MAC_SIZE, 0, 0 };
      f->headerDirty = TRUE;
      f->diskBlockSize = (uint64)BS(f) + f->header.ivSize + f->header.macSize;
      f->blocksInUse = 1;
      ret = EncFileAllocBlock(f);
      return ret != FILEIO_SUCCESS ? ret : EncFile_Flush(f);
   }

   uint8 raw[ENCFILE_HEADER_SIZE];
   // Only the fixed part is read at first, since the block size it contains is needed to read the
   // whole of block 0.
   ret = FileIO_Read(&f->fd, raw, sizeof raw, NULL);
   if (ret != FILEIO_SUCCESS) {
      return ret;
   }
   f->cachedOffset = sizeof raw;
   HeaderDecode(raw, &f->header);
   const EncFileHeader &h = f->header;
   if (h.magic != ENCFILE_MAGIC) {
      return ENCFILE_ERROR_BAD_MAGIC;
   }
   if (h.version != ENCFILE_VERSION) {
      return ENCFILE_ERROR_BAD_VERSION;
   }
   // CBC works on whole cipher blocks, so the data size must be a multiple of cbs.
   if (h.ivSize != (uint32)cbs || h.macSize != ENCFILE_MAC_SIZE ||
       h.blockSize % (uint32)cbs != 0) {
      return ENCFILE_ERROR_BAD_MAC;
   }
   // These values have not passed a MAC check yet, so they are bounded before being used as sizes.
   // This also rules out a zero block size, by which later code divides.
   if (h.blockSize < ENCFILE_MIN_BS || h.blockSize > ENCFILE_MAX_BS ||
       h.extraSize > ENCFILE_MAX_EXTRA) {
      return ENCFILE_ERROR_CORRUPT;
   }
   f->diskBlockSize = (uint64)h.blockSize + h.ivSize + h.macSize + h.extraSize;
   // Counts whole blocks in the file; all but the header block must have room for plainSize.
   // Surplus blocks are accepted, as a shrink leaves them behind.
   uint64 n = (uint64)size / f->diskBlockSize;
   if (n == 0 || (n - 1) * h.blockSize < h.plainSize) {
      return ENCFILE_ERROR_CORRUPT;
   }
   f->blocksInUse = BlocksFor(h.plainSize, h.blockSize);
   ret = EncFileAllocBlock(f);
   if (ret != FILEIO_SUCCESS) {
      return ret;
   }
   // Reading block 0 through the normal path authenticates the header block and leaves it as the
   // current block.
   f->block.index = 0;
   return EncFileReadBlock(f);
}

/* Writes the current block back when it holds unwritten changes. */
FileIOResult
EncFileWriteBack(EncFile *f)
{
   return f->block.valid && f->block.dirty ? EncFileWriteBlock(f) : (FileIOResult)FILEIO_SUCCESS;
}

/*
 * Before data lands past the current last block, that block's bytes beyond the plaintext
 * size must be zero on disk too: a shrink leaves them there, and they would otherwise
 * come back as content once the block is no longer the last.
 */
FileIOResult
EncFileSealLastBlock(EncFile *f)
{
   // With no data block, or a last block that is filled exactly, there is no tail to clear.
   uint64 last = f->blocksInUse - 1;
   if (last == 0 || f->header.plainSize % BS(f) == 0) {
      return FILEIO_SUCCESS;
   }
   if (!(f->block.valid && f->block.index == last)) {
      FileIOResult ret = EncFileWriteBack(f);
      if (ret != FILEIO_SUCCESS) {
         return ret;
      }
      f->block.index = last;
      ret = EncFileReadBlock(f);   // zeroes the tail in memory
      if (ret != FILEIO_SUCCESS) {
         return ret;
      }
   }
   // The tail is already zero in memory: EncFileReadBlock and EncFile_SetSize both clear it.
   // Writing the block now puts that on disk while it is still the last block.
   f->block.dirty = TRUE;
   return EncFileWriteBlock(f);
}

// Allocated on the first batch transfer, so files used in small pieces do not pay for it: 16
// blocks of 4096 bytes take 64 KB.
FileIOResult
EncFileStage(EncFile *f)
{
   if (f->stage == NULL) {
      f->stage = static_cast<uint8 *>(calloc(ENCFILE_BATCH, (size_t)f->diskBlockSize));
      if (f->stage == NULL) {
         return ENCFILE_ERROR_NOMEM;
      }
   }
   return FILEIO_SUCCESS;
}

/*
 * Whole blocks first .. first + count - 1, none of them the partly used last block, read
 * with one call, authenticated, and decrypted straight into out. Returns how many
 * leading blocks were delivered; on any trouble the caller's block-by-block path takes
 * over at the first block not delivered and reports the error as it always has.
 */
size_t
EncFileReadBlocks(EncFile *f, uint64 first, size_t count, uint8 *out, bool tail)
{
   static const char fn[] = "EncFileReadBlock";
   const size_t d = (size_t)f->diskBlockSize;
   const uint32 ivSize = f->header.ivSize;
   // The batch comes from disk, so a dirty cached block has to be written first, or the read could
   // return its old content. It also frees the cache for the tail block.
   if (EncFileWriteBack(f) != FILEIO_SUCCESS || EncFileStage(f) != FILEIO_SUCCESS ||
       EncFileSeekTo(f, first, fn) != FILEIO_SUCCESS) {
      return 0;
   }
   // With tail set, count must be below ENCFILE_BATCH, because the extra block shares the stage
   // and the arrays.
   const size_t total = count + (tail ? 1 : 0);
   if (FileIO_Read(&f->fd, f->stage, total * d, NULL) != FILEIO_SUCCESS) {
      f->cachedOffset = -1;
      return 0;
   }
   f->cachedOffset += (int64)(total * d);

   uint64 index[ENCFILE_BATCH];
   const uint8 *body[ENCFILE_BATCH];
   uint8 mac[ENCFILE_BATCH][ENCFILE_MAC_SIZE];
   for (size_t i = 0; i < total; i++) {
      index[i] = first + i;
      body[i] = f->stage + i * d;
   }
   EncFileMacMany(&f->macKey, total, index, body, BS(f) + ivSize, mac);
   // If the tail's MAC does not match, the cache is left alone. The caller will then read that
   // block by itself and report the error.
   if (tail && EncFileSameBytes(mac[count], f->stage + count * d + BS(f) + ivSize,
                                ENCFILE_MAC_SIZE)) {
      // The block after the run becomes the current block, as a read of it would leave it.
      const uint8 *blk = f->stage + count * d;
      uint8 iv[64];
      memcpy(iv, blk + BS(f), ivSize);
      f->block.valid = FALSE;
      f->block.index = first + count;
      memcpy(f->block.disk, blk, d);
      if (CryptoKey_CBCDecrypt(f->key, iv, ivSize, blk, f->block.plain, BS(f)) ==
          CRYPTO_ERROR_SUCCESS) {
         uint32 r = (uint32)(f->header.plainSize % BS(f));
         if (f->block.index == f->blocksInUse - 1 && r != 0) {
            memset(f->block.plain + r, 0, BS(f) - r);
         }
         f->block.valid = TRUE;
         f->block.dirty = FALSE;
      }
   }
   // Only the unbroken run of blocks with good MACs counts. If block 2 of 5 fails, counting from
   // 0, two are delivered and the caller resumes at the third.
   size_t good = 0;
   while (good < count &&
          EncFileSameBytes(mac[good], f->stage + good * d + BS(f) + ivSize, ENCFILE_MAC_SIZE)) {
      good++;
   }
   for (size_t i = 0; i < good; i++) {
      uint8 iv[64];
      memcpy(iv, f->stage + i * d + BS(f), ivSize);
      if (CryptoKey_CBCDecrypt(f->key, iv, ivSize, f->stage + i * d, out + i * BS(f), BS(f)) !=
          CRYPTO_ERROR_SUCCESS) {
         return i;
      }
   }
   return good;
}

/*
 * Whole blocks first .. first + count - 1 (first at most the number of blocks in use, so
 * no gap is left) enciphered from in, each under a fresh random IV, MACed and written
 * with one call.
 */
FileIOResult
EncFileWriteBlocks(EncFile *f, uint64 first, size_t count, const uint8 *in)
{
   static const char fn[] = "EncFileWriteBlock";
   const size_t d = (size_t)f->diskBlockSize;
   const uint32 ivSize = f->header.ivSize;
   FileIOResult ret = EncFileStage(f);
   if (ret != FILEIO_SUCCESS) {
      return ret;
   }
   // One IV slot of up to 64 bytes for each block; the slots are packed at ivSize, not at 64.
   uint8 ivs[ENCFILE_BATCH * 64];
   const uint8 *iv[ENCFILE_BATCH], *src[ENCFILE_BATCH], *body[ENCFILE_BATCH];
   uint8 *dst[ENCFILE_BATCH];
   uint64 index[ENCFILE_BATCH];
   uint8 mac[ENCFILE_BATCH][ENCFILE_MAC_SIZE];
   CryptoError err = Crypto_RandomBytes(ivs, count * ivSize);
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The ciphertext goes into the stage and the caller's buffer is not changed. The IV is
      // copied behind the data so that the MAC below covers both.
      for (size_t i = 0; i < count; i++) {
         iv[i] = ivs + i * ivSize;
         src[i] = in + i * BS(f);
         dst[i] = f->stage + i * d;
         body[i] = dst[i];
         index[i] = first + i;
         memcpy(dst[i] + BS(f), iv[i], ivSize);
      }
      err = EncFileCBCEncryptMany(&f->aesKey, f->key, count, iv, src, dst, BS(f));
   }
   Util_Zero(ivs, sizeof ivs);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: crypto failed: %s.\n", fn, Crypto_Err2String(err));
      return ENCFILE_ERROR_CRYPTO;
   }
   EncFileMacMany(&f->macKey, count, index, body, BS(f) + ivSize, mac);
   for (size_t i = 0; i < count; i++) {
      uint8 *blk = f->stage + i * d;
      memcpy(blk + BS(f) + ivSize, mac[i], ENCFILE_MAC_SIZE);
      memset(blk + BS(f) + ivSize + ENCFILE_MAC_SIZE, 0, f->header.extraSize);
   }
   ret = EncFileSeekTo(f, first, fn);
   if (ret != FILEIO_SUCCESS) {
      return ret;
   }
   ret = FileIO_Write(&f->fd, f->stage, count * d, NULL);
   if (ret != FILEIO_SUCCESS) {
      Log("%s: write failed: %s.\n", fn, FileIO_ErrorEnglish(ret));
      f->cachedOffset = -1;
      return ret;
   }
   f->cachedOffset += (int64)(count * d);
   // Raised only after the write succeeds, so the count does not include blocks that failed to
   // reach the file. Overwriting existing blocks leaves it unchanged.
   if (first + count > f->blocksInUse) {
      f->blocksInUse = first + count;
   }
   return FILEIO_SUCCESS;
}

} // namespace

extern "C" const char *
EncFile_MsgError(FileIOResult code)
{
   // Codes outside this module's range belong to the file layer and are passed on to it.
   if (code >= ENCFILE_ERROR_BAD_MAGIC && code <= ENCFILE_ERROR_NEED_KEY) {
      return encFileMessages[code - ENCFILE_ERROR_BAD_MAGIC];
   }
   return FileIO_MsgError(code);
}

extern "C" const char *
EncFile_ErrorEnglish(FileIOResult code)
{
   if (code >= ENCFILE_ERROR_BAD_MAGIC && code <= ENCFILE_ERROR_NEED_KEY) {
      const char *msg = encFileMessages[code - ENCFILE_ERROR_BAD_MAGIC];
      // Skips the identifier and returns what follows the first closing parenthesis. Every table
      // entry has one.
      return strchr(msg, ')') + 1;
   }
   return FileIO_ErrorEnglish(code);
}

extern "C" FileIOResult
EncFile_Open(EncFile **file, const char *path, uint32 access, FileIOOpenAction action,
             CryptoKey *key)
{
   *file = NULL;
   // The parentheses zero the object, so its pointers are NULL and EncFileRelease can run after a
   // failure at any step.
   EncFile *f = new (std::nothrow) EncFile();
   if (f == NULL) {
      return ENCFILE_ERROR_NOMEM;
   }
   FileIO_ResetDescriptor(&f->fd);
   f->cachedOffset = 0;

   FileIOResult ret;
   if (key != NULL) {
      // The object holds its own clone, which EncFileRelease frees; the caller keeps its key.
      f->key = CryptoKey_Clone(key);
      ret = EncFileOpenKeyed(f, path, access, action);
   } else {
      ret = FileIO_Open(&f->fd, path, access | FILEIO_OPEN_ACCESS_READ, action);
      if (ret == FILEIO_SUCCESS) {
         // Opened without a key, a file that starts with the signature is refused, so ciphertext
         // is not handed out as plain data. If four bytes cannot be read, the file is treated as
         // plain.
         uint8 magic[4];
         if (FileIO_Pread(&f->fd, magic, sizeof magic, 0) == FILEIO_SUCCESS &&
             GetLE32(magic) == ENCFILE_MAGIC) {
            ret = ENCFILE_ERROR_NEED_KEY;
         } else {
            FileIO_Seek(&f->fd, 0, FILEIO_SEEK_BEGIN);
         }
      }
   }
   if (ret != FILEIO_SUCCESS) {
      if (FileIO_IsValid(&f->fd)) {
         FileIO_Close(&f->fd);
      }
      EncFileRelease(f);
      return ret;
   }
   *file = f;
   return FILEIO_SUCCESS;
}

extern "C" FileIOResult
EncFile_Flush(EncFile *f)
{
   if (f->key == NULL) {
      return FILEIO_SUCCESS;
   }
   // The cached data block must go out first, because the header is built in the same buffer. The
   // order also means a new size is written after the data it covers.
   FileIOResult ret = EncFileWriteBack(f);
   if (ret != FILEIO_SUCCESS) {
      return ret;
   }
   if (f->headerDirty) {
      f->block.index = 0;
      f->block.valid = TRUE;
      f->block.dirty = TRUE;
      memset(f->block.plain, 0, BS(f));
      HeaderEncode(f->header, f->block.plain);
      ret = EncFileWriteBlock(f);
      if (ret == FILEIO_SUCCESS) {
         // Cleared only on success, so a later flush tries the header again.
         f->headerDirty = FALSE;
      }
   }
   return ret;
}

extern "C" int
EncFile_Close(EncFile *f)
{
   if (f == NULL) {
      return 0;
   }
   int result = 0;
   // A failed flush is reported, but the descriptor is still closed and the memory released.
   // Callers that need to know their data was written must check the result.
   if (EncFile_Flush(f) != FILEIO_SUCCESS) {
      result = -1;
   }
   if (FileIO_Close(&f->fd) != 0) {
      result = -1;
   }
   EncFileRelease(f);
   return result;
}

extern "C" FileIOResult
EncFile_Read(EncFile *f, void *buf, size_t length, size_t *actual)
{
   if (f->key == NULL) {
      return FileIO_Read(&f->fd, buf, length, actual);
   }
   uint8 *out = static_cast<uint8 *>(buf);
   size_t done = 0;
   FileIOResult ret = FILEIO_SUCCESS;
   // Each pass handles either a batch of whole blocks or a piece of one block. A request that runs
   // past the end returns the bytes available in actual together with the EOF code; one that stops
   // exactly at the end succeeds.
   while (done < length) {
      // The + 1 skips the header block. With blocks of 4064, position 5000 is block 2, offset 936.
      uint64 index = f->position / BS(f) + 1;
      uint32 offset = (uint32)(f->position % BS(f));
      size_t n = length - done < BS(f) - offset ? length - done : BS(f) - offset;
      if (index >= f->blocksInUse - 1) {
         if (index >= f->blocksInUse) {
            ret = FILEIO_READ_ERROR_EOF;
            break;
         }
         // Bytes in use in the last block; a remainder of 0 means the block is full, not empty.
         uint32 r = (uint32)(f->header.plainSize % BS(f));
         if (r == 0) {
            r = BS(f);
         }
         if (offset >= r) {
            ret = FILEIO_READ_ERROR_EOF;
            break;
         }
         if (n > r - offset) {
            n = r - offset;
         }
      }
      if (offset == 0 && length - done >= BS(f)) {
         // Whole blocks, up to the last one that is entirely in use.
         uint64 wholeEnd = f->header.plainSize / BS(f) + 1;
         size_t count = (size_t)((length - done) / BS(f));
         if (count > ENCFILE_BATCH) {
            count = ENCFILE_BATCH;
         }
         // wholeEnd is the first block not entirely in use. With plainSize 10000 and blocks of
         // 4064 it is 3, so blocks 1 and 2 may be batched and block 3 goes through the cache.
         if (index + count > wholeEnd) {
            count = index < wholeEnd ? (size_t)(wholeEnd - index) : 0;
         }
         // The block after the run, when the read ends inside it, comes in the same call.
         uint64 next = index + count;
         bool tail = count > 0 && count < ENCFILE_BATCH && next < f->blocksInUse &&
                     length - done > count * BS(f) &&
                     !(f->block.valid && f->block.index == next);
         // When nothing is delivered, control falls through to the single-block path with n
         // already limited to the data present, and that path reports any error.
         size_t got = count > 0 ? EncFileReadBlocks(f, index, count, out + done, tail) : 0;
         if (got > 0) {
            done += got * BS(f);
            f->position += got * BS(f);
            continue;
         }
      }
      // The old block is written back before index changes, since EncFileWriteBlock uses index to
      // choose where it goes.
      if (!f->block.valid || f->block.index != index) {
         ret = EncFileWriteBack(f);
         if (ret == FILEIO_SUCCESS) {
            f->block.index = index;
            ret = EncFileReadBlock(f);
         }
         if (ret != FILEIO_SUCCESS) {
            break;
         }
      }
      memcpy(out + done, f->block.plain + offset, n);
      done += n;
      f->position += n;
   }
   if (actual != NULL) {
      *actual = done;
   }
   return ret;
}

extern "C" FileIOResult
EncFile_Write(EncFile *f, const void *buf, size_t length, size_t *actual)
{
   static const char fn[] = "EncFile_Write";
   if (f->key == NULL) {
      return FileIO_Write(&f->fd, buf, length, actual);
   }
   const uint8 *in = static_cast<const uint8 *>(buf);
   size_t done = 0;
   FileIOResult ret = FILEIO_SUCCESS;
   // Whole blocks that leave no gap are written in batches; the rest goes through the cache. With
   // blocks of 4064, 10000 bytes into an empty file write blocks 1 and 2 directly and leave 1872
   // bytes of block 3 cached.
   while (done < length) {
      uint64 index = f->position / BS(f) + 1;
      uint32 offset = (uint32)(f->position % BS(f));
      size_t n = length - done < BS(f) - offset ? length - done : BS(f) - offset;

      if (offset == 0 && length - done >= BS(f) && index <= f->blocksInUse) {
         size_t count = (size_t)((length - done) / BS(f));
         if (count > ENCFILE_BATCH) {
            count = ENCFILE_BATCH;
         }
         // A run that starts behind the last block makes that block an inner one, so its tail must
         // be cleared on disk first.
         if (index > f->blocksInUse - 1 && (ret = EncFileSealLastBlock(f)) != FILEIO_SUCCESS) {
            Log("%s: error 2.\n", fn);
            break;
         }
         if ((ret = EncFileWriteBack(f)) != FILEIO_SUCCESS) {
            Log("%s: error 1.\n", fn);
            break;
         }
         if (f->block.valid && f->block.index >= index && f->block.index < index + count) {
            f->block.valid = FALSE;   // about to be replaced on disk
         }
         if ((ret = EncFileWriteBlocks(f, index, count, in + done)) != FILEIO_SUCCESS) {
            break;
         }
         done += count * BS(f);
         f->position += count * BS(f);
         if (f->position > f->header.plainSize) {
            f->header.plainSize = f->position;
            f->headerDirty = TRUE;
         }
         continue;
      }
      if (!(f->block.valid && f->block.index == index)) {
         if (index > f->blocksInUse - 1 && (ret = EncFileSealLastBlock(f)) != FILEIO_SUCCESS) {
            Log("%s: error 2.\n", fn);
            break;
         }
         if ((ret = EncFileWriteBack(f)) != FILEIO_SUCCESS) {
            Log("%s: error 1.\n", fn);
            break;
         }
         // The block exists already. A partial overwrite has to load it, so that the bytes around
         // the new ones are kept.
         if (index < f->blocksInUse) {
            f->block.index = index;
            if (offset != 0 || n != BS(f)) {
               if ((ret = EncFileReadBlock(f)) != FILEIO_SUCCESS) {
                  Log("%s: error 3.\n", fn);
                  break;
               }
            }
         } else {
            memset(f->block.plain, 0, BS(f));
            // Writes a zero block for each index skipped by a seek past the end. blocksInUse goes
            // up after each success, so a failure leaves it matching what was written.
            while (f->blocksInUse < index) {
               f->block.index = f->blocksInUse;
               f->block.valid = TRUE;
               if ((ret = EncFileWriteBlock(f)) != FILEIO_SUCCESS) {
                  break;
               }
               f->blocksInUse++;
            }
            if (ret != FILEIO_SUCCESS) {
               // The buffer no longer holds a completed block of the file, so it must not be taken
               // for one.
               f->block.valid = FALSE;
               Log("%s: error 2.\n", fn);
               break;
            }
            // The new last block starts as zeros, which covers the bytes before offset. It exists
            // only in the cache until it is written back.
            f->block.index = index;
            f->blocksInUse++;
         }
      }
      memcpy(f->block.plain + offset, in + done, n);
      f->block.valid = TRUE;
      f->block.dirty = TRUE;
      done += n;
      f->position += n;
      if (f->position > f->header.plainSize) {
         f->header.plainSize = f->position;
         f->headerDirty = TRUE;
      }
   }
   if (actual != NULL) {
      *actual = done;
   }
   return ret;
}

// For encrypted files this only moves position and does no I/O. A target before the start becomes
// 0: from 100, an offset of -150 gives 0 and -30 gives 70. A forward overflow returns -1 and
// leaves the position alone.
extern "C" int64
EncFile_Seek(EncFile *f, int64 offset, int origin)
{
   if (f->key == NULL) {
      return FileIO_Seek(&f->fd, offset, (FileIOSeekOrigin)origin);
   }
   uint64 base;
   switch (origin) {
   case 0: base = 0; break;
   case 1: base = f->position; break;
   case 2: base = f->header.plainSize; break;
   default: Panic("NOT_REACHED %s:%d\n", ENCFILE_SOURCE, __LINE__);
   }
   if (offset == 0) {
      f->position = base;
   } else if (offset > 0) {
      if ((uint64)offset > UINT64_MAX - base) {
         return -1;
      }
      f->position = base + (uint64)offset;
   } else {
      // Negating in unsigned arithmetic also handles the most negative int64, whose magnitude does
      // not fit in an int64.
      uint64 back = (uint64)0 - (uint64)offset;
      f->position = back > base ? 0 : base - back;
   }
   return (int64)f->position;
}

extern "C" int64
EncFile_GetSize(EncFile *f)
{
   return f->key == NULL ? FileIO_GetSize(&f->fd) : (int64)f->header.plainSize;
}

extern "C" Bool
EncFile_SetSize(EncFile *f, uint64 size)
{
   if (f->key == NULL) {
      return FileIO_Truncate(&f->fd, size);
   }
   if (size == f->header.plainSize) {
      return TRUE;
   }
   // Growth writes one zero byte at the new last position and lets EncFile_Write fill the gap.
   // From 100 to 10000 with blocks of 4064, block 1 has its tail cleared, block 2 is written as
   // zeros and block 3 is cached.
   if (size > f->header.plainSize) {
      uint64 saved = f->position;
      f->position = size - 1;
      uint8 zero = 0;
      FileIOResult ret = EncFile_Write(f, &zero, 1, NULL);
      f->position = saved;
      return ret == FILEIO_SUCCESS;
   }
   // A shrink changes only the bookkeeping and the cached block. The blocks beyond the new end
   // stay in the file, and position is not moved.
   f->header.plainSize = size;
   f->headerDirty = TRUE;
   f->blocksInUse = BlocksFor(size, BS(f));
   if (f->block.valid && f->block.index >= 1) {
      uint32 r = (uint32)(size % BS(f));
      // A cached block past the new end is dropped with its unwritten changes. If it is the new
      // last block, its tail is cleared to keep the rule EncFileSealLastBlock relies on.
      if (f->block.index >= f->blocksInUse) {
         f->block.valid = FALSE;
      } else if (r != 0 && f->block.index == f->blocksInUse - 1) {
         memset(f->block.plain + r, 0, BS(f) - r);
      }
   }
   return TRUE;
}

extern "C" FileIOResult
EncFile_IsEncryptedFile(const char *path)
{
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   FileIOResult ret = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (ret != FILEIO_SUCCESS) {
      return ret;
   }
   uint8 magic[4];
   ret = FileIO_Read(&fd, magic, sizeof magic, NULL);
   FileIO_Close(&fd);
   if (ret != FILEIO_SUCCESS) {
      return ret;
   }
   // Success means the signature is present; nothing else in the header is checked. Open and read
   // failures return their own codes, so a result other than success does not by itself mean a
   // plain file.
   return GetLE32(magic) == ENCFILE_MAGIC ? (FileIOResult)FILEIO_SUCCESS : (FileIOResult)ENCFILE_ERROR_BAD_MAGIC;
}

// Either key may be NULL, so the same loop encrypts, decrypts, changes the key or copies. An empty
// source still gives a keyed target its header, which EncFile_Open writes.
extern "C" FileIOResult
EncFile_CopyWithNewKey(const char *sourcePath, CryptoKey *sourceKey, const char *targetPath,
                       CryptoKey *targetKey, Bool overwrite)
{
   EncFile *src = NULL, *dst = NULL;
   FileIOResult ret = EncFile_Open(&src, sourcePath, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                                   sourceKey);
   if (ret != FILEIO_SUCCESS) {
      return ret;
   }
   int64 size = EncFile_GetSize(src);
   if (size < 0) {
      EncFile_Close(src);
      return FILEIO_ERROR;
   }
   ret = EncFile_Open(&dst, targetPath, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                      overwrite ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE_SAFE, targetKey);
   bool targetOpened = ret == FILEIO_SUCCESS;
   if (targetOpened) {
      // Matching the chunk to the encrypted side's block size keeps each full transfer on a block
      // boundary there.
      size_t chunk = sourceKey != NULL ? BS(src)
                   : targetKey != NULL ? BS(dst) : ENCFILE_PLAIN_CHUNK;
      uint8 *buf = static_cast<uint8 *>(malloc(chunk));
      if (buf == NULL) {
         ret = ENCFILE_ERROR_NOMEM;
      } else {
         uint64 left = (uint64)size;
         while (left > 0 && ret == FILEIO_SUCCESS) {
            size_t n = left < chunk ? (size_t)left : chunk;
            ret = EncFile_Read(src, buf, n, NULL);
            if (ret == FILEIO_SUCCESS) {
               ret = EncFile_Write(dst, buf, n, NULL);
            }
            left -= n;
         }
         Crypto_Free(buf, chunk);
      }
   }
   EncFile_Close(src);
   if (targetOpened) {
      // Closing the target writes its last cached block and the header, so the copy is complete
      // only if this succeeds too.
      if (EncFile_Close(dst) != 0 && ret == FILEIO_SUCCESS) {
         ret = FILEIO_ERROR;
      }
      // An incomplete target is removed. This happens only if it was opened here, so a refused
      // creation does not delete what was already at the path.
      if (ret != FILEIO_SUCCESS) {
         File_Unlink(targetPath);
      }
   }
   return ret;
}

// Makes a full copy under the new key next to the original, which is not replaced until
// EncFile_RekeyCommit. On success the handle must go to exactly one of commit, abort or release.
extern "C" FileIOResult
EncFile_RekeyStart(const char *path, CryptoKey *oldKey, CryptoKey *newKey,
                   EncFileRekey **rekey)
{
   *rekey = NULL;
   EncFileRekey *r = new (std::nothrow) EncFileRekey();
   if (r == NULL) {
      return ENCFILE_ERROR_NOMEM;
   }
   uint32 tag;
   if (Crypto_RandomBytes(&tag, sizeof tag) != CRYPTO_ERROR_SUCCESS) {
      delete r;
      return ENCFILE_ERROR_CRYPTO;
   }
   // The random tag is printed as eight hex digits: tag 0x1a2b for "data" gives
   // "data.tmp00001a2b". Keeping the path as prefix puts the copy in the same directory as the
   // original.
   r->tempPath = Str_Asprintf(NULL, "%s.tmp%08lx", path, (unsigned long)tag);
   r->path = strdup(path);
   if (r->tempPath == NULL || r->path == NULL) {
      Panic("MEM_ALLOC %s:%d\n", ENCFILE_SOURCE, __LINE__);
   }
   FileIOResult ret = EncFile_CopyWithNewKey(path, oldKey, r->tempPath, newKey, FALSE);
   if (ret != FILEIO_SUCCESS) {
      free(r->tempPath);
      free(r->path);
      delete r;
      return ret;
   }
   *rekey = r;
   return FILEIO_SUCCESS;
}

// Replaces the original with the copy. The handle is freed whether or not the move succeeds, and a
// failed move deletes the copy, so a retry has to begin with EncFile_RekeyStart. r must not be
// NULL.
extern "C" int
EncFile_RekeyCommit(EncFileRekey *r)
{
   int ret = 0;
   if (!File_Move(r->tempPath, r->path)) {
      File_Unlink(r->tempPath);
      ret = FILEIO_ERROR;
   }
   free(r->tempPath);
   free(r->path);
   delete r;
   return ret;
}

extern "C" void
EncFile_RekeyAbort(EncFileRekey *r)
{
   if (r == NULL) {
      return;
   }
   // Deletes the copy; path is not touched.
   File_Unlink(r->tempPath);
   free(r->tempPath);
   free(r->path);
   delete r;
}

// Frees the handle but leaves the temporary file on disk, for a caller that takes over the file
// itself. The name from EncFile_RekeyGetTempPath must be copied before this call.
extern "C" void
EncFile_RekeyRelease(EncFileRekey *r)
{
   if (r == NULL) {
      return;
   }
   free(r->tempPath);
   free(r->path);
   delete r;
}

extern "C" const char *
EncFile_RekeyGetTempPath(const EncFileRekey *r)
{
   // The string belongs to the handle and is valid until commit, abort or release frees it.
   return r->tempPath;
}
