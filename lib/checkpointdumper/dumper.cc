/*
 * The checkpoint dumper: writer and reader of checkpoint files.
 *
 * Every read and write goes through DumperRead / DumperWrite, which skip the file once
 * the sticky error flag is set and always advance the dumper's own position by what was
 * asked, so a failing save or restore runs to its end with a consistent layout and the
 * failure shows in the final result.
 */
#include "dumper.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <zlib.h>

#include "encFile.h"
#include "err.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "vm_assert.h"

/* ---------------------------------------------------------------------------------- */
/* Results */

struct DumperErrorEntry {
   // Messages for the entries of dumperErrors. A DumperError is the address of one such entry, so
   // results are compared by pointer and not by text.
   const char *text;
};

// The DUMPER_ERROR_ constants below point into this table by position, so inserting or reordering
// an entry shifts the message behind each constant after it. Add new entries at the end, together
// with a new constant.
static const DumperErrorEntry dumperErrors[] = {
   {"The operation completed successfully."},
   {"Required key was not supplied."},
   {"Unrecognized data format."},
   {"I/O error."},
   {"Cryptography failed."},
   {"Unknown error."},
   {"Can't open the file"},
   {"Bad magic in the header"},
   {"Checkpoint is from a newer version"},
};

extern "C" {
const DumperError DUMPER_ERROR_SUCCESS = &dumperErrors[0];
const DumperError DUMPER_ERROR_NEED_KEY = &dumperErrors[1];
const DumperError DUMPER_ERROR_BAD_DATA = &dumperErrors[2];
const DumperError DUMPER_ERROR_IO_ERROR = &dumperErrors[3];
const DumperError DUMPER_ERROR_CRYPTO = &dumperErrors[4];
const DumperError DUMPER_ERROR_UNKNOWN = &dumperErrors[5];
const DumperError DUMPER_ERROR_CANT_OPEN = &dumperErrors[6];
const DumperError DUMPER_ERROR_BAD_MAGIC = &dumperErrors[7];
const DumperError DUMPER_ERROR_NEWER_VERSION = &dumperErrors[8];
}

Bool Dumper_IsSuccess(DumperError error)
{
   return error == DUMPER_ERROR_SUCCESS;
}

// Looks the error up by address and reads the text only after a match. A NULL or foreign pointer
// therefore isn't dereferenced and yields the fallback text.
const char *Dumper_ErrorString(DumperError error)
{
   for (const DumperErrorEntry &e : dumperErrors) {
      if (error == &e) {
         return e.text;
      }
   }
   return "Unknown dumper error.";
}

/* ---------------------------------------------------------------------------------- */
/* The record */

namespace {

// One row of the group table. The name comes straight from the file on a restore and may fill the
// whole field without a terminating NUL, so readers bound it with strnlen. The size counts the
// two-byte zero tag that closes the group.
struct GroupEntry {
   char name[DUMPER_NAME_LEN];
   uint64 offset;
   uint64 size;
};

// An item header decoded from the file, and also a node of the read-ahead list. For an inline item
// the value bytes are held here; for a block item only the place and sizes of its data are kept,
// and the data stay in the file.
struct ItemHeader {
   uint16 tag;
   char name[DUMPER_NAME_LEN];
   int32 index1, index2;
   uint8 value[8];
   // Bytes the data take in the file. It differs from size for a compressed block, where size is
   // the length after inflating.
   uint64 storedSize;
   uint64 size;
   uint64 dataOffset;
   ItemHeader *prev, *next;

   // The low six bits of the tag. Codes 1 to 8 are the byte count of an inline value; codes from
   // DUMPER_SIZE_DEFLATED up mark block items.
   unsigned SizeCode() const { return tag & 0x3f; }
   bool IsBlock() const { return SizeCode() >= DUMPER_SIZE_DEFLATED; }
};

// BLOCK_READ_FORWARD means the header was just read at the current position, so the scan goes on
// behind the block's data. BLOCK_READ_AHEAD means the header came from the list, so the scan must
// return to where it stood before.
enum BlockState {
   BLOCK_NONE = 0,
   BLOCK_READ_FORWARD = 1,
   BLOCK_READ_AHEAD = 2,
   BLOCK_WRITE = 3,
};

}  // namespace

struct Dumper {
   uint32 magic, version, numGroups;
   GroupEntry groups[DUMPER_MAX_GROUPS];
   // Points into groups, not owned. DumperReadHeader reads nothing while it is NULL.
   GroupEntry *currentGroup;
   // Headers read while looking for another item and not yet asked for. The list owns its nodes,
   // which are allocated with malloc.
   ItemHeader *listHead; /* circular; listHead->prev is the tail */
   // Where the next list search starts. It is NULL exactly when the list is empty.
   ItemHeader *cursor;
   Bool openFlag;
   // Set by the default open function: true only with write access and no key.
   Bool plainWritable;
   // Turns on the 4 GiB check in DumperCheckLimit, and must be set for groups and block items to
   // be written.
   Bool saving;
   // The dumper's own idea of the file offset. It moves even when the file access is skipped or
   // fails, so offsets computed later still fit the layout.
   uint64 position;
   // Bytes of the current block still to be written or read, counted uncompressed.
   uint64 blockRemaining;
   BlockState blockState;
   // Offset of the stored-size field of the open block, which Dumper_EndBlockItem patches once the
   // compressed length is known.
   uint64 sizeFieldPos;
   uint64 dataStart;
   uint64 blockEnd; /* restore: where the stored data of the current block end */
   // Scan position to go back to after a BLOCK_READ_AHEAD block.
   uint64 returnPos;
   void *file;
   z_stream zs;
   // Holds compressed bytes on their way to or from the file. It is non-NULL only while a
   // compressed block is open, and the code uses that as the test for a compressed block.
   uint8 *blockBuffer;
   // Stored bytes of the block not yet fed to inflate. It keeps the refill from running into the
   // item that follows.
   uint64 compressedRemaining;
   // Chooses the file layout: 80-byte table records and 64-bit sizes when set, 72-byte records and
   // 32-bit offsets and sizes when not.
   Bool wide;
   int level;
   Bool terminatorWritten;
   // Sticky: cleared only when a save or restore begins. While it is set, DumperRead and
   // DumperWrite don't touch the file.
   Bool hasError;
   int fileError;
   DumperOpenFunc open;
   DumperCloseFunc close;
   DumperReadFunc read;
   DumperWriteFunc write;
   DumperSeekFunc seek;
   DumperSetSizeFunc setSize;
   DumperErrorStringFunc errorString;
};

/* ---------------------------------------------------------------------------------- */
/* The default file functions: the encrypted-file layer */

static Bool DumperFileClose(Dumper *d)
{
   int r = EncFile_Close(static_cast<EncFile *>(d->file));
   d->file = NULL;
   if (r != 0) {
      d->fileError = FILEIO_ERROR;
      d->hasError = TRUE;
      return FALSE;
   }
   return TRUE;
}

// Delivers the full length or fails. End of file is let through the first test so that a short
// read is caught by the count instead and reported as FILEIO_ERROR.
static ssize_t DumperFileRead(Dumper *d, void *buf, size_t length)
{
   size_t actual = 0;
   FileIOResult r = EncFile_Read(static_cast<EncFile *>(d->file), buf, length, &actual);
   if (r != FILEIO_SUCCESS && r != FILEIO_READ_ERROR_EOF) {
      d->fileError = (int)r;
      Log("DUMPER: file read failed with %d\n", (int)r);
      return -1;
   }
   if (actual != length) {
      d->fileError = FILEIO_ERROR;
      Log("DUMPER: file read expected %zu, got %zu\n", length, actual);
      return -1;
   }
   return (ssize_t)length;
}

// May return fewer bytes than asked; DumperWrite compares the count and turns a short write into
// the sticky error.
static ssize_t DumperFileWrite(Dumper *d, const void *buf, size_t length)
{
   size_t actual = 0;
   FileIOResult r = EncFile_Write(static_cast<EncFile *>(d->file), buf, length, &actual);
   if (r != FILEIO_SUCCESS) {
      d->fileError = (int)r;
      Log("DumperFileWrite: failed: %s\n", EncFile_ErrorEnglish(r));
      return -1;
   }
   return (ssize_t)actual;
}

static void DumperFileSeek(Dumper *d, uint64 position)
{
   EncFile_Seek(static_cast<EncFile *>(d->file), (int64)position, FILEIO_SEEK_BEGIN);
}

static Bool DumperFileSetSize(Dumper *d, uint64 size)
{
   return EncFile_SetSize(static_cast<EncFile *>(d->file), size);
}

static const char *DumperFileErrorString(Dumper *d)
{
   return EncFile_MsgError((FileIOResult)d->fileError);
}

// Opens through the encrypted-file layer and installs the matching callbacks. With create set, an
// existing file is opened as it is and not emptied, which is why Dumper_BeginSave has to overwrite
// the old header first.
void *Dumper_DefaultFileOpen(Dumper *d, const char *path, Bool create, int access,
                             struct CryptoKey *key)
{
   EncFile *file = NULL;
   FileIOResult r;
   uint32 flags = 0;

   d->openFlag = FALSE;
   if (access & DUMPER_ACCESS_READ) {
      flags |= FILEIO_OPEN_ACCESS_READ;
   }
   if (access & DUMPER_ACCESS_WRITE) {
      flags |= FILEIO_OPEN_ACCESS_WRITE;
   }
   if (create) {
      /* Checkpoints hold guest memory: nobody but the owner may read a new one. */
      mode_t old = umask(066);
      if (File_Exists(path)) {
         Log("DUMPER: Modifying checkpoint file %s\n", path);
         r = EncFile_Open(&file, path, flags | FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, key);
      } else {
         Log("DUMPER: Creating checkpoint file %s\n", path);
         r = EncFile_Open(&file, path, flags, FILEIO_OPEN_CREATE_EMPTY, key);
      }
      // The mask belongs to the whole process, so it is put back on both branches before the
      // result is looked at.
      umask(old);
   } else {
      r = EncFile_Open(&file, path, flags, FILEIO_OPEN, key);
   }
   if (r != FILEIO_SUCCESS) {
      // Dumper_BeginSave and Dumper_BeginRestoreEx see only NULL on failure, so the cause is
      // passed on in errno. Results other than these two leave errno as it was.
      errno = r == FILEIO_FILE_NOT_FOUND ? ENOENT : r == FILEIO_NO_PERMISSION ? EACCES : errno;
      return NULL;
   }
   d->plainWritable = key == NULL && (access & DUMPER_ACCESS_WRITE) != 0;
   Dumper_SetFileFunctions(d, DumperFileClose, DumperFileRead, DumperFileWrite,
                           DumperFileSeek, DumperFileSetSize, DumperFileErrorString);
   return file;
}

/* ---------------------------------------------------------------------------------- */
/* Creation and accessors */

Dumper *Dumper_Create(void)
{
   // The zeroed memory is a valid idle state: no file, an empty list, BLOCK_NONE and no error.
   Dumper *d = static_cast<Dumper *>(calloc(1, sizeof(Dumper)));
   VERIFY(d != NULL);
   d->open = Dumper_DefaultFileOpen;
   return d;
}

static void DumperFreeList(Dumper *d)
{
   ItemHeader *h = d->listHead;
   if (h != NULL) {
      // Cuts the circle at the tail so that the walk ends at NULL instead of coming back to freed
      // nodes.
      h->prev->next = NULL;
      while (h != NULL) {
         ItemHeader *next = h->next;
         free(h);
         h = next;
      }
   }
   d->listHead = NULL;
   d->cursor = NULL;
}

// Releases the zlib state of a block left open. blockState tells whether it is a deflate or an
// inflate stream, so call this before resetting blockState.
static void DumperEndBlockStreams(Dumper *d)
{
   if (d->blockBuffer != NULL) {
      if (d->blockState == BLOCK_WRITE) {
         deflateEnd(&d->zs);
      } else {
         inflateEnd(&d->zs);
      }
      free(d->blockBuffer);
      d->blockBuffer = NULL;
   }
}

// Accepts NULL. A save still open is closed without its final header, so the file keeps the
// incomplete mark written by Dumper_BeginSave. The close callback needs the dumper, hence the
// structure is freed last.
void Dumper_Free(Dumper *d)
{
   if (d == NULL) {
      return;
   }
   DumperEndBlockStreams(d);
   DumperFreeList(d);
   if (d->file != NULL && d->close != NULL) {
      d->close(d);
   }
   free(d);
}

DumperOpenFunc Dumper_SetFileOpen(Dumper *d, DumperOpenFunc open)
{
   DumperOpenFunc old = d->open;
   d->open = open;
   return old;
}

// DumperRead and DumperWrite call read and write without a NULL check, so both must be set before
// the first transfer. The seek, setSize and errorString callbacks are tested before use and may be
// NULL.
void Dumper_SetFileFunctions(Dumper *d, DumperCloseFunc close, DumperReadFunc read,
                             DumperWriteFunc write, DumperSeekFunc seek,
                             DumperSetSizeFunc setSize, DumperErrorStringFunc errorString)
{
   d->close = close;
   d->read = read;
   d->write = write;
   d->seek = seek;
   d->setSize = setSize;
   d->errorString = errorString;
}

void *Dumper_GetFile(Dumper *d) { return d->file; }
void Dumper_SetOpenFlag(Dumper *d, Bool flag) { d->openFlag = flag; }
Bool Dumper_GetOpenFlag(Dumper *d) { return d->openFlag; }
Bool Dumper_IsPlainWritable(Dumper *d) { return d->plainWritable; }
Bool Dumper_HasError(Dumper *d) { return d->hasError; }
int Dumper_GetFileError(Dumper *d) { return d->fileError; }
uint64 Dumper_GetPosition(Dumper *d) { return d->position; }

// Makes the failure sticky: later reads and writes skip the file, and Dumper_EndSave or
// Dumper_EndRestore returns FALSE.
void Dumper_SetFileError(Dumper *d, int fileError)
{
   d->fileError = fileError;
   d->hasError = TRUE;
}

const char *Dumper_GetFileErrorString(Dumper *d)
{
   if (!d->hasError || d->errorString == NULL) {
      return NULL;
   }
   return d->errorString(d);
}

// Moves the dumper's position and the file's together. The callback returns nothing, so a seek
// doesn't set the error flag here. Seeking past the end is normal while saving, for the table's
// room and for alignment gaps.
void Dumper_Seek(Dumper *d, uint64 position)
{
   d->position = position;
   if (d->file != NULL && d->seek != NULL) {
      d->seek(d, position);
   }
}

Bool Dumper_SetFileSize(Dumper *d, uint64 size)
{
   if (d->file == NULL || d->setSize == NULL) {
      return FALSE;
   }
   return d->setSize(d, size);
}

Bool Dumper_DeleteCheckpointFile(const char *path)
{
   if (!File_Exists(path)) {
      return FALSE;
   }
   if (File_Unlink(path) != 0) {
      Log("%s: %s\n", "DUMPER: failed to delete checkpoint file", Err_ErrString());
      return FALSE;
   }
   Log("DUMPER: Deleted checkpoint file %s\n", path);
   return TRUE;
}

/* ---------------------------------------------------------------------------------- */
/* I/O */

static const uint64 LIMIT_32 = 0xffffffffULL;

/*
 * A 32-bit file keeps offsets and sizes in 32 bits: a save that would pass 4 GiB fails
 * here rather than write truncated values.
 */
static bool DumperCheckLimit(Dumper *d, uint64 end)
{
   // The second test catches a sum that wrapped around 64 bits. For example, position 0xfffffff0
   // plus 0x20 gives 0x100000010, which is above the limit and fails, while the same write in a
   // wide file passes.
   if (d->saving && !d->wide && (end > LIMIT_32 || end < d->position)) {
      if (!d->hasError) {
         Log("DUMPER: 32-bit checkpoint would pass 4 GiB (offset %llu)\n",
             (unsigned long long)end);
      }
      d->fileError = FILEIO_WRITE_ERROR_FBIG;
      d->hasError = TRUE;
      return false;
   }
   return true;
}

// Has no result: a caller learns of a failure from hasError. The position advances on each path,
// including the refused one.
static void DumperWrite(Dumper *d, const void *buf, size_t length)
{
   if (!DumperCheckLimit(d, d->position + length)) {
      d->position += length;
      return;
   }
   if (!d->hasError) {
      ssize_t n = d->write(d, buf, length);
      if (n < 0 || (size_t)n != length) {
         d->hasError = TRUE;
      }
   }
   d->position += length;
}

// On false the buffer may be unfilled or partly filled and must not be used, though the position
// has moved by the full length.
static bool DumperRead(Dumper *d, void *buf, size_t length)
{
   bool ok = false;
   if (!d->hasError) {
      ssize_t n = d->read(d, buf, length);
      if (n < 0 || (size_t)n != length) {
         d->hasError = TRUE;
      } else {
         ok = true;
      }
   }
   d->position += length;
   return ok;
}

static void DumperWriteU16(Dumper *d, uint16 v)
{
   uint8 b[2] = {(uint8)v, (uint8)(v >> 8)};
   DumperWrite(d, b, 2);
}

static void DumperWriteU32(Dumper *d, uint32 v)
{
   uint8 b[4];
   for (int i = 0; i < 4; i++) {
      b[i] = (uint8)(v >> (8 * i));
   }
   DumperWrite(d, b, 4);
}

static void DumperWriteU64(Dumper *d, uint64 v)
{
   uint8 b[8];
   for (int i = 0; i < 8; i++) {
      b[i] = (uint8)(v >> (8 * i));
   }
   DumperWrite(d, b, 8);
}

// Builds the value from the last byte down, so the bytes 44 03 give 0x0344. n must not exceed 8.
static uint64 LoadLE(const uint8 *b, int n)
{
   uint64 v = 0;
   for (int i = n - 1; i >= 0; i--) {
      v = (v << 8) | b[i];
   }
   return v;
}

static void StoreLE(uint8 *b, uint64 v, int n)
{
   for (int i = 0; i < n; i++) {
      b[i] = (uint8)(v >> (8 * i));
   }
}

// n is at most 8, the size of the local buffer. *v is left alone on failure.
static bool DumperReadLE(Dumper *d, uint64 *v, int n)
{
   uint8 b[8];
   if (!DumperRead(d, b, n)) {
      return false;
   }
   *v = LoadLE(b, n);
   return true;
}

// Requires 1 to DUMPER_NAME_LEN - 1 characters. A non-empty name keeps the item tag non-zero, and
// a zero tag is what ends a group.
static bool ValidName(const char *name)
{
   if (name == NULL) {
      return false;
   }
   size_t len = strnlen(name, DUMPER_NAME_LEN);
   return len >= 1 && len < DUMPER_NAME_LEN;
}

// Accepts zero or a run of low one bits, the form needed to round up with a mask. 0xfff & 0x1000
// is 0 and passes; 5 & 6 is 4 and fails. Zero means no alignment.
static bool ValidMask(uint32 mask)
{
   return (mask & (mask + 1)) == 0;
}

/* ---------------------------------------------------------------------------------- */
/* Saving */

static void DumperWriteHeader(Dumper *d)
{
   uint8 h[12];
   StoreLE(h, d->magic, 4);
   StoreLE(h + 4, d->version, 4);
   StoreLE(h + 8, d->numGroups, 4);
   DumperWrite(d, h, sizeof h);
}

// Opens the file and leaves the position at the first group. numGroups must be the number of
// groups that will really be written, and the same number has to go to Dumper_EndSave, because the
// table's room is fixed here. Returns FALSE if a file is already open.
Bool Dumper_BeginSave(Dumper *d, uint32 numGroups, const char *path, Bool force64,
                      int compressionLevel, struct CryptoKey *key)
{
   if (d->file != NULL || numGroups > DUMPER_MAX_GROUPS) {
      if (numGroups > DUMPER_MAX_GROUPS) {
         Log("DUMPER: Too many groups\n");
      }
      return FALSE;
   }
   d->file = d->open(d, path, TRUE, DUMPER_ACCESS_WRITE, key);
   if (d->file == NULL) {
      Log("%s: %s\n", "DUMPER: failed to open checkpoint file", Err_ErrString());
      return FALSE;
   }
   d->level = compressionLevel;
   d->terminatorWritten = FALSE;
   d->hasError = FALSE;
   d->fileError = 0;
   d->saving = TRUE;
   d->blockState = BLOCK_NONE;
   d->magic = DUMPER_MAGIC_INCOMPLETE;
   // Compression forces the wide layout, since only its block header has separate fields for the
   // stored and the inflated size.
   d->wide = force64 || compressionLevel > 0;
   d->version = d->wide ? DUMPER_VERSION_WIDE : DUMPER_VERSION_32;
   d->numGroups = 0;
   memset(d->groups, 0, sizeof d->groups);

   /*
    * Over an existing checkpoint the old header and table would describe the groups this
    * save overwrites: mark the file incomplete before any group data are written, so an
    * interrupted or failed save leaves a file that does not restore.
    */
   Dumper_Seek(d, 0);
   DumperWriteHeader(d);

   uint32 entry = d->wide ? 80 : 72;
   // Leaves room for the 12-byte header and the table, which is filled in at the end. Three groups
   // put the first group at 12 + 3 * 80 = 252 in a wide file and at 12 + 3 * 72 = 228 in a 32-bit
   // one.
   Dumper_Seek(d, 12 + (uint64)numGroups * entry);
   return !d->hasError;
}

// Fills the next free table slot but doesn't count it; Dumper_EndGroup does. A group that is begun
// and never ended leaves the count short, which Dumper_EndSave detects.
Bool Dumper_BeginGroup(Dumper *d, const char *name)
{
   if (d->file == NULL || !d->saving) {
      return FALSE;
   }
   if (d->numGroups >= DUMPER_MAX_GROUPS) {
      Log("DUMPER: Too many groups\n");
      return FALSE;
   }
   if (!ValidName(name)) {
      Log("DUMPER: invalid group name\n");
      return FALSE;
   }
   GroupEntry *g = &d->groups[d->numGroups];
   memset(g->name, 0, sizeof g->name);
   memcpy(g->name, name, strlen(name));
   g->offset = d->position;
   g->size = 0;
   return TRUE;
}

Bool Dumper_EndGroup(Dumper *d)
{
   if (d->file == NULL) {
      return FALSE;
   }
   if (d->numGroups >= DUMPER_MAX_GROUPS) {
      return FALSE;
   }
   GroupEntry *g = &d->groups[d->numGroups];
   // The zero tag marks the end of the items. It is written before the size is taken, so an empty
   // group has size 2.
   DumperWriteU16(d, 0);
   g->size = d->position - g->offset;
   d->numGroups++;
   return TRUE;
}

// Packs name length, index count and size code into one tag. Name "cpu" with index1 0, no index2
// and a 4-byte value gives 0x300 | 0x40 | 4 = 0x344, followed by 3 name bytes and 4 index bytes.
// An index of -1 means none and isn't stored. Only the count of indices is kept, and the reader
// fills index1 first, so index2 is to be used only along with index1.
static void DumperWriteItemHeader(Dumper *d, const char *name, int32 i1, int32 i2,
                                  unsigned sizeCode)
{
   size_t len = strlen(name);
   unsigned nIdx = (i1 != -1) + (i2 != -1);
   uint16 tag = (uint16)(((len & 0xff) << 8) | (nIdx << 6) | (sizeCode & 0x3f));
   DumperWriteU16(d, tag);
   DumperWrite(d, name, len);
   if (i1 != -1) {
      DumperWriteU32(d, (uint32)i1);
   }
   if (i2 != -1) {
      DumperWriteU32(d, (uint32)i2);
   }
}

// The size goes into the tag as the size code, so it must be 1 to 8; larger data need a block
// item. TRUE means the arguments were accepted, while a write failure shows in Dumper_HasError.
Bool Dumper_WriteItem(Dumper *d, const char *name, int32 index1, int32 index2,
                      const void *value, uint32 size)
{
   if (d->file == NULL || !ValidName(name) || size < 1 || size > 8) {
      Log("DUMPER: cannot write item %s of %u bytes\n", name ? name : "(null)", size);
      return FALSE;
   }
   DumperWriteItemHeader(d, name, index1, index2, size);
   DumperWrite(d, value, size);
   return TRUE;
}

/* Writes the header of a block item and moves to its (aligned) data start. */
static void DumperWriteBlockHeader(Dumper *d, const char *name, int32 i1, int32 i2,
                                   unsigned sizeCode, uint64 size, uint32 mask)
{
   DumperWriteItemHeader(d, name, i1, i2, sizeCode);
   if (d->wide) {
      // Both size fields get the full size for now. For a compressed block, Dumper_EndBlockItem
      // comes back to this offset and replaces the first with the stored length.
      d->sizeFieldPos = d->position;
      DumperWriteU64(d, size);
      DumperWriteU64(d, size);
      // The padding is counted from behind its own two-byte field. With mask 0xfff and the
      // position at 0x1234, p is 0x1236, start is 0x2000 and the count written is 0xdca.
      uint64 p = d->position + 2;
      uint64 start = (p + mask) & ~(uint64)mask;
      DumperWriteU16(d, (uint16)(start - p));
      d->dataStart = start;
   } else {
      DumperWriteU32(d, (uint32)size);
      // This layout stores the absolute data offset instead of a padding count. The 4 accounts for
      // the offset field itself.
      uint64 start = (d->position + 4 + mask) & ~(uint64)mask;
      // Checked before the cast below, so that a start beyond 32 bits sets the error instead of
      // being cut off in the file.
      DumperCheckLimit(d, start);
      DumperWriteU32(d, (uint32)start);
      d->dataStart = start;
   }
   // Alignment gaps are skipped by seeking and not filled.
   if (d->dataStart != d->position) {
      Dumper_Seek(d, d->dataStart);
   }
}

// Checks shared by the two ways to start a block item. Blocks don't nest, so one that is still
// open makes this fail.
static bool BlockArgsOk(Dumper *d, const char *name, uint64 size, uint32 mask)
{
   if (d->file == NULL || !d->saving || d->blockState != BLOCK_NONE || !ValidName(name) ||
       !ValidMask(mask)) {
      Log("DUMPER: cannot begin block item %s\n", name ? name : "(null)");
      return false;
   }
   /* The padding count of the 64-bit form is 16 bits wide. */
   if (d->wide && mask > 0xffff) {
      Log("DUMPER: alignment mask 0x%x too large for block item %s\n", mask, name);
      return false;
   }
   if (!d->wide && size > LIMIT_32) {
      // Called for its effect: the size alone passes the limit, so this sets the sticky error and
      // the whole save fails, not just this item.
      DumperCheckLimit(d, d->position + size);
      return false;
   }
   return true;
}

// Starts a block of exactly size bytes, to be supplied through Dumper_WriteBlockData and closed by
// Dumper_EndBlockItem. The compression stream is prepared before the header because the header's
// size code depends on whether that worked.
Bool Dumper_BeginBlockItem(Dumper *d, const char *name, int32 index1, int32 index2,
                           uint64 size, uint32 alignMask)
{
   if (!BlockArgsOk(d, name, size, alignMask)) {
      return FALSE;
   }
   bool deflated = false;
   // Small blocks and level 0 or below are stored as they are. If deflateInit fails, the block is
   // stored uncompressed too, and the save goes on.
   if (d->wide && d->level > 0 && size > DUMPER_DEFLATE_MIN) {
      memset(&d->zs, 0, sizeof d->zs);
      int zr = deflateInit(&d->zs, d->level);
      if (zr != Z_OK) {
         Log("DUMPER: deflateInit %d\n", zr);
      } else {
         deflated = true;
         d->blockBuffer = static_cast<uint8 *>(malloc(DUMPER_BLOCK_BUFFER));
         VERIFY(d->blockBuffer != NULL);
         d->zs.next_out = d->blockBuffer;
         d->zs.avail_out = DUMPER_BLOCK_BUFFER;
      }
   }
   DumperWriteBlockHeader(d, name, index1, index2,
                          deflated ? DUMPER_SIZE_DEFLATED : DUMPER_SIZE_STORED, size,
                          alignMask);
   // The stream is torn down here because blockState isn't BLOCK_WRITE yet: DumperEndBlockStreams
   // would take it for an inflate stream.
   if (d->hasError) {
      if (deflated) {
         deflateEnd(&d->zs);
         free(d->blockBuffer);
         d->blockBuffer = NULL;
      }
      return FALSE;
   }
   d->blockState = BLOCK_WRITE;
   d->blockRemaining = size;
   return TRUE;
}

// Writes out what deflate has produced and gives it the whole buffer again. An empty buffer writes
// nothing.
static void DumperFlushDeflate(Dumper *d)
{
   size_t have = DUMPER_BLOCK_BUFFER - d->zs.avail_out;
   if (have > 0) {
      DumperWrite(d, d->blockBuffer, have);
   }
   d->zs.next_out = d->blockBuffer;
   d->zs.avail_out = DUMPER_BLOCK_BUFFER;
}

// May be called repeatedly; the pieces must add up to the size given at the start. Returns length
// once the data were accepted, even if the file write behind it failed, so check Dumper_HasError
// or the result of Dumper_EndSave.
size_t Dumper_WriteBlockData(Dumper *d, const void *buf, size_t length)
{
   if (d->blockState != BLOCK_WRITE) {
      return 0;
   }
   if (length > d->blockRemaining) {
      /* More than the header announced would move every later item. */
      Log("DUMPER: block data of %zu bytes past the item's end (%llu left)\n", length,
          (unsigned long long)d->blockRemaining);
      Dumper_SetFileError(d, FILEIO_ERROR);
      return 0;
   }
   if (d->blockBuffer == NULL) {
      DumperWrite(d, buf, length);
   } else {
      const uint8 *p = static_cast<const uint8 *>(buf);
      size_t left = length;
      while (left > 0) {
         // zlib counts input in a uInt, so larger buffers are fed in pieces of at most 1 GiB. A
         // 2.5 GiB buffer takes three rounds.
         uInt chunk = left > 0x40000000 ? 0x40000000 : (uInt)left;
         d->zs.next_in = const_cast<Bytef *>(p);
         d->zs.avail_in = chunk;
         while (d->zs.avail_in > 0) {
            int zr = deflate(&d->zs, Z_NO_FLUSH);
            if (zr != Z_OK) {
               Log("DUMPER: Cannot compress data block: %d\n", zr);
               Dumper_SetFileError(d, FILEIO_ERROR);
               return 0;
            }
            // Emptying a full buffer at once means the next deflate call, here or in
            // Dumper_EndBlockItem, has room for output. Without room it would return Z_BUF_ERROR,
            // which is treated as a failure.
            if (d->zs.avail_out == 0) {
               DumperFlushDeflate(d);
            }
         }
         p += chunk;
         left -= chunk;
      }
   }
   d->blockRemaining -= length;
   return length;
}

// Closes the block and returns TRUE only if the full announced size was supplied. File errors
// aren't part of this result; they stay in the sticky flag.
Bool Dumper_EndBlockItem(Dumper *d)
{
   if (d->blockState != BLOCK_WRITE) {
      return FALSE;
   }
   d->blockState = BLOCK_NONE;
   if (d->blockBuffer != NULL) {
      for (;;) {
         // Z_OK means that more output is waiting than fitted, so the buffer is flushed and
         // deflate called again until it reports Z_STREAM_END.
         int zr = deflate(&d->zs, Z_FINISH);
         if (zr != Z_OK && zr != Z_STREAM_END) {
            Log("DUMPER: Deflate unexpected err = %d (avail_out %u)\n", zr, d->zs.avail_out);
            Dumper_SetFileError(d, FILEIO_ERROR);
            break;
         }
         DumperFlushDeflate(d);
         if (zr == Z_STREAM_END) {
            break;
         }
      }
      free(d->blockBuffer);
      d->blockBuffer = NULL;
      uint64 stored = d->position - d->dataStart;
      if ((uint64)d->zs.total_out != stored) {
         Warning("DUMPER: Zlib thinks the block was %lu bytes long, while we think it is "
                 "%llu bytes long.", (unsigned long)d->zs.total_out,
                 (unsigned long long)stored);
      }
      uint64 end = d->position;
      // Patches the stored length into the header and returns to the end of the data. A block of
      // 1048576 bytes that deflates to 300000 ends up with 300000 in the first field and 1048576
      // in the second. The reader needs the first to find the next item.
      Dumper_Seek(d, d->sizeFieldPos);
      DumperWriteU64(d, stored);
      Dumper_Seek(d, end);
      deflateEnd(&d->zs);
   } else if (d->blockRemaining != 0) {
      /* Keep the layout: the next item goes where the announced data end. */
      Dumper_Seek(d, d->position + d->blockRemaining);
   }
   return d->blockRemaining == 0;
}

// Writes the header of an uncompressed block and steps over its data without writing them. On
// success the position is at the end of the data, so Dumper_GetPosition minus size is where they
// start. No block is left open, so there is no matching end call.
Bool Dumper_ReserveBlockItem(Dumper *d, const char *name, int32 index1, int32 index2,
                             uint32 size, uint32 alignMask)
{
   if (d->blockState == BLOCK_WRITE && d->blockBuffer != NULL) {
      return FALSE;
   }
   if (!BlockArgsOk(d, name, size, alignMask)) {
      return FALSE;
   }
   DumperWriteBlockHeader(d, name, index1, index2, DUMPER_SIZE_STORED, size, alignMask);
   uint64 end = d->position + size;
   if (!DumperCheckLimit(d, end)) {
      // The position still moves as if the space had been reserved, in keeping with the other
      // failing paths.
      d->position = end;
      return FALSE;
   }
   Dumper_Seek(d, end);
   return !d->hasError;
}

// Ends the last group list with a zero tag, then writes the real header and the group table, and
// closes the file. On a count mismatch or an earlier error the header isn't rewritten, so the file
// stays marked incomplete. The file is closed in either case, and FALSE is returned for a failed
// save.
Bool Dumper_EndSave(Dumper *d, uint32 numGroups)
{
   d->magic = d->wide ? DUMPER_MAGIC_WIDE : DUMPER_MAGIC_32;
   if (d->file == NULL) {
      return FALSE;
   }
   bool mismatch = false;
   if (!d->terminatorWritten) {
      // Equal counts also ensure that the table written below fills the room reserved by
      // Dumper_BeginSave and doesn't reach into the first group.
      if (d->numGroups != numGroups) {
         Log("DUMPER: Ending save. #groups expected %u, got %u.  This means a group failed "
             "and could be an instance of bug 49917.\n", numGroups, d->numGroups);
         mismatch = true;
      } else {
         DumperWriteU16(d, 0);
         d->terminatorWritten = TRUE;
      }
   }
   if (!mismatch && !d->hasError) {
      Dumper_Seek(d, 0);
      DumperWriteHeader(d);
      if (d->wide) {
         // Record layout: the name, the offset at byte 64 and the size at byte 72. The 32-bit
         // record below has its size at byte 68. Dumper_BeginRestoreEx must agree with both.
         uint8 rec[80];
         for (uint32 i = 0; i < d->numGroups; i++) {
            memcpy(rec, d->groups[i].name, DUMPER_NAME_LEN);
            StoreLE(rec + 64, d->groups[i].offset, 8);
            StoreLE(rec + 72, d->groups[i].size, 8);
            DumperWrite(d, rec, sizeof rec);
         }
      } else {
         uint8 rec[72];
         for (uint32 i = 0; i < d->numGroups; i++) {
            memcpy(rec, d->groups[i].name, DUMPER_NAME_LEN);
            StoreLE(rec + 64, d->groups[i].offset, 4);
            StoreLE(rec + 68, d->groups[i].size, 4);
            DumperWrite(d, rec, sizeof rec);
         }
      }
   }
   Bool closed = d->close(d);
   d->file = NULL;
   d->saving = FALSE;
   /* Without its header the file cannot be restored: a mismatch is a failed save. */
   return closed && !d->hasError && !mismatch;
}

/* ---------------------------------------------------------------------------------- */
/* Restoring */

static void DumperRestoreFail(Dumper *d)
{
   if (d->file != NULL && !d->close(d)) {
      Log("%s: %s\n", "DUMPER: Dumper_BeginRestore close failure", Err_ErrString());
   }
   d->file = NULL;
}

DumperError Dumper_BeginRestore(Dumper *d, const char *path, Bool writable,
                                struct CryptoKey *key)
{
   return Dumper_BeginRestoreEx(d, path, writable, FALSE, key);
}

// Opens a checkpoint and loads its header and group table; items are read later, group by group.
// With acceptIncomplete set, a file whose save never finished is taken as well. On failure after
// the open, the file is closed again.
DumperError Dumper_BeginRestoreEx(Dumper *d, const char *path, Bool writable,
                                  Bool acceptIncomplete, struct CryptoKey *key)
{
   if (d->file != NULL) {
      return DUMPER_ERROR_CANT_OPEN;
   }
   DumperFreeList(d);
   d->currentGroup = NULL;
   d->blockState = BLOCK_NONE;
   d->hasError = FALSE;
   d->fileError = 0;
   d->saving = FALSE;
   d->file = d->open(d, path, FALSE,
                     writable ? DUMPER_ACCESS_READ | DUMPER_ACCESS_WRITE : DUMPER_ACCESS_READ,
                     key);
   if (d->file == NULL) {
      Log("%s: %s\n", "DUMPER: failed to open checkpoint file", Err_ErrString());
      return DUMPER_ERROR_CANT_OPEN;
   }
   Dumper_Seek(d, 0);
   uint8 h[12];
   // A file shorter than the 12-byte header ends here, and so is reported as bad magic and not as
   // an I/O error.
   if (!DumperRead(d, h, sizeof h)) {
      DumperRestoreFail(d);
      return DUMPER_ERROR_BAD_MAGIC;
   }
   d->magic = (uint32)LoadLE(h, 4);
   d->version = (uint32)LoadLE(h + 4, 4);
   d->numGroups = (uint32)LoadLE(h + 8, 4);
   if (d->magic != DUMPER_MAGIC_WIDE && d->magic != DUMPER_MAGIC_32 &&
       !(acceptIncomplete && d->magic == DUMPER_MAGIC_INCOMPLETE)) {
      DumperRestoreFail(d);
      return DUMPER_ERROR_BAD_MAGIC;
   }
   Log("DUMPER: restoring checkpoint version %d\n", (int)d->version);
   if (d->version > DUMPER_VERSION_WIDE) {
      DumperRestoreFail(d);
      return DUMPER_ERROR_NEWER_VERSION;
   }
   // An incomplete file is read as wide whatever it was begun as. Dumper_BeginSave gives it a
   // group count of 0, so there are no table records whose size could matter.
   d->wide = d->magic != DUMPER_MAGIC_32;
   // The count comes from the file and is used to index the fixed groups array, so it is bounded
   // before the table is read.
   if (d->numGroups > DUMPER_MAX_GROUPS) {
      Log("DUMPER: checkpoint names %u groups, more than %d\n", d->numGroups,
          DUMPER_MAX_GROUPS);
      d->numGroups = 0;
      DumperRestoreFail(d);
      return DUMPER_ERROR_IO_ERROR;
   }
   memset(d->groups, 0, sizeof d->groups);
   bool ok = true;
   if (d->wide) {
      // The extra byte keeps the request non-zero for a file without groups, since malloc(0) may
      // return NULL and would trip the check below.
      uint8 *buf = static_cast<uint8 *>(malloc(d->numGroups * 80 + 1));
      VERIFY(buf != NULL);
      ok = DumperRead(d, buf, d->numGroups * 80);
      for (uint32 i = 0; ok && i < d->numGroups; i++) {
         memcpy(d->groups[i].name, buf + i * 80, DUMPER_NAME_LEN);
         d->groups[i].offset = LoadLE(buf + i * 80 + 64, 8);
         d->groups[i].size = LoadLE(buf + i * 80 + 72, 8);
      }
      free(buf);
   } else {
      for (uint32 i = 0; i < d->numGroups; i++) {
         uint8 rec[72];
         if (!DumperRead(d, rec, sizeof rec)) {
            ok = false;
            break;
         }
         memcpy(d->groups[i].name, rec, DUMPER_NAME_LEN);
         d->groups[i].offset = LoadLE(rec + 64, 4);
         d->groups[i].size = LoadLE(rec + 68, 4);
      }
   }
   if (!ok) {
      Log("DUMPER: failure reading checkpoint group descriptors\n");
      d->numGroups = 0;
      DumperRestoreFail(d);
      return DUMPER_ERROR_IO_ERROR;
   }
   return DUMPER_ERROR_SUCCESS;
}

static bool GroupNameIs(const GroupEntry *g, const char *name)
{
   size_t len = strnlen(g->name, DUMPER_NAME_LEN);
   return strlen(name) == len && memcmp(g->name, name, len) == 0;
}

uint32 Dumper_GetGroupCount(Dumper *d)
{
   return d->file != NULL ? d->numGroups : 0;
}

// Copies at most DUMPER_NAME_LEN - 1 characters and adds the NUL, so the result is terminated even
// if the field in the file isn't. Returns NULL for an index out of range or when no file is open.
const char *Dumper_GetGroupName(Dumper *d, uint32 i, char name[DUMPER_NAME_LEN])
{
   if (d->file == NULL || i >= d->numGroups) {
      return NULL;
   }
   size_t len = strnlen(d->groups[i].name, DUMPER_NAME_LEN - 1);
   memcpy(name, d->groups[i].name, len);
   name[len] = '\0';
   return name;
}

// Makes the named group current and seeks to its first item. Headers left from the previous group
// are dropped. If a name occurs twice in the table, the first entry is used.
Bool Dumper_BeginRestoreGroup(Dumper *d, const char *name)
{
   if (d->file == NULL || name == NULL) {
      return FALSE;
   }
   DumperFreeList(d);
   for (uint32 i = 0; i < d->numGroups; i++) {
      if (GroupNameIs(&d->groups[i], name)) {
         d->currentGroup = &d->groups[i];
         Dumper_Seek(d, d->currentGroup->offset);
         return TRUE;
      }
   }
   Log("DUMPER: group %s not found\n", name);
   return FALSE;
}

// Exclusive end offset. The values come from the file, so a sum that wraps is replaced by the
// largest offset: offset 16 with size 0xffffffffffffffff would otherwise end at 15.
static uint64 GroupEnd(const GroupEntry *g)
{
   uint64 end = g->offset + g->size;
   return end < g->offset ? ~(uint64)0 : end;
}

/* Reads the next item header of the current group; false when there is none. */
static bool DumperReadHeader(Dumper *d, ItemHeader *h)
{
   if (d->currentGroup == NULL || d->position >= GroupEnd(d->currentGroup) || d->hasError) {
      return false;
   }
   uint64 v;
   if (!DumperReadLE(d, &v, 2)) {
      Log("DUMPER: Unexpected read errors dumping an item\n");
      return false;
   }
   // The group's closing tag. It counts towards the group's size, so the position is now at the
   // group's end and further calls stop at the first test.
   if (v == 0) {
      return false;
   }
   memset(h, 0, sizeof *h);
   h->tag = (uint16)v;
   unsigned nameLen = h->tag >> 8;
   unsigned nIdx = (h->tag >> 6) & 3;
   unsigned code = h->SizeCode();
   // The name length is checked before that many bytes are read into the fixed name field.
   // Refusing code 0 also guarantees a value size of at least 1, which the shifts in
   // DumperCopyItemValue rely on.
   if (nameLen < 1 || nameLen >= DUMPER_NAME_LEN || nIdx > 2 || code == 0 ||
       (code > 8 && code < DUMPER_SIZE_DEFLATED)) {
      Log("DUMPER: Corrupted checkpoint file\n");
      return false;
   }
   bool ok = DumperRead(d, h->name, nameLen);
   h->name[nameLen] = '\0';
   // Stays -1 for an index the item doesn't have, the same value callers pass to ask for no index.
   h->index1 = h->index2 = -1;
   if (ok && nIdx >= 1) {
      ok = DumperReadLE(d, &v, 4);
      h->index1 = (int32)(uint32)v;
   }
   if (ok && nIdx == 2) {
      ok = DumperReadLE(d, &v, 4);
      h->index2 = (int32)(uint32)v;
   }
   if (ok && h->IsBlock()) {
      if (d->wide) {
         uint64 pad = 0;
         ok = DumperReadLE(d, &h->storedSize, 8) && DumperReadLE(d, &h->size, 8) &&
              DumperReadLE(d, &pad, 2);
         // The padding count is relative to the end of its own field, which is where the position
         // now stands.
         h->dataOffset = d->position + pad;
      } else {
         ok = DumperReadLE(d, &h->size, 4) && DumperReadLE(d, &h->dataOffset, 4);
         // The 32-bit layout has one size field, so the stored length is the data length.
         h->storedSize = h->size;
      }
      /*
       * The data must lie ahead of the header: a 32-bit data offset pointing back, or a
       * size running past the end of the address space, would make the forward scan read
       * the same headers again and again.
       */
      if (ok && (h->dataOffset < d->position ||
                 h->dataOffset + h->storedSize < h->dataOffset)) {
         Log("DUMPER: Corrupted checkpoint file\n");
         return false;
      }
   } else if (ok) {
      ok = DumperRead(d, h->value, code);
   }
   if (!ok) {
      Log("DUMPER: Unexpected read errors dumping an item\n");
      return false;
   }
   return true;
}

static bool HeaderMatches(const ItemHeader *h, const char *name, int32 i1, int32 i2)
{
   return h->index1 == i1 && h->index2 == i2 && strcmp(h->name, name) == 0;
}

// Adds at the tail, which keeps the list in file order. The list takes ownership of the header.
static void ListAppend(Dumper *d, ItemHeader *h)
{
   if (d->listHead == NULL) {
      h->prev = h->next = h;
      d->listHead = h;
      d->cursor = h;
   } else {
      ItemHeader *tail = d->listHead->prev;
      h->prev = tail;
      h->next = d->listHead;
      tail->next = h;
      d->listHead->prev = h;
      if (d->cursor == NULL) {
         d->cursor = h;
      }
   }
}

// Takes the header out without freeing it; the caller owns it from then on.
static void ListUnlink(Dumper *d, ItemHeader *h)
{
   if (h->next == h) {
      d->listHead = NULL;
      d->cursor = NULL;
      return;
   }
   h->prev->next = h->next;
   h->next->prev = h->prev;
   if (d->listHead == h) {
      d->listHead = h->next;
   }
   // Leaves the cursor on the follower, so items asked for in file order are found at the first
   // comparison.
   d->cursor = h->next;
}

static ItemHeader *NewHeader()
{
   ItemHeader *h = static_cast<ItemHeader *>(malloc(sizeof(ItemHeader)));
   if (h == NULL) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   return h;
}

/* Skips a block item's data after its header was read forward. */
static void DumperSkipForward(Dumper *d, const ItemHeader *h)
{
   if (h->IsBlock()) {
      Dumper_Seek(d, h->dataOffset + h->storedSize);
   }
}

/*
 * Finds an item header: the read-ahead list from its cursor once round, then forward
 * through the group, keeping every other header read in the list. take: unlink a header
 * found in the list. keepFound: a header found forward goes to the list as well.
 */
static ItemHeader *DumperFind(Dumper *d, const char *name, int32 i1, int32 i2, bool take,
                              bool keepFound, bool *fromList)
{
   if (d->cursor != NULL) {
      ItemHeader *h = d->cursor;
      do {
         if (HeaderMatches(h, name, i1, i2)) {
            *fromList = true;
            if (take) {
               ListUnlink(d, h);
            }
            return h;
         }
         h = h->next;
      } while (h != d->cursor);
   }
   *fromList = false;
   for (;;) {
      ItemHeader *h = NewHeader();
      if (!DumperReadHeader(d, h)) {
         free(h);
         return NULL;
      }
      if (HeaderMatches(h, name, i1, i2)) {
         if (keepFound) {
            ListAppend(d, h);
            DumperSkipForward(d, h);
         }
         return h;
      }
      ListAppend(d, h);
      DumperSkipForward(d, h);
   }
}

/* Converts a stored inline value to the size asked for, when it fits. */
static bool DumperCopyItemValue(const ItemHeader *h, void *buf, uint32 n)
{
   uint64 s = h->IsBlock() ? h->size : h->SizeCode();
   // Equal sizes are copied bit for bit, so negative values are fine here. The sign checks below
   // apply only when the size changes.
   if (s == n && !h->IsBlock()) {
      memcpy(buf, h->value, n);
      return true;
   }
   if (h->IsBlock() || s > 8 || n > 8 || n == 0) {
      Warning("Dumper_ReadItem(\"%s\", %d, %d) size mismatch: expecting %u, got %llu.\n",
              h->name, h->index1, h->index2, n, (unsigned long long)s);
      return false;
   }
   uint64 v = LoadLE(h->value, (int)s);
   // A set top bit could mean a negative or a large unsigned number, and the file doesn't say
   // which. A 2-byte 0xffff asked for as 4 bytes could be -1 or 65535, so it is refused.
   if ((v >> (8 * s - 1)) != 0) {
      Warning("Dumper_ReadItem(\"%s\", %d, %d) size mismatch on signed value: expecting %u, "
              "got %llu, value 0x%llx\n", h->name, h->index1, h->index2, n,
              (unsigned long long)s, (unsigned long long)v);
      return false;
   }
   // Matters when narrowing: the value must fit as a non-negative signed number of n bytes. An
   // 8-byte 0x7f can be read as 1 byte, while 0x80 is refused.
   if ((v >> (8 * n - 1)) != 0) {
      Warning("Dumper_ReadItem(\"%s\", %d, %d) size mismatch on too big value: expecting "
              "%u, got %llu, value 0x%llx\n", h->name, h->index1, h->index2, n,
              (unsigned long long)s, (unsigned long long)v);
      return false;
   }
   StoreLE(static_cast<uint8 *>(buf), v, (int)n);
   Log("Dumper_ReadItem(\"%s\", %d, %d) size mismatch: expecting %u, got %llu, upgraded.\n",
       h->name, h->index1, h->index2, n, (unsigned long long)s);
   return true;
}

// Reads an inline item and consumes it: the header is freed whether or not the value fitted, so a
// stored item can be asked for once. buf is written only on success. Items may be asked for in any
// order within the group.
Bool Dumper_ReadItem(Dumper *d, const char *name, int32 index1, int32 index2, void *buf,
                     uint32 size)
{
   if (d->file == NULL || name == NULL || d->blockState != BLOCK_NONE) {
      return FALSE;
   }
   bool fromList;
   ItemHeader *h = DumperFind(d, name, index1, index2, true, false, &fromList);
   if (h == NULL) {
      // Misses with an index above 2 aren't logged, so a loop that probes rising indices until one
      // is missing stays quiet past that point.
      if (index1 <= 2 && index2 <= 2) {
         Log("DUMPER: Item %s [%d, %d] not found\n", name, index1, index2);
      }
      return FALSE;
   }
   if (!fromList) {
      DumperSkipForward(d, h);
   }
   bool ok = DumperCopyItemValue(h, buf, size);
   free(h);
   return ok;
}

// Leaves a found header in the list, so the item can still be read afterwards. The search can move
// the file position forward past other items, whose headers are kept as well.
Bool Dumper_ItemExists(Dumper *d, const char *name, int32 index1, int32 index2)
{
   if (d->file == NULL || name == NULL || d->blockState != BLOCK_NONE) {
      return FALSE;
   }
   bool fromList;
   return DumperFind(d, name, index1, index2, false, true, &fromList) != NULL;
}

// Reads the rest of the group's headers into the list and then calls func for each header in it.
// Items already consumed don't appear, and those listed remain readable. func must not read items
// from the same dumper, as that would free headers during the walk.
void Dumper_ListItems(Dumper *d, DumperItemFunc func, void *data)
{
   if (d->file == NULL || d->blockState != BLOCK_NONE) {
      return;
   }
   for (;;) {
      ItemHeader *h = NewHeader();
      if (!DumperReadHeader(d, h)) {
         free(h);
         break;
      }
      ListAppend(d, h);
      DumperSkipForward(d, h);
   }
   ItemHeader *h = d->listHead;
   if (h != NULL) {
      do {
         func(data, h->name, h->index1, h->index2, h->IsBlock(),
              h->IsBlock() ? h->size : h->SizeCode());
         h = h->next;
      } while (h != d->listHead);
   }
}

// Opens a block for reading and seeks to its data. On entry *size is the expected size or
// DUMPER_ANY_SIZE. A successful call must be paired with Dumper_EndRestoreBlockItem, since other
// items can't be read while a block is open.
Bool Dumper_BeginRestoreBlockItem(Dumper *d, const char *name, int32 index1, int32 index2,
                                  uint64 *size)
{
   if (d->file == NULL || name == NULL || size == NULL || d->blockState != BLOCK_NONE) {
      return FALSE;
   }
   bool fromList;
   uint64 here = d->position;
   ItemHeader *h = DumperFind(d, name, index1, index2, true, false, &fromList);
   if (h == NULL || !h->IsBlock()) {
      Log("DUMPER: BlockItem %s [%d, %d] not found\n", name, index1, index2);
      if (h != NULL && !fromList) {
         DumperSkipForward(d, h);
      }
      free(h);
      return FALSE;
   }
   if (fromList) {
      d->blockState = BLOCK_READ_AHEAD;
      d->returnPos = here;
   } else {
      d->blockState = BLOCK_READ_FORWARD;
   }
   d->blockEnd = h->dataOffset + h->storedSize;
   Dumper_Seek(d, h->dataOffset);
   d->blockRemaining = h->size;
   // On return *size is the smaller of the two. A request for 4096 with 1000 stored gives 1000; a
   // request for 1000 with 4096 stored stays 1000, and the rest is passed over when the block is
   // ended.
   if (*size != h->size) {
      if (*size != DUMPER_ANY_SIZE) {
         Log("DUMPER: requested %llu bytes, found %llu bytes\n", (unsigned long long)*size,
             (unsigned long long)h->size);
         *size = *size < h->size ? *size : h->size;
      } else {
         *size = h->size;
      }
   }
   bool deflated = h->SizeCode() == DUMPER_SIZE_DEFLATED;
   d->compressedRemaining = h->storedSize;
   free(h);
   if (deflated) {
      memset(&d->zs, 0, sizeof d->zs);
      int zr = inflateInit(&d->zs);
      if (zr != Z_OK) {
         Log("DUMPER: inflateInit failed: %d.\n", zr);
         Dumper_SetFileError(d, FILEIO_ERROR);
         // Puts the scan back where ending the block would have left it, because the block isn't
         // opened after all.
         Dumper_Seek(d, d->blockState == BLOCK_READ_AHEAD ? d->returnPos : d->blockEnd);
         d->blockState = BLOCK_NONE;
         return FALSE;
      }
      d->blockBuffer = static_cast<uint8 *>(malloc(DUMPER_BLOCK_BUFFER));
      VERIFY(d->blockBuffer != NULL);
   }
   return TRUE;
}

// Returns length or 0, not a partial count. A request past the end of the block is refused without
// setting the sticky error, while failed reads and bad compressed data do set it.
size_t Dumper_ReadBlockData(Dumper *d, void *buf, size_t length)
{
   if (d->blockState != BLOCK_READ_FORWARD && d->blockState != BLOCK_READ_AHEAD) {
      return 0;
   }
   if (length > d->blockRemaining) {
      Log("DUMPER: read of %zu bytes past the block's end (%llu left)\n", length,
          (unsigned long long)d->blockRemaining);
      return 0;
   }
   if (d->blockBuffer == NULL) {
      d->blockRemaining -= length;
      return DumperRead(d, buf, length) ? length : 0;
   }
   d->blockRemaining -= length;
   if (d->hasError) {
      return 0;
   }
   uint8 *out = static_cast<uint8 *>(buf);
   size_t left = length;
   while (left > 0) {
      // Input is refilled only when used up. What inflate leaves in the buffer serves the next
      // call, so the reader may take the block in pieces of any size.
      if (d->zs.avail_in == 0) {
         uint64 chunk = d->compressedRemaining < DUMPER_BLOCK_BUFFER ?
                           d->compressedRemaining : DUMPER_BLOCK_BUFFER;
         if (chunk == 0) {
            /* Every stored byte was consumed and the stream still owes output. */
            Log("DUMPER INFLATE: stream ended %zu bytes short.\n", left);
            Dumper_SetFileError(d, FILEIO_ERROR);
            return 0;
         }
         d->compressedRemaining -= chunk;
         if (!DumperRead(d, d->blockBuffer, (size_t)chunk)) {
            Log("DUMPER INFLATE: Wanted to read %u, but got partial.\n", (unsigned)chunk);
            return 0;
         }
         d->zs.next_in = d->blockBuffer;
         d->zs.avail_in = (uInt)chunk;
      }
      // Output is also counted in a uInt, so a large request is produced in pieces of at most 1
      // GiB.
      uInt part = left > 0x40000000 ? 0x40000000 : (uInt)left;
      d->zs.next_out = out;
      d->zs.avail_out = part;
      int zr = inflate(&d->zs, Z_SYNC_FLUSH);
      size_t produced = part - d->zs.avail_out;
      out += produced;
      left -= produced;
      if (zr == Z_STREAM_END) {
         if (left > 0) {
            Log("DUMPER INFLATE: stream ended %zu bytes short.\n", left);
            Dumper_SetFileError(d, FILEIO_ERROR);
            return 0;
         }
         break;
      }
      if (zr != Z_OK) {
         Log("DUMPER INFLATE: err %d.\n", zr);
         Dumper_SetFileError(d, FILEIO_ERROR);
         return 0;
      }
   }
   return length;
}

// Overwrites data of the block that is open for reading, at the same position that
// Dumper_ReadBlockData uses, so reads, writes and skips follow one another. The file must have
// been opened writable. As with other writes, a file error shows in the sticky flag and not in the
// returned count.
size_t Dumper_WriteBlockDataInPlace(Dumper *d, const void *buf, size_t length)
{
   if ((d->blockState != BLOCK_READ_FORWARD && d->blockState != BLOCK_READ_AHEAD) ||
       d->blockBuffer != NULL) {
      Log("DUMPER: in-place write refused (no stored block item being read)\n");
      return 0;
   }
   if (length > d->blockRemaining) {
      Log("DUMPER: in-place write of %zu bytes past the block's end\n", length);
      return 0;
   }
   DumperWrite(d, buf, length);
   d->blockRemaining -= length;
   return length;
}

// Works for uncompressed blocks only, since a position in the inflated data doesn't correspond to
// a file offset.
Bool Dumper_SkipBlockData(Dumper *d, uint64 count)
{
   if ((d->blockState != BLOCK_READ_FORWARD && d->blockState != BLOCK_READ_AHEAD) ||
       d->blockBuffer != NULL || count > d->blockRemaining) {
      return FALSE;
   }
   Dumper_Seek(d, d->position + count);
   d->blockRemaining -= count;
   return TRUE;
}

// May be called before all data were read. Seeking to returnPos or blockEnd puts the position at
// an item header again, which the next search depends on.
Bool Dumper_EndRestoreBlockItem(Dumper *d)
{
   if (d->blockState != BLOCK_READ_FORWARD && d->blockState != BLOCK_READ_AHEAD) {
      return FALSE;
   }
   if (d->blockBuffer != NULL) {
      int zr = inflateEnd(&d->zs);
      if (zr != Z_OK) {
         Log("DUMPER: inflateEnd returned %d\n", zr);
      }
      free(d->blockBuffer);
      d->blockBuffer = NULL;
   }
   if (d->blockState == BLOCK_READ_AHEAD) {
      Dumper_Seek(d, d->returnPos);
   } else if (d->position != d->blockEnd) {
      /* Continue just past the stored data, however much of them was consumed. */
      Dumper_Seek(d, d->blockEnd);
   }
   d->blockState = BLOCK_NONE;
   return TRUE;
}

// Logs the items nobody asked for: first those not yet scanned, then those in the list. An open
// block is ended first, because the position must be at a header for the scan.
void Dumper_EndRestoreGroup(Dumper *d, const char *groupName)
{
   if (d->file == NULL) {
      return;
   }
   if (d->blockState == BLOCK_READ_FORWARD || d->blockState == BLOCK_READ_AHEAD) {
      Dumper_EndRestoreBlockItem(d);
   }
   const char *g = groupName != NULL ? groupName : "";
   // A single header on the stack is enough, as these items are only logged and not kept.
   ItemHeader h;
   while (DumperReadHeader(d, &h)) {
      Log("DUMPER: item %s [%d,%d] in group %s not used\n", h.name, h.index1, h.index2, g);
      DumperSkipForward(d, &h);
   }
   ItemHeader *p = d->listHead;
   if (p != NULL) {
      do {
         Log("DUMPER: item %s [%d,%d] in group %s not used\n", p->name, p->index1,
             p->index2, g);
         p = p->next;
      } while (p != d->listHead);
   }
   DumperFreeList(d);
   d->currentGroup = NULL;
}

// With invalidate set, the header is rewritten with a magic that Dumper_BeginRestoreEx doesn't
// accept, which needs a file opened writable. If an error is already pending, that write is
// skipped and FALSE is returned.
Bool Dumper_EndRestore(Dumper *d, Bool invalidate)
{
   if (d->file == NULL) {
      return FALSE;
   }
   // Comes before blockState is reset, as the state decides which kind of stream is ended.
   DumperEndBlockStreams(d);
   d->blockState = BLOCK_NONE;
   DumperFreeList(d);
   d->currentGroup = NULL;
   if (invalidate) {
      d->magic = DUMPER_MAGIC_INVALID;
      Log("DUMPER: Dumper_EndRestore: update hdr magic\n");
      Dumper_Seek(d, 0);
      DumperWriteHeader(d);
   }
   Bool closed = d->close(d);
   d->file = NULL;
   return closed && !d->hasError;
}
