/*
 * The client side of the authentication daemon's line protocol: framing, replies, the
 * banner, the login, each connectee's command and how its reply is judged, tickets, the
 * VM start, argument escaping and the "XPAS " scrambling shared with the daemon.
 *
 * Every byte from the daemon is outside input: lines are bounded by the caller's
 * buffer, codes by nine digits, and a reply that breaks the framing ends the
 * conversation.
 */
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cnxInt.h"
#include "err.h"
#include "hostinfo.h"
#include "log.h"
#include "preference.h"
#include "str.h"
#include "timedIO.h"

namespace {

const char kBannerPrefix[] = "220 Zorvik Authentication Daemon Version ";
const unsigned kClientMajor = 1;
const unsigned kClientMinor = 10;
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int
Descriptor(CnxConnection *cnx)
{
   return cnx->sock != -1 ? cnx->sock : cnx->fd;
}

/* One read through the SSL record when there is one; 1, 0 at the end, -1, -2 timed out. */
ssize_t
ReadByte(CnxConnection *cnx, char *c, int64 deadlineMs)
{
   int fd = Descriptor(cnx);
   Bool buffered = cnx->sslSocket != NULL && SSL_SocketPending(cnx->sslSocket) > 0;
   int64 left = deadlineMs - (int64)(HostinfoSystemTimerUS() / 1000);
   if (!buffered && (left < 0 || !TimedIO_WaitReadable(fd, left > INT_MAX ? INT_MAX
                                                                          : (int)left))) {
      /* A hang-up or error shows as readable; only silence reaches this. */
      return -2;
   }
   return cnx->sslSocket != NULL ? SSL_SocketRead(cnx->sslSocket, c, 1) : read(fd, c, 1);
}

ssize_t
WriteSome(CnxConnection *cnx, const char *p, size_t n)
{
   return cnx->sslSocket != NULL ? SSL_SocketWrite(cnx->sslSocket, p, n)
                                 : write(Descriptor(cnx), p, n);
}

/* The leading code of a reply line: its value and the character after it, or -1. */
int
LineCode(const char *line, char *after)
{
   int code = 0;
   int digits = 0;
   while (line[digits] >= '0' && line[digits] <= '9') {
      if (digits == 9) {
         return -1;
      }
      code = code * 10 + (line[digits] - '0');
      digits++;
   }
   if (digits == 0 || (line[digits] != ' ' && line[digits] != '-')) {
      return -1;
   }
   *after = line[digits];
   return code;
}

Bool
HasLineBreak(const char *text)
{
   return text != NULL && strpbrk(text, "\r\n") != NULL;
}

/* Disconnects with a code and the reply text, or the text with its codes stripped. */
Bool
Fail(CnxConnection *cnx, int code, char *reply, Bool strip)
{
   if (strip) {
      CnxRivurProtoStripCodes(reply);
   }
   CnxRivurDisconnect(cnx, code, reply);
   return FALSE;
}

Bool
BeginsWith(const char *text, const char *prefix)
{
   return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* A line buffer that may hold a ticket (a login's password) is wiped on every way out. */
struct WipeOnExit {
   void *data;
   size_t size;
   ~WipeOnExit() { CnxWipe(data, size); }
};

} // namespace

extern "C" Bool
CnxCheckLineSafe(CnxAuthParams *params, CnxConnection *cnx)
{
   struct {
      const char *name;
      const char *value;
   } fields[] = {
      { "user name", params->userName },
      { "password", params->password },
      { "configuration path", params->configPath },
      { "service name", params->serviceName },
      { "session identifier", params->sessionId },
   };
   for (auto &f : fields) {
      if (HasLineBreak(f.value)) {
         CnxSetError(cnx, CNXERR_BADPARAMS, "The %s holds a line break (CR or LF)", f.name);
         return FALSE;
      }
   }
   for (int i = 0; i < params->argCount; i++) {
      if (HasLineBreak(params->args[i])) {
         CnxSetError(cnx, CNXERR_BADPARAMS, "An argument holds a line break (CR or LF)");
         return FALSE;
      }
   }
   return TRUE;
}

extern "C" Bool
CnxRivurWriteLine(CnxConnection *cnx, char *line, size_t bufferSize)
{
   size_t len = strlen(line);
   if (len + 3 > bufferSize) {
      CnxSetError(cnx, CNXERR_BADPARAMS, NULL);
      return FALSE;
   }
   memcpy(line + len, "\r\n", 3);
   len += 2;
   size_t done = 0;
   while (done < len) {
      ssize_t n = WriteSome(cnx, line + done, len - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         char msg[CNX_LINE_SIZE];
         Str_Snprintf(msg, sizeof msg, "Error writing to zorvik-rivur socket. Reason: %s",
                      Err_ErrString());
         CnxRivurDisconnect(cnx, CNXERR_IO, msg);
         return FALSE;
      }
      done += (size_t)n;
   }
   CnxSetError(cnx, CNXERR_NONE, NULL);
   return TRUE;
}

extern "C" Bool
CnxRivurProtoSendCommand(CnxConnection *cnx, const char *format, ...)
{
   if (cnx->sock == -1 && cnx->fd == -1) {
      CnxSetError(cnx, CNXERR_NOTCONNECTED, NULL);
      return FALSE;
   }
   char line[CNX_LINE_SIZE];
   va_list ap;
   va_start(ap, format);
   Str_Vsnprintf(line, 1016, format, ap);
   va_end(ap);
   Bool ok = CnxRivurWriteLine(cnx, line, sizeof line);
   CnxWipe(line, sizeof line);   /* it may have held a password */
   return ok;
}

extern "C" Bool
CnxRivurReadLine(CnxConnection *cnx, char *buffer, size_t size)
{
   size_t used = 0;
   /* The whole line must come within the time-out, not each byte of it. */
   int64 deadline = (int64)(HostinfoSystemTimerUS() / 1000) + CnxGetIOTimeout();
   for (;;) {
      char c;
      ssize_t n = ReadByte(cnx, &c, deadline);
      if (n < 0 && n != -2 && errno == EINTR) {
         continue;
      }
      if (n == -2) {
         CnxRivurDisconnect(cnx, CNXERR_IO, "Timed out reading from zorvik-rivur socket");
         return FALSE;
      }
      if (n < 0) {
         char msg[CNX_LINE_SIZE];
         Str_Snprintf(msg, sizeof msg, "Error reading from zorvik-rivur socket. Reason: %s",
                      Err_ErrString());
         CnxRivurDisconnect(cnx, CNXERR_IO, msg);
         return FALSE;
      }
      if (n == 0) {
         CnxRivurDisconnect(cnx, CNXERR_IO, "Connection terminated by server");
         return FALSE;
      }
      buffer[used++] = c;
      if (used >= size) {
         buffer[size - 1] = '\0';
         CnxRivurDisconnect(cnx, CNXERR_MALFORMED,
                            "Buffer overrun while reading from network connection");
         return FALSE;
      }
      if (c == '\n') {
         if (used >= 2 && buffer[used - 2] == '\r') {
            buffer[used - 2] = '\0';
            CnxSetError(cnx, CNXERR_NONE, NULL);
            return TRUE;
         }
         buffer[used] = '\0';
         CnxRivurDisconnect(cnx, CNXERR_MALFORMED, "Malformed response from server");
         return FALSE;
      }
   }
}

extern "C" int
CnxRivurProtoReadResponse(CnxConnection *cnx, char *out, size_t outSize)
{
   if (cnx->sock == -1 && cnx->fd == -1) {
      CnxSetError(cnx, CNXERR_NOTCONNECTED, NULL);
      return 0;
   }
   if (outSize > 0) {
      out[0] = '\0';
   }
   size_t outLen = 0;
   int code = -1;
   Bool discarding = FALSE;
   char line[CNX_LINE_SIZE];
   WipeOnExit wipeLine = {line, sizeof line};
   for (;;) {
      if (!CnxRivurReadLine(cnx, line, sizeof line)) {
         return 0;
      }
      size_t len = strlen(line);
      Bool more = FALSE;
      Bool bad = len <= 3;
      if (!bad && code >= 0 && strncmp(line, "    ", 4) == 0) {
         more = TRUE;
      } else if (!bad) {
         char after = 0;
         int c = LineCode(line, &after);
         if (c < 0) {
            bad = TRUE;
         } else if (code >= 0 && c != code) {
            char msg[CNX_LINE_SIZE];
            Str_Snprintf(msg, sizeof msg,
                         "Error code mismatch in multi-line zorvik-rivur response. First "
                         "line error code %d, next line %d.", code, c);
            CnxRivurDisconnect(cnx, CNXERR_MALFORMED, msg);
            return 0;
         } else {
            code = c;
            more = after == '-';
         }
      }
      if (bad) {
         char msg[CNX_LINE_SIZE + 64];
         Str_Snprintf(msg, sizeof msg, "Badly formed response from zorvik-rivur: '%s'", line);
         CnxRivurDisconnect(cnx, CNXERR_MALFORMED, msg);
         return 0;
      }
      if (!discarding) {
         size_t need = len + (more ? 1 : 0);
         if (outLen + need + 1 <= outSize) {
            memcpy(out + outLen, line, len);
            outLen += len;
            if (more) {
               out[outLen++] = '\n';
            }
            out[outLen] = '\0';
         } else {
            Warning("Buffer full, discarding the rest of the data\n");
            Warning("buffer: %s\n", outSize > 0 ? out : "");
            discarding = TRUE;
         }
      } else {
         Warning("discarded: %s\n", line);
      }
      if (!more) {
         return code;
      }
   }
}

extern "C" Bool
CnxRivurCheckRivurVersion(CnxConnection *cnx, const char *banner)
{
   unsigned major = 0, minor = 0;
   const char *v = strstr(banner, "Version ");
   const char *shown = "";
   if (v != NULL) {
      shown = v + 8;
      const char *p = shown;
      auto number = [&p](unsigned *out) {
         if (*p < '0' || *p > '9') {
            return false;
         }
         unsigned long n = 0;
         while (*p >= '0' && *p <= '9') {
            n = n * 10 + (unsigned)(*p - '0');
            if (n > UINT_MAX) {
               n = UINT_MAX;
            }
            p++;
         }
         *out = (unsigned)n;
         return true;
      };
      if (number(&major) && *p == '.') {
         p++;
         number(&minor);
      }
   }
   if (BeginsWith(banner, kBannerPrefix) && major == kClientMajor && minor <= kClientMinor) {
      CnxSetError(cnx, CNXERR_NONE, NULL);
      return TRUE;
   }
   CnxSetError(cnx, CNXERR_VERSION,
               "zorvik-rivur version (%s) does not match that of client (%u.%u)", shown,
               kClientMajor, kClientMinor);
   return FALSE;
}

extern "C" int
CnxRivur_ParseDisplayProtocol(const char *banner)
{
   const char *m = strstr(banner, "MKSDisplayProtocol:");
   if (m == NULL || strstr(m, "VNC") == NULL) {
      return CNX_DISPLAY_IPC;
   }
   return strstr(m, "IPC") != NULL ? CNX_DISPLAY_IPC | CNX_DISPLAY_VNC : CNX_DISPLAY_VNC;
}

extern "C" char *
CnxRivur_FormatDisplayProtocol(int bits, char *out, size_t outSize)
{
   if (outSize == 0) {
      return out;
   }
   out[0] = '\0';
   auto cat = [&](const char *t) {
      size_t have = strlen(out), add = strlen(t);
      if (have + add < outSize) {
         memcpy(out + have, t, add + 1);
      }
   };
   cat("MKSDisplayProtocol:");
   if (bits & CNX_DISPLAY_IPC) {
      cat("IPC ");
   }
   if (bits & CNX_DISPLAY_VNC) {
      cat("VNC ");
   }
   return out;
}

extern "C" Bool
CnxRivurProtoAuthenticate(CnxAuthParams *params, CnxConnection *cnx)
{
   if (params->authType != CNX_AUTH_PASSWORD) {
      return TRUE;
   }
   /*
    * The banner is unauthenticated and the scrambling reversible: over TCP a password
    * goes only into an SSL session, unless the user explicitly allows otherwise.
    */
   if (params->transport == CNX_TRANSPORT_TCP && !cnx->useSSL &&
       !Preference_GetBool(FALSE, "rivur.allowPlaintextLogin")) {
      CnxRivurDisconnect(cnx, CNXERR_ACCESS,
                         "zorvik-rivur did not offer SSL; not sending the password in clear");
      return FALSE;
   }
   const char *password = params->password != NULL ? params->password : "";
   char *scrambled = NULL;
   Bool scramble = params->scramblePassword;
   if (scramble) {
      scrambled = CnxRivur_ScramblePassword(password, CNX_RIVUR_SCRAMBLE_KEY);
      if (scrambled == NULL) {
         params->scramblePassword = scramble = FALSE;
      }
   }
   char reply[CNX_LINE_SIZE];
   Bool ok = FALSE;
   int code = 0;
   if (CnxRivurProtoSendCommand(cnx, "USER %s", params->userName) &&
       (code = CnxRivurProtoReadResponse(cnx, reply, sizeof reply)) != 0) {
      if (code == 331) {
         Bool sent = scramble ? CnxRivurProtoSendCommand(cnx, "XPAS %s", scrambled)
                              : CnxRivurProtoSendCommand(cnx, "PASS %s", password);
         code = sent ? CnxRivurProtoReadResponse(cnx, reply, sizeof reply) : 0;
      }
      if (code == 230) {
         ok = TRUE;
      } else if (code == 530) {
         CnxRivurDisconnect(cnx, CNXERR_ACCESS, "Login (username/password) incorrect");
      } else if (code != 0) {
         CnxRivurDisconnect(cnx, CNXERR_PROTOCOL, reply);
      }
   }
   CnxWipeFree(scrambled);
   return ok;
}

extern "C" Bool
CnxCheckVMLineFits(CnxAuthParams *params, CnxConnection *cnx)
{
   if (params->connecteeType != CONNECTEE_TYPE_VM || params->configPath == NULL) {
      return TRUE;
   }
   auto escaped = [](const char *t) {
      size_t k = 0;
      for (const char *p = t; p != NULL && *p != '\0'; p++) {
         k += *p == ' ' || *p == '\n' || *p == '\r' || *p == '%' ? 3 : 1;
      }
      return k;
   };
   size_t path = strlen(params->configPath);
   size_t service = params->serviceName != NULL ? strlen(params->serviceName) : 0;
   /*
    * Each form the command may take (which one depends on the daemon's banner): the
    * plain one is formatted into kPlainLine bytes, the one with arguments (escaped) must
    * leave room for its line end. A path too long for either would be cut.
    */
   const size_t kPlainLine = 1015;
   size_t extra = strlen(params->startVM ? "CONNECT " : "CONNECT_NOSTART ") + 1 + service;
   size_t room = kPlainLine > extra ? kPlainLine - extra : 0;
   bool fits = path <= room;
   if (params->startVM) {
      size_t n = strlen(params->debugVM ? "CONNECT_DEBUG_ARGV " : "CONNECT_ARGV ") + 2 +
                 escaped(params->serviceName);
      for (int i = 0; i < params->argCount; i++) {
         n += strlen(params->args[i]) + 1;
      }
      size_t argRoom = CNX_LINE_SIZE - 3 > n ? CNX_LINE_SIZE - 3 - n : 0;
      fits = fits && escaped(params->configPath) <= argRoom;
      room = std::min(room, argRoom);
   }
   if (!fits) {
      CnxSetError(cnx, CNXERR_BADPARAMS,
                  "The path of the virtual machine is too long: a connection carries a "
                  "path of at most %d bytes",
                  (int)room);
      return FALSE;
   }
   return TRUE;
}

namespace {

Bool
SendVMCommand(CnxAuthParams *params, CnxConnection *cnx)
{
   if (!(params->startVM && cnx->argsSupported)) {
      return CnxRivurProtoSendCommand(cnx, "%s%s %s",
                                      params->startVM ? "CONNECT " : "CONNECT_NOSTART ",
                                      params->configPath, params->serviceName);
   }
   if (cnx->sock == -1 && cnx->fd == -1) {
      CnxSetError(cnx, CNXERR_NOTCONNECTED, NULL);
      return FALSE;
   }
   char *path = CnxEscapeArg(params->configPath != NULL ? params->configPath : "");
   char *name = CnxEscapeArg(params->serviceName != NULL ? params->serviceName : "");
   if (path == NULL || name == NULL) {
      free(path);
      free(name);
      CnxSetError(cnx, CNXERR_NOMEM, NULL);
      return FALSE;
   }
   std::string line = params->debugVM ? "CONNECT_DEBUG_ARGV " : "CONNECT_ARGV ";
   for (int i = 0; i < params->argCount; i++) {
      line += params->args[i];
      line += ' ';
   }
   line += path;
   line += ' ';
   line += name;
   line += ' ';
   free(path);
   free(name);
   if (line.size() > CNX_LINE_SIZE - 3) {
      CnxSetError(cnx, CNXERR_BADPARAMS, NULL);
      return FALSE;
   }
   char buf[CNX_LINE_SIZE];
   memcpy(buf, line.c_str(), line.size() + 1);
   return CnxRivurWriteLine(cnx, buf, sizeof buf);
}

} // namespace

extern "C" Bool
CnxRivurProtoConnect(CnxAuthParams *params, CnxConnection *cnx)
{
   char reply[CNX_LINE_SIZE];
   WipeOnExit wipeReply = {reply, sizeof reply};
   int code;
   switch (params->connecteeType) {
   case CONNECTEE_TYPE_SERVERD:
   case CONNECTEE_TYPE_KELPA:
      if (!CnxRivurProtoSendCommand(cnx, "%s%s",
                                    params->connecteeType == CONNECTEE_TYPE_SERVERD
                                       ? "GLOBAL " : "CONNECT_KELPA ",
                                    params->serviceName) ||
          (code = CnxRivurProtoReadResponse(cnx, reply, sizeof reply)) == 0) {
         return FALSE;
      }
      if (code == 200 && BeginsWith(reply, "200 Connect ")) {
         return TRUE;
      }
      if (code == 550) {
         return Fail(cnx, CNXERR_ACCESS, reply, FALSE);
      }
      if (code == 500 && params->connecteeType == CONNECTEE_TYPE_KELPA) {
         return Fail(cnx, CNXERR_VERSION, reply, FALSE);
      }
      return Fail(cnx, CNXERR_PROTOCOL, reply, FALSE);

   case CONNECTEE_TYPE_VM:
      if (!SendVMCommand(params, cnx) ||
          (code = CnxRivurProtoReadResponse(cnx, reply, sizeof reply)) == 0) {
         return FALSE;
      }
      switch (code) {
      case 200:
         return BeginsWith(reply, "200 Connect ") ? TRUE
                                                  : Fail(cnx, CNXERR_PROTOCOL, reply, FALSE);
      case 511:
         return Fail(cnx, CNXERR_PROTOCOL, reply, TRUE);
      case 513:
         return Fail(cnx, CNXERR_HANDOFF, reply, TRUE);
      case 550:
         return Fail(cnx, CNXERR_ACCESS, reply, TRUE);
      case 551:
         return Fail(cnx, CNXERR_NOTFOUND, reply, TRUE);
      case 552:
         CnxRivurDisconnect(cnx, CNXERR_INUSE,
                            "Check to see if it is running in a Local Console.");
         return FALSE;
      case 553:
         CnxRivurDisconnect(cnx, CNXERR_NOTFOUND, "Virtual machine config file does not exist.");
         return FALSE;
      case 630:
         return BeginsWith(reply, "630 Ticket ") ? CnxRivurProtoParseTicket(cnx, reply)
                                                 : Fail(cnx, CNXERR_PROTOCOL, reply, FALSE);
      default:
         return Fail(cnx, CNXERR_PROTOCOL, reply, TRUE);
      }

   case CONNECTEE_TYPE_PROXY:
      if (params->sessionId != NULL &&
          !CnxRivurProtoSendCommand(cnx, "SESSION %s", params->sessionId)) {
         return FALSE;
      }
      if (!CnxRivurProtoSendCommand(cnx, "PROXY %s", params->serviceName) ||
          (code = CnxRivurProtoReadResponse(cnx, reply, sizeof reply)) == 0) {
         return FALSE;
      }
      return code == 200 ? TRUE : Fail(cnx, CNXERR_PROTOCOL, reply, FALSE);

   default:
      CnxSetError(cnx, CNXERR_BADPARAMS, NULL);
      return FALSE;
   }
}

extern "C" Bool
CnxRivurProtoParseTicket(CnxConnection *cnx, const char *reply)
{
   const char *t = reply + strlen("630 Ticket ");
   const char *c1 = strchr(t, ',');
   const char *c2 = c1 != NULL ? strchr(c1 + 1, ',') : NULL;
   long long port = -1;
   if (c2 != NULL) {
      const char *p = c2 + 1;
      if (*p >= '0' && *p <= '9') {
         port = 0;
         while (*p >= '0' && *p <= '9' && port <= INT32_MAX) {
            port = port * 10 + (*p - '0');
            p++;
         }
      }
   }
   if (c2 == NULL || port < 0 || port > INT32_MAX) {
      if (cnx->ticket != NULL) {
         CnxWipeFree(cnx->ticket->ticket);
         free(cnx->ticket->host);
         free(cnx->ticket);
         cnx->ticket = NULL;
      }
      cnx->hasTicket = FALSE;
      char msg[CNX_LINE_SIZE];
      Str_Snprintf(msg, sizeof msg, "%s", reply);
      CnxRivurDisconnect(cnx, CNXERR_PROTOCOL, msg);
      return FALSE;
   }
   CnxTicket *ticket = static_cast<CnxTicket *>(calloc(1, sizeof *ticket));
   if (ticket != NULL) {
      ticket->ticket = strndup(t, (size_t)(c1 - t));
      ticket->host = strndup(c1 + 1, (size_t)(c2 - c1 - 1));
      ticket->port = (int32)port;
   }
   if (ticket == NULL || ticket->ticket == NULL || ticket->host == NULL) {
      if (ticket != NULL) {
         CnxWipeFree(ticket->ticket);
         free(ticket->host);
         free(ticket);
      }
      CnxRivurDisconnect(cnx, CNXERR_NOMEM, "");
      cnx->errorCode = CNXERR_NOMEM;
      return FALSE;
   }
   if (cnx->ticket != NULL) {
      CnxWipeFree(cnx->ticket->ticket);
      free(cnx->ticket->host);
      free(cnx->ticket);
   }
   cnx->ticket = ticket;
   cnx->hasTicket = TRUE;
   return TRUE;
}

extern "C" Bool
CnxRivurProtoStart(CnxAuthParams *params, Bool wait, CnxConnection *cnx)
{
   if (!CnxRivurProtoSendCommand(cnx, "%s%s", params->debugVM ? "STARTDEBUG " : "START ",
                                 params->configPath)) {
      return FALSE;
   }
   return wait ? CnxRivurProtoStartComplete(cnx, NULL) : TRUE;
}

extern "C" Bool
CnxRivurProtoStartComplete(CnxConnection *cnx, CnxConnection *unused)
{
   (void)unused;
   char reply[CNX_LINE_SIZE];
   int code = CnxRivurProtoReadResponse(cnx, reply, sizeof reply);
   switch (code) {
   case 0:
      return FALSE;
   case 200:
      return BeginsWith(reply, "200 Start ") ? TRUE : Fail(cnx, CNXERR_PROTOCOL, reply, FALSE);
   case 550:
      return Fail(cnx, CNXERR_ACCESS, reply, TRUE);
   case 551:
      return Fail(cnx, CNXERR_NOTFOUND, reply, TRUE);
   case 552:
      CnxRivurDisconnect(cnx, CNXERR_INUSE, "Check to see if it is running in a Local Console.");
      return FALSE;
   case 553:
      CnxRivurDisconnect(cnx, CNXERR_NOTFOUND, "Virtual machine config file does not exist.");
      return FALSE;
   default:
      return Fail(cnx, CNXERR_PROTOCOL, reply, TRUE);
   }
}

extern "C" void
CnxRivurProtoStripCodes(char *text)
{
   char *in = text, *out = text;
   while (*in != '\0') {
      char *end = strchr(in, '\n');
      size_t len = end != NULL ? (size_t)(end - in) : strlen(in);
      size_t skip = len >= 4 ? 4 : 0;
      memmove(out, in + skip, len - skip);
      out += len - skip;
      in += len;
      if (*in == '\n') {
         *out++ = *in++;
      }
   }
   *out = '\0';
}

extern "C" char *
CnxEscapeArg(const char *text)
{
   size_t n = strlen(text);
   char *out = static_cast<char *>(malloc(3 * n + 1));
   if (out == NULL) {
      return NULL;
   }
   char *o = out;
   for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
      if (*p == ' ' || *p == '\n' || *p == '\r' || *p == '%') {
         static const char hex[] = "0123456789ABCDEF";
         *o++ = '%';
         *o++ = hex[*p >> 4];
         *o++ = hex[*p & 15];
      } else {
         *o++ = (char)*p;
      }
   }
   *o = '\0';
   return out;
}

extern "C" char *
CnxRivur_ScramblePassword(const char *password, const char *key)
{
   size_t keyLen = key != NULL ? strlen(key) : 0;
   if (password == NULL || keyLen == 0) {
      return NULL;
   }
   size_t n = strlen(password);
   size_t m = (n + 2) / 3 * 3;
   unsigned char *buf = static_cast<unsigned char *>(calloc(m + 1, 1));
   char *out = static_cast<char *>(malloc(m / 3 * 4 + 1));
   if (buf == NULL || out == NULL) {
      free(buf);
      free(out);
      return NULL;
   }
   memcpy(buf, password, n);
   for (size_t i = 0; i < m; i++) {
      buf[i] ^= (unsigned char)(key[i % keyLen] + 128);
   }
   char *o = out;
   for (size_t i = 0; i < m; i += 3) {
      uint32 v = ((uint32)buf[i] << 16) | ((uint32)buf[i + 1] << 8) | buf[i + 2];
      *o++ = kBase64[(v >> 18) & 63];
      *o++ = kBase64[(v >> 12) & 63];
      *o++ = kBase64[(v >> 6) & 63];
      *o++ = kBase64[v & 63];
   }
   *o = '\0';
   CnxWipe(buf, m);
   free(buf);
   return out;
}

extern "C" char *
CnxRivur_DescramblePassword(const char *text, const char *key)
{
   size_t keyLen = key != NULL ? strlen(key) : 0;
   if (text == NULL || keyLen == 0) {
      return NULL;
   }
   size_t n = strlen(text);
   if (n % 4 != 0) {
      return NULL;
   }
   size_t m = n / 4 * 3;
   unsigned char *out = static_cast<unsigned char *>(malloc(m + 1));
   if (out == NULL) {
      return NULL;
   }
   for (size_t i = 0; i < n; i += 4) {
      uint32 v = 0;
      for (size_t j = 0; j < 4; j++) {
         const char *pos = text[i + j] != '\0' ? strchr(kBase64, text[i + j]) : NULL;
         if (pos == NULL) {
            CnxWipe(out, m);
            free(out);
            return NULL;
         }
         v = (v << 6) | (uint32)(pos - kBase64);
      }
      size_t k = i / 4 * 3;
      out[k] = (unsigned char)(v >> 16);
      out[k + 1] = (unsigned char)(v >> 8);
      out[k + 2] = (unsigned char)v;
   }
   for (size_t i = 0; i < m; i++) {
      out[i] ^= (unsigned char)(key[i % keyLen] + 128);
   }
   out[m] = '\0';
   return reinterpret_cast<char *>(out);
}
