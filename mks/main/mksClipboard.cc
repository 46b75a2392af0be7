/*
 * The host clipboard exchange: the receive state machine and the host-text filter.
 */
#include "mksClipboard.h"

#include <string.h>

#include "mks.h"

namespace {

MKSClipboardSendFn gSend = nullptr;
MKSClipboardRecv gRecv;

constexpr uint64 kRequestQuietUS = 1000000;

Bool
StartsWith(const char *text, uint32 length, const char *prefix)
{
   size_t n = strlen(prefix);
   return length >= n && memcmp(text, prefix, n) == 0;
}

void
Forward(uint32 length)
{
   gRecv.buffer[length] = '\0';
   MKSX_SendHostText(gRecv.buffer, length);
}

}  // namespace

void
MKSClipboard_SetSendHook(MKSClipboardSendFn fn)
{
   gSend = fn;
}

Bool
MKSClipboard_IsFileList(const char *text, uint32 length)
{
   if (StartsWith(text, length, "file:/")) {
      return TRUE;
   }
   uint32 pos;
   if (StartsWith(text, length, "copy\n")) {
      pos = 5;
   } else if (StartsWith(text, length, "cut\n")) {
      pos = 4;
   } else {
      return FALSE;
   }
   while (pos < length && (text[pos] == '\n' || text[pos] == '\r' || text[pos] == ' ')) {
      pos++;
   }
   return StartsWith(text + pos, length - pos, "file:/");
}

void
MKSX_SendHostText(const char *text, uint32 length)
{
   if (MKSClipboard_IsFileList(text, length)) {
      return;
   }
   if (gSend != nullptr) {
      gSend(text, length);
   }
}

MKSClipboardRecv *
MKSClipboard_Recv(void)
{
   return &gRecv;
}

Bool
MKSClipboard_BeginRequest(uint64 nowUS)
{
   if (gRecv.pending && nowUS - gRecv.lastData < kRequestQuietUS) {
      return FALSE;
   }
   gRecv.received = 0;
   gRecv.buffer[0] = '\0';
   gRecv.incremental = FALSE;
   gRecv.done = FALSE;
   return TRUE;
}

void
MKSClipboard_OnPropertyData(Bool isIncr, const char *data, size_t length, uint64 nowUS)
{
   gRecv.lastData = nowUS;
   if (isIncr) {
      gRecv.received = 0;
      gRecv.incremental = TRUE;
      return;
   }
   // The text ends at its first NUL byte.
   size_t n = data == nullptr ? 0 : strnlen(data, length);
   Bool hasText = n > 1 || (n == 1 && data[0] != '\n' && data[0] != '\r');
   if (hasText) {
      if (!gRecv.incremental) {
         size_t take = n < MKS_CLIPBOARD_MAX_TEXT ? n : MKS_CLIPBOARD_MAX_TEXT;
         memcpy(gRecv.buffer, data, take);
         Forward((uint32)take);
         gRecv.done = TRUE;
         gRecv.pending = FALSE;
      } else if (!gRecv.done) {
         size_t room = (size_t)(MKS_CLIPBOARD_MAX_TEXT + 1) - (size_t)gRecv.received;
         if (n <= room) {
            memcpy(gRecv.buffer + gRecv.received, data, n);
            gRecv.received += (int)n;   // at most one byte over the text cap
         } else {
            memcpy(gRecv.buffer + gRecv.received, data, room);
            gRecv.received = MKS_CLIPBOARD_MAX_TEXT;
            Forward(MKS_CLIPBOARD_MAX_TEXT);
            gRecv.done = TRUE;   // pending stays until the closing empty chunk
         }
      }
      return;
   }
   if (gRecv.done) {
      gRecv.pending = FALSE;
      return;
   }
   if (gRecv.received > MKS_CLIPBOARD_MAX_TEXT) {
      gRecv.received = MKS_CLIPBOARD_MAX_TEXT;
   }
   Forward((uint32)gRecv.received);
   gRecv.done = TRUE;
   gRecv.pending = FALSE;
}
