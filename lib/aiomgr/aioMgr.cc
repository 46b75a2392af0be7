/*
 * The manager registry, handle dispatch and result codes of the I/O managers.
 */
#define ZV_SOURCE_FILE "lib/aiomgr/aioMgr"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "aioMgr.h"
#include "cryptoError.h"
#include "err.h"
#include "fileIO.h"
#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

AIOMgrMgr aioMgrMgr;

extern "C" const AIOMgrInterface aioMgrSimpleInterface;
extern "C" const AIOMgrInterface aioMgrUnbufInterface;

const AIOMgrInterface *gAIOMgrs[] = {
   &aioMgrSimpleInterface,
   &aioMgrUnbufInterface,
   NULL,
};

Bool
AIOMgr_Init(void)
{
   aioMgrMgr.head = NULL;
   for (int i = 0; i < 2 && gAIOMgrs[i] != NULL; i++) {
      AIOMgr_Register(gAIOMgrs[i]);
   }
   return TRUE;
}

void
AIOMgr_Exit(void)
{
   while (aioMgrMgr.head != NULL) {
      AIOMgrRegistration *reg = aioMgrMgr.head;
      reg->ops->exit(reg);
      aioMgrMgr.head = reg->next;
      free(reg);
   }
}

Bool
AIOMgr_Register(const AIOMgrInterface *ops)
{
   size_t mgrSize = 0, handleSize = 0;

   ops->sizes(&mgrSize, &handleSize);
   AIOMgrRegistration *reg = (AIOMgrRegistration *)calloc(1, sizeof *reg + mgrSize);
   ASSERT_MEM_ALLOC(reg);
   reg->data = reg + 1;
   reg->ops = ops;
   reg->handleDataSize = handleSize;
   reg->enabled = TRUE;
   if (!ops->init(reg)) {
      free(reg);
      return FALSE;
   }
   reg->next = aioMgrMgr.head;
   aioMgrMgr.head = reg;
   return TRUE;
}

void
AIOMgr_Unregister(const AIOMgrInterface *ops)
{
   for (AIOMgrRegistration **p = &aioMgrMgr.head; *p != NULL; p = &(*p)->next) {
      if ((*p)->ops == ops) {
         AIOMgrRegistration *reg = *p;
         *p = reg->next;
         reg->ops->exit(reg);
         free(reg);
         return;
      }
   }
   NOT_IMPLEMENTED();
}

AIOMgrRegistration *
AIOMgr_SetEnabled(Bool enabled, const AIOMgrInterface *ops)
{
   for (AIOMgrRegistration *reg = aioMgrMgr.head; reg != NULL; reg = reg->next) {
      if (reg->ops == ops) {
         reg->enabled = enabled;
         return reg;
      }
   }
   return NULL;
}

void
AIOMgr_PollManagers(void)
{
   for (AIOMgrRegistration *reg = aioMgrMgr.head; reg != NULL; reg = reg->next) {
      if (reg->ops->poll != NULL) {
         reg->ops->poll(reg);
      }
   }
}

AIOMgrError
AIOMgr_Open(AIOHandle **out, const char *path, uint32 access, int action, const char *name)
{
   VERIFY(path != NULL);
   if (name == NULL) {
      name = "Simple";
   }
   for (AIOMgrRegistration *reg = aioMgrMgr.head; reg != NULL; reg = reg->next) {
      if (!reg->enabled || strcasecmp(reg->ops->name, name) != 0) {
         continue;
      }
      AIOHandle *h = (AIOHandle *)calloc(1, sizeof *h + reg->handleDataSize);
      ASSERT_MEM_ALLOC(h);
      h->data = h + 1;
      h->ops = reg->ops;
      AIOMgrError err = reg->ops->open(reg, h, path, access, action);
      if (AIOMGR_ERROR_CLASS(err) != AIOMGR_ERROR_SUCCESS) {
         free(h);
         return err;
      }
      *out = h;
      return err;
   }
   Log("AIOMGR: Failed to open \"%s\": aiomgr \"%s\" not found.\n", path, name);
   return AIOMGR_ERROR_INVAL;
}

void
AIOMgr_Close(AIOHandle *h)
{
   if (h == NULL) {
      return;
   }
   (void)h->ops->close(h);
   free(h);
}

AIOMgrError
AIOMgr_Queue(AIOHandle *h, struct iovec *entries, uint32 numEntries, Bool write,
             uint64 offset, uint64 length, void *compArg, AIOMgrCompletionFn fn,
             void *compData)
{
   return h->ops->queue(h, entries, numEntries, write, offset, length, compArg, fn, compData);
}

AIOMgrError
AIOMgr_Ioctl(AIOHandle *h, unsigned long request, void *argument, void *compArg,
             AIOMgrCompletionFn fn, void *compData)
{
   return h->ops->ioctl(h, request, argument, compArg, fn, compData);
}

AIOMgrError
AIOMgr_IoctlSync(AIOHandle *h, unsigned long request, void *argument)
{
   return AIOMgr_Ioctl(h, request, argument, NULL, NULL, NULL);
}

Bool
AIOMgr_Wait(AIOHandle *h, int a, int b)
{
   return h->ops->wait(h, a, b);
}

AIOMgrError
AIOMgr_GetSize(AIOHandle *h, uint64 *size)
{
   return h->ops->getSize(h, size);
}

AIOMgrError
AIOMgr_SetSize(AIOHandle *h, uint64 size)
{
   return h->ops->setSize(h, size);
}

AIOMgrError
AIOMgr_Sync(AIOHandle *h)
{
   VERIFY(h != NULL);
   return h->ops->sync(h);
}

Bool
AIOMgr_IsAsync(AIOHandle *h)
{
   VERIFY(h != NULL);
   return h->ops->isAsync(h);
}

void
AIOMgr_SetIOMode(AIOHandle *h, Bool raise)
{
   h->ops->ioMode(h, raise);
}

Bool
AIOMgr_SupportsFileSize(AIOHandle *h, uint64 size)
{
   return h->ops->supportsFileSize(h, size);
}

AIOMgrError
AIOMgr_ErrorFromFileIO(uint32 result)
{
   if (result == FILEIO_SUCCESS) {
      return AIOMGR_ERROR_SUCCESS;
   }
   if (result == FILEIO_ERROR) {
      return errno == 0 ? AIOMGR_ERROR_SUCCESS : ((uint32)errno << 8) | AIOMGR_ERROR_ERRNO;
   }
   if (result == FILEIO_READ_ERROR_EOF) {
      return AIOMGR_ERROR_EOF;
   }
   return (result << 4) | AIOMGR_ERROR_FILEIO;
}

AIOMgrError
AIOMgr_MakeError(uint32 errClass, uint32 detail)
{
   if (detail == 0 && (errClass == AIOMGR_ERROR_ERRNO || errClass == AIOMGR_ERROR_CRYPTO ||
                       errClass == AIOMGR_ERROR_HTTP)) {
      return AIOMGR_ERROR_SUCCESS;
   }
   if (errClass == AIOMGR_ERROR_FILEIO) {
      return AIOMgr_ErrorFromFileIO(detail);
   }
   if (errClass == AIOMGR_ERROR_ERRNO) {
      // The errno sits in bits 8 to 23, where AIOMGR_ERRNO and the message lookup read it.
      return errClass | ((detail & 0xFFFF) << 8);
   }
   return errClass | (detail << 4);
}

const char *
AIOMgr_Err2MsgString(AIOMgrError err)
{
   switch (AIOMGR_ERROR_CLASS(err)) {
   case AIOMGR_ERROR_SUCCESS:
      return "@&!*@*@(msg.aiomgr.success)The command completed successfully";
   case AIOMGR_ERROR_ASYNC:
      return "@&!*@*@(msg.aiomgr.async)Command completes asynchronously";
   case AIOMGR_ERROR_ERRNO:
      return Err_Errno2String((int)AIOMGR_ERRNO(err));
   case AIOMGR_ERROR_FILEIO:
      return FileIO_MsgError((err >> 4) & 0xF);
   case AIOMGR_ERROR_CRYPTO:
      return Crypto_Err2String((CryptoError)((err >> 4) & 0xF));
   case AIOMGR_ERROR_INVAL:
      return "@&!*@*@(msg.aiomgr.invalid)Invalid IO manager type";
   case AIOMGR_ERROR_SECTORCHECK:
      return "@&!*@*@(msg.aiomgr.sectorcheck)Disk sector size check failed";
   case AIOMGR_ERROR_EOF:
      return "@&!*@*@(msg.aiomgr.endoffile)Read beyond the end of file";
   case AIOMGR_ERROR_CORRUPT:
      return "@&!*@*@(msg.aiomgr.corrupt)Data corruption detected";
   case AIOMGR_ERROR_RDONLY:
      return "@&!*@*@(msg.aiomgr.rdonly)Cannot write read-only file";
   case AIOMGR_ERROR_RIVUR:
      return "@&!*@*@(msg.aiomgr.rivur)Failed to open file using rivur";
   case AIOMGR_ERROR_HTTP:
      /* No HTTP manager is registered in this system, so no such code is ever made. */
      return "@&!*@*@(msg.aiomgr.http)HTTP error";
   default:
      return "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error";
   }
}

const char *
AIOMgr_Err2String(AIOMgrError err)
{
   const char *text = AIOMgr_Err2MsgString(err);
   if (strncmp(text, "@&!*@*@", 7) == 0) {
      const char *close = strchr(text + 7, ')');
      if (close != NULL) {
         return close + 1;
      }
   }
   return text;
}
