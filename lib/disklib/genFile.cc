/*
 * Generation files: per-chunk generation numbers of a generation-tracked link.
 */
#define ZV_SOURCE_FILE "lib/disklib/genFile"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

#include "diskLibInt.h"
#include "genFile.h"

namespace {

DiskLibError
GenError()
{
   return DiskLib_MakeError(DISKLIBERR_GENFILE, 0);
}

DiskLibError
Pread(FileIODescriptor *fd, void *buf, size_t len, uint64 off)
{
   FileIOResult r = FileIO_Pread(fd, buf, len, off);
   return r == FILEIO_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS : DiskLibErrorFromFileIO(r);
}

DiskLibError
Pwrite(FileIODescriptor *fd, const void *buf, size_t len, uint64 off)
{
   FileIOResult r = FileIO_Pwrite(fd, buf, len, off);
   return r == FILEIO_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS : DiskLibErrorFromFileIO(r);
}

uint32
TableOffset(uint32 p)
{
   return GENFILE_TABLE_OFFSET + p * GENFILE_TABLE_ENTRIES * 2;
}

DiskLibError
ReadHeader(FileIODescriptor *fd, GenFileHeader *h)
{
   uint8 head[GENFILE_DIR_OFFSET];
   DiskLibError err = Pread(fd, head, sizeof head, 0);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   h->version = DiskLibGetLE32(head);
   if (h->version != GENFILE_VERSION) {
      return GenError();
   }
   h->counter1 = DiskLibGetLE32(head + 4);
   h->counter2 = DiskLibGetLE32(head + 8);
   h->chunkSize = (uint64)DiskLibGetLE32(head + 12) | (uint64)DiskLibGetLE32(head + 16) << 32;
   h->chunkSizeLo = DiskLibGetLE32(head + 12);
   std::vector<uint8> dir(GENFILE_TABLES * 4);
   err = Pread(fd, dir.data(), dir.size(), GENFILE_DIR_OFFSET);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   for (uint32 p = 0; p < GENFILE_TABLES; p++) {
      h->dir[p] = DiskLibGetLE32(&dir[p * 4]);
   }
   return DISKLIBERR_SUCCESS;
}

void
ListAppend(std::vector<DiskLinkGenChunk> &v, uint32 chunk, uint16 gen)
{
   DiskLinkGenChunk c;
   c.chunk = chunk;
   c.generation = gen;
   v.push_back(c);
}

DiskLinkGenChunkList *
MakeList(const std::vector<DiskLinkGenChunk> &v)
{
   DiskLinkGenChunkList *l =
      static_cast<DiskLinkGenChunkList *>(Util_SafeCalloc(1, sizeof *l));
   l->count = (uint32)v.size();
   l->chunks = static_cast<DiskLinkGenChunk *>(
      Util_SafeMalloc((v.empty() ? 1 : v.size()) * sizeof(DiskLinkGenChunk)));
   if (!v.empty()) {
      memcpy(l->chunks, v.data(), v.size() * sizeof(DiskLinkGenChunk));
   }
   return l;
}

} // namespace

extern "C" {

DiskLibError
GenFile_Create(const char *path)
{
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   FileIOResult r = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                FILEIO_OPEN_CREATE_SAFE);
   if (r != FILEIO_SUCCESS) {
      return r == FILEIO_OPEN_ERROR_EXIST ? GenError() : DiskLibErrorFromFileIO(r);
   }
   uint8 version[4], chunk[8] = {0};
   DiskLibPutLE32(version, GENFILE_VERSION);
   DiskLibPutLE32(chunk, GENFILE_CHUNK_SECTORS);
   DiskLibError err = Pwrite(&fd, version, 4, 0);
   if (DiskLib_IsSuccess(err)) {
      err = Pwrite(&fd, chunk, 8, 12);
   }
   if (DiskLib_IsSuccess(err) && !FileIO_Truncate(&fd, GENFILE_SIZE)) {
      err = GenError();
   }
   FileIO_Close(&fd);
   return err;
}

DiskLibError
GenFile_Open(const char *path, GenFile **out)
{
   *out = NULL;
   GenFile *gf = static_cast<GenFile *>(Util_SafeCalloc(1, sizeof *gf));
   FileIO_ResetDescriptor(&gf->fd);
   FileIOResult r = FileIO_Open(&gf->fd, path,
                                FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      free(gf);
      return DiskLibErrorFromFileIO(r);
   }
   DiskLibError err = ReadHeader(&gf->fd, &gf->header);
   std::vector<uint8> raw;
   if (DiskLib_IsSuccess(err)) {
      raw.resize(GENFILE_MAX_CHUNKS * 2);
      err = Pread(&gf->fd, raw.data(), raw.size(), GENFILE_TABLE_OFFSET);
   }
   if (DiskLib_IsFailure(err)) {
      FileIO_Close(&gf->fd);
      free(gf);
      return err;
   }
   gf->tables = static_cast<uint16 *>(Util_SafeMalloc(GENFILE_MAX_CHUNKS * sizeof(uint16)));
   for (uint32 i = 0; i < GENFILE_MAX_CHUNKS; i++) {
      gf->tables[i] = (uint16)(raw[2 * i] | raw[2 * i + 1] << 8);
   }
   *out = gf;
   return DISKLIBERR_SUCCESS;
}

void
GenFile_Close(GenFile *gf)
{
   if (gf == NULL) {
      return;
   }
   FileIO_Close(&gf->fd);
   free(gf->tables);
   free(gf);
}

DiskLibError
GenFile_SetCounters(GenFile *gf, uint32 first, uint32 second)
{
   uint8 b[4];
   DiskLibPutLE32(b, first);
   DiskLibError err = Pwrite(&gf->fd, b, 4, 4);
   if (DiskLib_IsSuccess(err)) {
      gf->header.counter1 = first;
      DiskLibPutLE32(b, second);
      err = Pwrite(&gf->fd, b, 4, 8);
      if (DiskLib_IsSuccess(err)) {
         gf->header.counter2 = second;
      }
   }
   return err;
}

DiskLibError
GenFile_Access(GenFile *gf, Bool read, DiskLinkGenChunkList *list)
{
   /* A chunk past the format's range would land outside the file: refuse the request. */
   for (uint32 i = 0; i < list->count; i++) {
      if (list->chunks[i].chunk >= GENFILE_MAX_CHUNKS) {
         Log("DISKLIB-GENFILE :chunk %u is beyond the generation file's range.\n",
             list->chunks[i].chunk);
         return GenError();
      }
   }
   if (read) {
      for (uint32 i = 0; i < list->count; i++) {
         uint32 c = list->chunks[i].chunk;
         list->chunks[i].generation =
            gf->header.dir[c / GENFILE_TABLE_ENTRIES] != 0 ? gf->tables[c] : 0;
      }
      return DISKLIBERR_SUCCESS;
   }
   std::vector<bool> touched(GENFILE_TABLES);
   bool dirGrew = false;
   for (uint32 i = 0; i < list->count; i++) {
      uint32 c = list->chunks[i].chunk;
      uint32 p = c / GENFILE_TABLE_ENTRIES;
      gf->tables[c] = list->chunks[i].generation;
      touched[p] = true;
      if (gf->header.dir[p] == 0) {
         gf->header.dir[p] = TableOffset(p);
         dirGrew = true;
      }
   }
   DiskLibError first = DISKLIBERR_SUCCESS;
   if (dirGrew) {
      std::vector<uint8> dir(GENFILE_TABLES * 4);
      for (uint32 p = 0; p < GENFILE_TABLES; p++) {
         DiskLibPutLE32(&dir[p * 4], gf->header.dir[p]);
      }
      first = Pwrite(&gf->fd, dir.data(), dir.size(), GENFILE_DIR_OFFSET);
   }
   uint8 table[GENFILE_TABLE_ENTRIES * 2];
   for (uint32 p = 0; p < GENFILE_TABLES; p++) {
      if (!touched[p]) {
         continue;
      }
      const uint16 *t = gf->tables + p * GENFILE_TABLE_ENTRIES;
      for (uint32 i = 0; i < GENFILE_TABLE_ENTRIES; i++) {
         table[2 * i] = (uint8)t[i];
         table[2 * i + 1] = (uint8)(t[i] >> 8);
      }
      DiskLibError err = Pwrite(&gf->fd, table, sizeof table, TableOffset(p));
      if (DiskLib_IsSuccess(first)) {
         first = err;
      }
   }
   return first;
}

DiskLibError
GenFile_ReadAll(FileIODescriptor *fd, GenFileHeader *header, DiskLinkGenChunkList **out)
{
   *out = NULL;
   DiskLibError err = ReadHeader(fd, header);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   std::vector<DiskLinkGenChunk> v;
   uint8 table[GENFILE_TABLE_ENTRIES * 2];
   for (uint32 p = 0; p < GENFILE_TABLES; p++) {
      if (header->dir[p] == 0) {
         continue;
      }
      err = Pread(fd, table, sizeof table, header->dir[p]);
      if (DiskLib_IsFailure(err)) {
         break;
      }
      for (uint32 i = 0; i < GENFILE_TABLE_ENTRIES; i++) {
         uint16 n = (uint16)(table[2 * i] | table[2 * i + 1] << 8);
         if (n != 0) {
            ListAppend(v, p * GENFILE_TABLE_ENTRIES + i, n);
         }
      }
   }
   *out = MakeList(v);
   return err;
}

DiskLibError
GenFile_CompareWithParent(GenFile *child, GenFile *parent, Bool *collect, uint64 *chunkSize,
                          DiskLinkGenChunkList **out)
{
   bool collecting = *collect != FALSE;
   if (out != NULL) {
      *out = NULL;
   }
   if (collecting) {
      *chunkSize = child->header.chunkSize;
   }
   std::vector<DiskLinkGenChunk> stale;
   for (uint32 p = 0; p < GENFILE_TABLES; p++) {
      bool childHas = child->header.dir[p] != 0;
      if (parent->header.dir[p] == 0) {
         if (childHas) {
            /*
             * A child can never be ahead of its parent: the files are damaged. Report it
             * rather than stop the process, and change nothing.
             */
            Log("DISKLIB-GENFILE :Child genlink has newer sector chunks than                "
                "parent genlink.\n");
            return GenError();
         }
         continue;
      }
      if (!childHas) {
         continue;
      }
      const uint16 *h = child->tables + p * GENFILE_TABLE_ENTRIES;
      const uint16 *l = parent->tables + p * GENFILE_TABLE_ENTRIES;
      for (uint32 i = 0; i < GENFILE_TABLE_ENTRIES; i++) {
         if (l[i] < h[i]) {
            Log("DISKLIB-GENFILE :Child genlink has newer sector chunks than        \t        "
                "parent genlink.\n");
            return GenError();
         }
         if (h[i] != 0 && h[i] < l[i]) {
            if (!collecting) {
               *collect = TRUE;
               return DISKLIBERR_SUCCESS;
            }
            ListAppend(stale, p * GENFILE_TABLE_ENTRIES + i, 0);
         }
      }
   }
   if (collecting && out != NULL) {
      *out = MakeList(stale);
   }
   return DISKLIBERR_SUCCESS;
}

void
GenFile_Sync(GenFile *gf)
{
}

/* ---- the link layer's names ---- */

void
GenFile_GetIds(const GenFile *gf, uint32 *ownId, uint32 *parentId)
{
   *ownId = gf->header.counter1;
   *parentId = gf->header.counter2;
}

DiskLibError
GenFile_SetIds(GenFile *gf, uint32 ownId, uint32 parentId)
{
   return GenFile_SetCounters(gf, ownId, parentId);
}

DiskLibError
GenFile_RecordChunks(GenFile *gf, uint32 mode, DiskLinkGenChunkList *l)
{
   return GenFile_Access(gf, mode == 1, l);
}

DiskLibError
GenFile_GetChunks(GenFile *gf, DiskLinkGenChunkList **out)
{
   GenFileHeader h;
   return GenFile_ReadAll(&gf->fd, &h, out);
}

void
GenFile_FreeChunks(DiskLinkGenChunkList *list)
{
   if (list != NULL) {
      free(list->chunks);
      free(list);
   }
}

DiskLibError
GenFile_Compare(GenFile *child, GenFile *parent, Bool *sync, uint64 *chunkSize,
                DiskLinkGenChunkList **out)
{
   Bool wasCollecting = *sync;
   DiskLibError err = GenFile_CompareWithParent(child, parent, sync, chunkSize, out);
   if (DiskLib_IsSuccess(err) && !wasCollecting && *sync) {
      /*
       * Detection found a stale chunk: hand back the chunk size and an empty list too, so
       * that the caller, which acts only on a list, refuses the child.
       */
      *chunkSize = child->header.chunkSize;
      *out = MakeList({});
   }
   return err;
}

void
GenFile_Flush(GenFile *gf)
{
   GenFile_Sync(gf);
}

} // extern "C"
