/*
 * String buffers and record framing of the VM-database pipe over streams.
 */
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "str.h"
#include "vmdb.h"
#include "vmdbPipeBuf.h"

namespace {

size_t
CapacityFor(size_t need)
{
   if (need <= 1024) {
      return 1024;
   }
   if (need <= 65535) {
      size_t c = 1024;
      while (c < need) {
         c *= 2;
      }
      return c;
   }
   return (need + 65535) / 65536 * 65536;
}

int
Resize(VmdbPipeBuf *b, size_t need)
{
   size_t cap = CapacityFor(need);
   if (cap == b->capacity) {
      return 0;
   }
   char *p = static_cast<char *>(realloc(b->data, cap));
   if (p == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   b->data = p;
   b->capacity = cap;
   return 0;
}

int
Ensure(VmdbPipeBuf *b, size_t need)
{
   return need > b->capacity ? Resize(b, need) : 0;
}

/*
 * Parses a record header at the start of the unconsumed bytes: the length and the
 * header's size. False when it is malformed (or not yet complete, which for a buffered
 * message is the same).
 */
bool
ParseHeader(const VmdbPipeBuf *b, size_t *len, size_t *headerLen)
{
   const char *p = b->data + b->start;
   size_t avail = b->end - b->start;
   uint64 v = 0;
   size_t i = 0;
   for (; i < avail; i++) {
      char c = p[i];
      int d;
      if (c >= '0' && c <= '9') {
         d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
         d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
         d = c - 'A' + 10;
      } else {
         break;
      }
      v = v * 16 + d;
      if (v > 0xffffffffu) {
         return false;   // does not fit 32 bits
      }
   }
   if (i == 0 || i >= avail || p[i] != ' ' || v == 0xffffffffu || v > VMDB_PIPE_BUF_MAX_MSG) {
      return false;
   }
   *len = (size_t)v;
   *headerLen = i + 1;
   return true;
}

bool
HasNul(const char *p, size_t n)
{
   return n > 0 && memchr(p, '\0', n) != nullptr;
}

/* After a string: 0 more records follow, else the message ends here (1 or 0 as below). */
int
FinishRecord(VmdbPipeBuf *b)
{
   if (b->data[b->start] != '\0') {
      return 0;
   }
   b->start++;
   size_t rest = b->end - b->start;
   memmove(b->data, b->data + b->start, rest);
   // Shrinking a block to hold fewer bytes cannot fail in a way that loses them.
   VmdbPipeBuf_Reset(b, 0, rest);
   return HasNul(b->data, rest) ? 0 : 1;
}

/* Steps 1 and 3 of both readers: the string's length and bytes, or -32. */
int
TakeHeader(VmdbPipeBuf *b, const char *who, size_t *len)
{
   size_t headerLen;
   if (!ParseHeader(b, len, &headerLen)) {
      Warning("%s: Couldn't parse the string\n", who);
      return VMDB_E_PIPE_READ_FAILED;
   }
   return (int)headerLen;
}

} // namespace

extern "C" VmdbPipeBuf *
VmdbPipeBuf_New(void)
{
   VmdbPipeBuf *b = static_cast<VmdbPipeBuf *>(calloc(1, sizeof *b));
   if (b == nullptr) {
      return nullptr;
   }
   if (VmdbPipeBuf_Reset(b, 0, 0) != 0) {
      free(b);
      return nullptr;
   }
   return b;
}

extern "C" void
VmdbPipeBuf_Free(VmdbPipeBuf *b)
{
   if (b != nullptr) {
      free(b->data);
      free(b);
   }
}

extern "C" const char *
VmdbPipeBuf_Data(const VmdbPipeBuf *b)
{
   return b->data + b->start;
}

extern "C" size_t
VmdbPipeBuf_Size(const VmdbPipeBuf *b)
{
   return b->end - b->start;
}

extern "C" void
VmdbPipeBuf_Consume(VmdbPipeBuf *b, size_t n)
{
   b->start += n;
   if (b->start > b->end) {
      b->start = b->end;
   }
}

extern "C" Bool
VmdbPipeBuf_IsEmpty(const VmdbPipeBuf *b)
{
   return b->appended == 0;
}

extern "C" int
VmdbPipeBuf_Reset(VmdbPipeBuf *b, size_t start, size_t end)
{
   int err = Resize(b, end + 1);
   if (err != 0) {
      return err;
   }
   b->start = start;
   b->end = end;
   if (start == end) {
      b->appended = 0;
   }
   return 0;
}

extern "C" int
VmdbPipeBuf_Append(VmdbPipeBuf *b, const void *bytes, size_t n)
{
   int err = Ensure(b, b->end + n);
   if (err != 0) {
      return err;
   }
   memcpy(b->data + b->end, bytes, n);
   b->end += n;
   b->appended += n;
   return 0;
}

extern "C" int
VmdbPipeBuf_WriteStr(VmdbPipeBuf *b, const char *s)
{
   size_t len = s != nullptr ? strlen(s) : 0;
   char field[10];
   size_t n = Str_Sprintf(field, sizeof field, "%x ", (unsigned)len);
   int err = VmdbPipeBuf_Append(b, field, n);
   if (err == 0 && len > 0) {
      err = VmdbPipeBuf_Append(b, s, len);
   }
   return err;
}

extern "C" int
VmdbPipeBuf_Terminate(VmdbPipeBuf *b)
{
   return VmdbPipeBuf_Append(b, "", 1);
}

extern "C" int
VmdbPipeBuf_AppendRead(VmdbPipeBuf *b, const void *bytes, size_t n)
{
   int err = VmdbPipeBuf_Append(b, bytes, n);
   if (err != 0) {
      return err;
   }
   if (HasNul(b->data + b->end - n, n)) {
      return 0;
   }
   // A peer that never ends its message must not make the buffer grow for ever.
   if (b->end - b->start > VMDB_PIPE_BUF_MAX_MSG) {
      Warning("VmdbPipeBuf_AppendRead: message longer than %u bytes\n", VMDB_PIPE_BUF_MAX_MSG);
      return VMDB_E_PIPE_READ_FAILED;
   }
   err = Ensure(b, b->end + 1);
   return err != 0 ? err : 1;
}

extern "C" int
VmdbPipeBuf_ReadStr(VmdbPipeBuf *b, char *dest, size_t size)
{
   size_t len;
   int header = TakeHeader(b, "VmdbPipeBuf_ReadStr", &len);
   if (header < 0) {
      return header;
   }
   if (len >= size) {
      return VMDB_E_BUFFER_TOO_SMALL;
   }
   if (b->end - b->start < (size_t)header + len + 1) {
      return VMDB_E_PIPE_READ_FAILED;
   }
   b->start += header;
   memcpy(dest, b->data + b->start, len);
   dest[len] = '\0';
   b->start += len;
   return FinishRecord(b);
}

extern "C" int
VmdbPipeBuf_AllocReadStr(VmdbPipeBuf *b, MemPool *pool, char **out)
{
   size_t len;
   int header = TakeHeader(b, "VmdbPipeBuf_AllocReadStr", &len);
   if (header < 0) {
      return header;
   }
   if (b->end - b->start < (size_t)header + len + 1) {
      return VMDB_E_PIPE_READ_FAILED;
   }
   char *s = nullptr;
   if (len > 0) {
      s = static_cast<char *>(pool != nullptr ? MemPool_Alloc(pool, len + 1) : malloc(len + 1));
      if (s == nullptr) {
         return VMDB_E_NO_MEMORY;
      }
   }
   b->start += header;
   if (s != nullptr) {
      memcpy(s, b->data + b->start, len);
      s[len] = '\0';
   }
   b->start += len;
   *out = s;
   return FinishRecord(b);
}
