/*
 * The line protocol on the client connection: CRLF-terminated lines read one byte at a
 * time (so nothing past a line is consumed before TLS or a hand-off), and numbered
 * replies "%3d %s", "%3d-%s" and "    %s" for multi-line replies. A read is bounded in
 * bytes and, through an alarm whose default action ends the process, in time.
 */
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "log.h"
#include "rivur.h"
#include "str.h"

extern "C" const char *
ZorRivurPrintable(const char *text, char *out, size_t size)
{
   static const char hex[] = "0123456789abcdef";
   size_t o = 0;
   size_t i = 0;
   if (size == 0) {
      return out;
   }
   for (; text[i] != '\0' && i < 128; i++) {
      unsigned char c = (unsigned char)text[i];
      bool plain = c >= 0x20 && c < 0x7f && c != '\\';
      size_t need = plain ? 1 : 4;
      if (o + need + 1 > size) {
         break;
      }
      if (plain) {
         out[o++] = (char)c;
      } else {
         out[o++] = '\\';
         out[o++] = 'x';
         out[o++] = hex[c >> 4];
         out[o++] = hex[c & 15];
      }
   }
   if (text[i] != '\0' && o + 4 <= size) {
      memcpy(out + o, "...", 3);
      o += 3;
   }
   out[o] = '\0';
   return out;
}

extern "C" void
ZorRivurCloseSocket(Bool rd, Bool wr)
{
   if (!rd && !wr) {
      return;
   }
   if (rivurCnx.sslSocket != NULL) {
      SSL_CloseSocket(rivurCnx.sslSocket);
      rivurCnx.sslSocket = NULL;
   }
   if (rivurCnx.readFd == rivurCnx.writeFd) {
      rivurCnx.readFd = rivurCnx.writeFd = -1;
   } else if (rd) {
      rivurCnx.readFd = -1;
   } else {
      rivurCnx.writeFd = -1;
   }
}

extern "C" int
ZorRivurSocketRead(int seconds, char *buf, size_t size)
{
   if (rivurCnx.readFd == -1 || rivurCnx.sslSocket == NULL) {
      Warning("ZorRivurSocketRead: reading from a closed socket.\n");
      return -1;
   }
   if (rivurCnx.useAlarms) {
      alarm(seconds > 0 ? (unsigned)seconds : 1);
   }
   size_t n = 0;
   bool ok = false;
   while (n < size) {
      char c;
      if (SSL_SocketRead(rivurCnx.sslSocket, &c, 1) != 1) {
         break;
      }
      buf[n++] = c;
      if (c == '\n') {
         break;
      }
   }
   if (n == size && buf[n - 1] != '\n') {
      Log("ZorRivurSocketRead: a line of more than %zu bytes.\n", size);
      Warning("ZorRivurSocketRead: Buffer overflow. Disconnecting.\n");
   } else if (n > 0 && buf[n - 1] == '\n') {
      if (n == 1) {
         Warning("Short response (%d). Disconnecting.\n", (int)n);
      } else if (buf[n - 2] != '\r') {
         Log("ZorRivurSocketRead: a line of %zu bytes ends without a carriage return.\n", n);
         Warning("Read a \\n without a corresponding \\r. Disconnecting.\n");
      } else {
         buf[n - 2] = '\0';
         ok = true;
      }
   }
   if (rivurCnx.useAlarms) {
      alarm(0);
   }
   if (!ok) {
      explicit_bzero(buf, n < size ? n : size);
      if (size > 0) {
         buf[0] = '\0';
      }
      Warning("ZorRivurSocketRead: read failed.  Closing socket for reading.\n");
      ZorRivurCloseSocket(TRUE, FALSE);
      return -1;
   }
   return 0;
}

static int
RivurWriteText(const char *text)
{
   size_t len = strlen(text);
   if (rivurCnx.writeFd == -1 || rivurCnx.sslSocket == NULL) {
      char shown[600];
      Log("ZorRivurSocketWrite: writing to a closed socket: %s\n",
          ZorRivurPrintable(text, shown, sizeof shown));
      return -1;
   }
   char shown[600];
   Log("ZorRivurSocketWrite: writing: %s\n", ZorRivurPrintable(text, shown, sizeof shown));
   ssize_t w = SSL_SocketWrite(rivurCnx.sslSocket, text, len);
   if (w < 0 || (size_t)w < len) {
      Warning("ZorRivurSocketWrite: write failed. Closing socket for writing.\n");
      ZorRivurCloseSocket(FALSE, TRUE);
      return -1;
   }
   return 0;
}

extern "C" int
ZorRivurSocketWrite(const char *fmt, ...)
{
   char text[1030];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(text, sizeof text, fmt, ap);
   va_end(ap);
   return RivurWriteText(text);
}

extern "C" Bool
ZorRivurReply(int code, Bool continued, const char *fmt, ...)
{
   char text[1024];
   va_list ap;
   va_start(ap, fmt);
   Str_Vsnprintf(text, sizeof text, fmt, ap);
   va_end(ap);
   if (!continued) {
      rivurCnx.multiLineCode = -1;
      return ZorRivurSocketWrite("%3d %s\r\n", code, text) == 0;
   }
   if (rivurCnx.multiLineCode <= 0) {
      rivurCnx.multiLineCode = code;
      return ZorRivurSocketWrite("%3d-%s\r\n", code, text) == 0;
   }
   return ZorRivurSocketWrite("    %s\r\n", text) == 0;
}
