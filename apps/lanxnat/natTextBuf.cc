/*
 * The growable text buffer of the control port's replies and the FTP rewriter. A failed
 * growth empties the buffer and sets its error flag, so the caller answers with an error
 * line instead of sending half a table.
 */
#include <stdlib.h>
#include <string.h>

#include "natd.h"

namespace {

bool
Reserve(NatTextBuf *b, size_t need)
{
   if (need <= b->cap) {
      return true;
   }
   /* Doubling keeps a table dump of thousands of lines linear. */
   size_t ncap = b->cap < 256 ? 256 : b->cap;
   while (ncap < need) {
      if (ncap > SIZE_MAX / 2) {
         ncap = need;
         break;
      }
      ncap *= 2;
   }
   char *n = static_cast<char *>(realloc(b->data, ncap));
   if (n == nullptr) {
      NatTextBuf_Clear(b);
      b->error = true;
      return false;
   }
   b->data = n;
   b->cap = ncap;
   return true;
}

} // namespace

void
NatTextBuf_Init(NatTextBuf *b)
{
   b->data = nullptr;
   b->len = b->cap = 0;
   b->error = false;
}

void
NatTextBuf_Append(NatTextBuf *b, const void *p, size_t n)
{
   NatTextBuf_Insert(b, b->len, p, n);
}

void
NatTextBuf_AppendStr(NatTextBuf *b, const char *s)
{
   NatTextBuf_Append(b, s, strlen(s));
}

void
NatTextBuf_Insert(NatTextBuf *b, size_t pos, const void *p, size_t n)
{
   if (n == 0) {
      return;
   }
   if (pos > b->len) {
      pos = b->len;
   }
   if (b->len > SIZE_MAX - n || !Reserve(b, b->len + n)) {
      if (b->len > SIZE_MAX - n) {
         NatTextBuf_Clear(b);
         b->error = true;
      }
      return;
   }
   memmove(b->data + pos + n, b->data + pos, b->len - pos);
   memcpy(b->data + pos, p, n);
   b->len += n;
}

void
NatTextBuf_Clear(NatTextBuf *b)
{
   free(b->data);
   NatTextBuf_Init(b);
}

void
NatTextBuf_Cut(NatTextBuf *b, size_t pos)
{
   if (b->len > pos) {
      b->len = pos;
   }
}

void
NatTextBuf_DropPrefix(NatTextBuf *b, size_t n)
{
   if (n >= b->len) {
      b->len = 0;
      return;
   }
   memmove(b->data, b->data + n, b->len - n);
   b->len -= n;
}

void
NatTextBuf_MoveInto(NatTextBuf *b, uint8_t **block, size_t *blockLen, size_t *at,
                    size_t room)
{
   size_t first = b->len < room ? b->len : room;
   if (first > 0) {
      memcpy(*block + *at, b->data, first);
   }
   size_t rest = b->len - first;
   size_t end = *at + first;
   if (rest > 0) {
      uint8_t *n = *blockLen <= SIZE_MAX - rest
                      ? static_cast<uint8_t *>(realloc(*block, *blockLen + rest))
                      : nullptr;
      if (n != nullptr) {
         memmove(n + end + rest, n + end, *blockLen - end);
         memcpy(n + end, b->data + first, rest);
         *block = n;
         *blockLen += rest;
         end += rest;
      } else if (first >= 2) {
         (*block)[end - 2] = '\r';
         (*block)[end - 1] = '\n';
      } else if (first == 1) {
         (*block)[end - 1] = '\n';
      }
   }
   *at = end;
   NatTextBuf_Clear(b);
}
