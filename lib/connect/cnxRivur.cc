/*
 * Reaching the authentication daemon: a TCP connection (directly or through an HTTP
 * proxy tunnel), or a daemon started on this host for one conversation on a socket
 * pair; then the banner, its version, the SSL handshake and the banner's flags. Also the
 * direct transport, a hand-off through the host agent's own UNIX socket.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cnxInt.h"
#include "err.h"
#include "hostinfo.h"
#include "log.h"
#include "posix.h"
#include "preference.h"
#include "procId.h"
#include "str.h"
#include "timedIO.h"
#include "unicode.h"
#include "vm_assert.h"

namespace {

int ioTimeoutMs = 120 * 1000;
char *explicitRivurPath;
char *foundRivurPath;
SSLVerifyParam emptyVerify;

int64
NowMs()
{
   return (int64)(HostinfoSystemTimerUS() / 1000);
}

Bool
IsExecutable(const std::string &path)
{
   return !path.empty() && access(path.c_str(), X_OK) == 0;
}

Bool
TimedOut(CnxConnection *cnx)
{
   return cnx->errorCode == CNXERR_IO && cnx->errorMessage != NULL &&
          strncmp(cnx->errorMessage, "Timed out", 9) == 0;
}

void
SetVerifyHost(SSLVerifyParam *verify, const char *host)
{
   Str_Snprintf(verify->hostName, sizeof verify->hostName, "%s", host != NULL ? host : "");
}

/*
 * Whether this process runs with privileges its caller does not have: then neither the
 * environment nor the place of the executable may choose the program that is handed
 * the user's password.
 */
Bool
Privileged()
{
   return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();
}

} // namespace

extern "C" void
CnxSetIOTimeout(int milliseconds)
{
   ioTimeoutMs = milliseconds;
}

extern "C" int
CnxGetIOTimeout(void)
{
   return ioTimeoutMs;
}

extern "C" void
Cnx_SetRivurPath(const char *path)
{
   free(explicitRivurPath);
   explicitRivurPath = path != NULL ? strdup(path) : NULL;
}

extern "C" void
CnxResetRivurPath(void)
{
   free(foundRivurPath);
   foundRivurPath = NULL;
}

extern "C" const char *
CnxFindRivur(void)
{
   if (foundRivurPath != NULL) {
      return foundRivurPath;
   }
   const char *rel = "zorauthd/zorvik-rivur";
   std::string found;
   Bool privileged = Privileged();
   if (!privileged) {
      const char *tree = Posix_Getenv("VMTREE");
      const char *bld = Posix_Getenv("VMBLD");
      const char *prod = Posix_Getenv("VMPROD");
      if (tree != NULL && bld != NULL && prod != NULL) {
         std::string p = std::string(tree) + "/build/" + bld + "/" + prod + "/" + rel;
         if (IsExecutable(p)) {
            found = p;
         }
      }
      if (found.empty()) {
         char *self = Hostinfo_GetModulePath(HGMP_NO_PRIVILEGE);
         std::string dir = self != NULL ? self : "";
         free(self);
         size_t slash = dir.rfind('/');
         dir = slash == std::string::npos ? "" : dir.substr(0, slash + 1);
         for (const char *up : { "../../", "../" }) {
            std::string p = dir + up + rel;
            if (IsExecutable(p)) {
               found = p;
               break;
            }
         }
      }
   }
   /*
    * With raised privileges the daemon we start is given the password and runs with our
    * rights: no setting a user can write (a preference, a path a caller was told) may
    * choose it, only its fixed installed location.
    */
   if (found.empty() && !privileged) {
      char *pref = explicitRivurPath != NULL
                      ? strdup(explicitRivurPath)
                      : Preference_GetPathName(NULL, "rivur.fullpath");
      if (pref != NULL && IsExecutable(pref)) {
         found = pref;
      }
      free(pref);
   }
   if (found.empty()) {
      found = "/usr/sbin/zorvik-rivur";
   }
   foundRivurPath = strdup(found.c_str());
   if (foundRivurPath == NULL) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   return foundRivurPath;
}

extern "C" Bool
CnxConnectTCP(CnxConnection *cnx, const char *hostName, int port)
{
   struct addrinfo hints = {};
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_STREAM;
   hints.ai_protocol = IPPROTO_TCP;
   char service[16];
   Str_Snprintf(service, sizeof service, "%d", port);
   struct addrinfo *list = NULL;
   int rc = getaddrinfo(hostName, service, &hints, &list);
   if (rc != 0 || list == NULL) {
      CnxSetError(cnx, CNXERR_NETWORK, "Host address lookup for server %s failed: %s", hostName,
                  rc == EAI_SYSTEM ? Err_ErrString() : gai_strerror(rc));
      return FALSE;
   }
   int64 deadline = NowMs() + ioTimeoutMs;
   Bool ok = FALSE;
   int lastErr = 0;
   Bool timedOut = FALSE, opened = FALSE;
   for (struct addrinfo *a = list; a != NULL && !ok && !timedOut; a = a->ai_next) {
      int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (s < 0) {
         lastErr = errno;
         continue;
      }
      opened = TRUE;
      if (!CnxWatchSocket(s)) {
         close(s);
         CnxSetError(cnx, CNXERR_IO, "The connection to host %s was cancelled", hostName);
         freeaddrinfo(list);
         return FALSE;
      }
      int flags = fcntl(s, F_GETFL);
      fcntl(s, F_SETFL, flags | O_NONBLOCK);
      int c = connect(s, a->ai_addr, a->ai_addrlen);
      if (c != 0 && errno == EINPROGRESS) {
         int64 left = deadline - NowMs();
         if (left > 0 && TimedIO_WaitWritable(s, left > INT_MAX ? INT_MAX : (int)left)) {
            int soErr = 0;
            socklen_t len = sizeof soErr;
            getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len);
            c = soErr == 0 ? 0 : -1;
            errno = soErr;
         } else {
            timedOut = NowMs() >= deadline;
            errno = ETIMEDOUT;
         }
      }
      if (c == 0) {
         fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
         cnx->sock = s;
         ok = TRUE;
      } else {
         lastErr = errno;
         close(s);
      }
   }
   freeaddrinfo(list);
   if (ok) {
      return TRUE;
   }
   if (!opened) {
      CnxSetError(cnx, CNXERR_NETWORK, "Cannot open TCP socket: %s", Err_Errno2String(lastErr));
   } else if (timedOut) {
      CnxSetError(cnx, CNXERR_IO, "Timed out connecting to host %s", hostName);
   } else {
      CnxSetError(cnx, CNXERR_NETWORK, "Cannot connect to host %s: %s", hostName,
                  Err_Errno2String(lastErr));
   }
   return FALSE;
}

extern "C" int
CnxParseHTTPStatusLine(const char *line, char **version, int *code, char **reason,
                       char **message)
{
   *message = NULL;
   if (version != NULL) {
      *version = NULL;
   }
   if (reason != NULL) {
      *reason = NULL;
   }
   auto refuse = [message](const char *format, const char *arg) {
      *message = arg != NULL ? Str_Asprintf(NULL, format, arg) : strdup(format);
      return 1;
   };
   if (strncmp(line, "HTTP/", 5) != 0) {
      return refuse("Response status line did not begin with '%s'.", "HTTP/");
   }
   const char *v = line + 5;
   const char *blank = strchr(v, ' ');
   if (blank == NULL) {
      return refuse("Premature end of status line while getting version number.", NULL);
   }
   const char *s = blank + 1;
   if (strnlen(s, 4) < 4) {
      return refuse("Premature end of status line while getting status code.", NULL);
   }
   for (int i = 0; i < 3; i++) {
      if (s[i] < '0' || s[i] > '9') {
         return refuse("Invalid data read while getting status code.", NULL);
      }
   }
   if (s[3] != ' ') {
      return refuse("Invalid data read while getting status code.", NULL);
   }
   *code = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
   size_t rlen = strlen(s + 4);
   while (rlen > 0 && (s[4 + rlen - 1] == '\r' || s[4 + rlen - 1] == '\n')) {
      rlen--;
   }
   char *ver = strndup(v, (size_t)(blank - v));
   char *why = strndup(s + 4, rlen);
   if (ver == NULL || why == NULL) {
      free(ver);
      free(why);
      return 1;
   }
   if (version != NULL) {
      *version = ver;
   } else {
      free(ver);
   }
   if (reason != NULL) {
      *reason = why;
   } else {
      free(why);
   }
   return 0;
}

extern "C" Bool
CnxProxyBypassed(const char *bypassList, const char *hostName)
{
   if (bypassList == NULL || hostName == NULL) {
      return FALSE;
   }
   size_t hostLen = strlen(hostName);
   const char *p = bypassList;
   while (*p != '\0') {
      const char *end = strchr(p, ',');
      size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
      const char *b = p;
      const char *e = p + len;
      while (b < e && (*b == ' ' || *b == '\t' || *b == '\r' || *b == '\n')) {
         b++;
      }
      while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) {
         e--;
      }
      size_t n = (size_t)(e - b);
      if (n > 0 && n <= hostLen && strncasecmp(hostName + hostLen - n, b, n) == 0) {
         return TRUE;
      }
      if (end == NULL) {
         break;
      }
      p = end + 1;
   }
   return FALSE;
}

namespace {

void
ConnectProxy(CnxAuthParams *params, CnxConnection *cnx)
{
   if (params->proxyHost == NULL) {
      CnxSetError(cnx, CNXERR_PROXY, "Proxy host not specified.");
      return;
   }
   if (params->proxyPort == 0) {
      CnxSetError(cnx, CNXERR_PROXY, "Proxy port not specified.");
      return;
   }
   if (!CnxConnectTCP(cnx, params->proxyHost, params->proxyPort)) {
      if (!TimedOut(cnx)) {
         CnxSetError(cnx, CNXERR_PROXY, "Could not establish a connection to the proxy.");
      }
      return;
   }
   /* The tunnel request and its reply are plain text: the line operations run unwrapped. */
   if (!CnxRivurProtoSendCommand(cnx, "CONNECT %s:%d HTTP/1.1%sHost: %s%s", params->hostName,
                                 params->port, "\r\n", params->hostName, "\r\n")) {
      CnxRivurDisconnect(cnx, CNXERR_PROXY, "Could not establish a tunnel through proxy.");
      return;
   }
   char line[4096];
   if (!CnxRivurReadLine(cnx, line, sizeof line)) {
      if (!TimedOut(cnx)) {
         CnxSetError(cnx, CNXERR_PROXY, "Invalid response from proxy while requesting tunnel.");
      }
      return;
   }
   int status = 0;
   char *reason = NULL, *message = NULL;
   if (CnxParseHTTPStatusLine(line, NULL, &status, &reason, &message) != 0) {
      CnxRivurDisconnect(cnx, CNXERR_PROXY,
                         message != NULL ? message : "Invalid response from proxy.");
      free(message);
      return;
   }
   if (status >= 200 && status <= 299) {
      for (int i = 0; i < 256; i++) {
         if (!CnxRivurReadLine(cnx, line, sizeof line)) {
            if (!TimedOut(cnx)) {
               CnxSetError(cnx, CNXERR_PROXY, "Tunnel connection was closed unexpectedly.");
            }
            break;
         }
         if (line[0] == '\0') {
            break;
         }
         if (i == 255) {
            CnxRivurDisconnect(cnx, CNXERR_PROXY, "Too many header lines from proxy.");
         }
      }
   } else {
      char msg[CNX_LINE_SIZE];
      Str_Snprintf(msg, sizeof msg, "Failed to connect to proxy %s:%d.  Error %d: %s.",
                   params->proxyHost, params->proxyPort, status, reason);
      CnxRivurDisconnect(cnx, CNXERR_PROXY, msg);
   }
   free(reason);
}

} // namespace

extern "C" Bool
CnxRivurConnect(CnxAuthParams *params, CnxConnection *cnx)
{
   SSLVerifyParam *verify = NULL;
   if (params->transport == CNX_TRANSPORT_TCP) {
      verify = params->sslVerify;
      if (verify == NULL) {
         memset(&emptyVerify, 0, sizeof emptyVerify);
         verify = &emptyVerify;
      }
      if (params->userName == NULL && params->connecteeType != CONNECTEE_TYPE_DAEMON &&
          params->authType != CNX_AUTH_NOLOGIN) {
         CnxSetError(cnx, CNXERR_BADPARAMS, "Must specify username and password");
         Log("%s: Returning false because CnxRivurConnectTCP failed\n", __FUNCTION__);
         return FALSE;
      }
      if (params->hostName == NULL) {
         CnxSetError(cnx, CNXERR_BADPARAMS, "No zorvik-rivur host name given");
         Log("%s: Returning false because CnxRivurConnectTCP failed\n", __FUNCTION__);
         return FALSE;
      }
      Bool viaProxy = params->useProxy && !CnxProxyBypassed(params->proxyBypass,
                                                            params->hostName);
      if (viaProxy) {
         ConnectProxy(params, cnx);
         if (cnx->sock == -1) {
            Log("%s: Returning false because CnxRivurConnectProxy failed\n", __FUNCTION__);
            return FALSE;
         }
      } else if (!CnxConnectTCP(cnx, params->hostName, params->port)) {
         Log("%s: Returning false because CnxRivurConnectTCP failed\n", __FUNCTION__);
         return FALSE;
      }
      /* Through a tunnel too, the certificate to check is the daemon's, not the proxy's. */
      SetVerifyHost(verify, params->hostName);
   } else if (params->transport == CNX_TRANSPORT_LOCAL) {
      if (!CnxRivurConnectUnix(params, cnx)) {
         Log("%s: Returning false because CnxRivurConnectUnix failed\n", __FUNCTION__);
         return FALSE;
      }
   } else {
      CnxSetError(cnx, CNXERR_BADPARAMS, NULL);
      return FALSE;
   }
   if (params->connecteeType == 3 || params->connecteeType == CONNECTEE_TYPE_CONFIG ||
       params->connecteeType == CONNECTEE_TYPE_LOCAL_RAW) {
      return TRUE;
   }
   /* Each daemon's banner speaks for itself: nothing carries over from a redirection. */
   cnx->useSSL = FALSE;
   cnx->argsSupported = FALSE;
   cnx->sslSocket = SSL_NewSocket(cnx->sock, FALSE);
   char banner[CNX_LINE_SIZE];
   if (CnxRivurProtoReadResponse(cnx, banner, sizeof banner) == 0) {
      Log("%s: Returning false because CnxRivurProtoReadResponse2 failed\n", __FUNCTION__);
      return FALSE;
   }
   if (!CnxRivurCheckRivurVersion(cnx, banner)) {
      Log("%s: Returning false because CnxRivurCheckRivurVersion failed\n", __FUNCTION__);
      CnxRivurDisconnect(cnx, 0, NULL);
      return FALSE;
   }
   if (strstr(banner, "SSL") != NULL) {
      cnx->useSSL = TRUE;
      if (params->transport == CNX_TRANSPORT_TCP) {
         verify->resultText[0] = '\0';
         if (!SSL_ConnectAndVerify(cnx->sslSocket, verify)) {
            Log("%s: Returning false because SSL_ConnectAndVerify failed\n", __FUNCTION__);
            CnxRivurDisconnect(cnx, CNXERR_NETWORK,
                               verify->resultText[0] != '\0' ? verify->resultText
                                                             : "SSL verification failed");
            return FALSE;
         }
      } else {
         SSL_Connect(cnx->sslSocket);
      }
   }
   cnx->argsSupported = strstr(banner, "KYRNARGS supported") != NULL;
   cnx->displayProtocols = CnxRivur_ParseDisplayProtocol(banner);
   cnx->soapServer = strstr(banner, "ServerDaemonProtocol:SOAP") != NULL;
   return TRUE;
}

extern "C" Bool
CnxRivurConnectUnix(CnxAuthParams *params, CnxConnection *cnx)
{
   if (params->socketName != NULL) {
      CnxSetError(cnx, CNXERR_BADPARAMS, "Listener parameters cannot connect");
      return FALSE;
   }
   const char *path = CnxFindRivur();
   static char a0[] = "zorvik-rivur", an[] = "-n", ap[] = "-p";
   char *noLogin[] = { a0, an, ap, NULL };
   char *login[] = { a0, ap, NULL };
   Bool withLogin = params->userName != NULL || params->connecteeType == CONNECTEE_TYPE_PROXY;
   return CnxSpawnRivur(cnx, path, withLogin ? login : noLogin);
}

extern "C" Bool
CnxSpawnRivur(CnxConnection *cnx, const char *path, char *const *argv)
{
   if (access(path, X_OK) != 0) {
      CnxSetError(cnx, CNXERR_SPAWN, "%s (zorvik-rivur) does not exist or is not executable",
                  path);
      return FALSE;
   }
   /*
    * The caller may have other threads (a GUI's connection workers): whatever lock one of
    * them held at the fork stays held in the child for good. So the child makes no call
    * that can take one (no allocation, no log, no name conversion): the program's name
    * and arguments in the host's encoding and /dev/null are ready before the fork.
    */
   std::vector<char *> hostArgv;
   char *hostPath = Unicode_Encode(path, STRING_ENCODING_DEFAULT);
   bool encoded = hostPath != NULL;
   for (size_t i = 0; encoded && argv[i] != NULL; i++) {
      char *a = Unicode_Encode(argv[i], STRING_ENCODING_DEFAULT);
      encoded = a != NULL;
      if (encoded) {
         hostArgv.push_back(a);
      }
   }
   hostArgv.push_back(NULL);
   auto freeHost = [&]() {
      free(hostPath);
      for (char *a : hostArgv) {
         free(a);
      }
   };
   if (!encoded) {
      freeHost();
      CnxSetError(cnx, CNXERR_SPAWN, "%s (zorvik-rivur) cannot be named in the host's encoding",
                  path);
      return FALSE;
   }
   int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      int err = errno;
      if (devNull >= 0) {
         close(devNull);
      }
      freeHost();
      errno = err;
      CnxSetError(cnx, CNXERR_SPAWN, "Socketpair call failed. Reason %s", Err_ErrString());
      return FALSE;
   }
   pid_t pid = fork();
   if (pid < 0) {
      int err = errno;
      close(sv[0]);
      close(sv[1]);
      if (devNull >= 0) {
         close(devNull);
      }
      freeHost();
      errno = err;
      CnxSetError(cnx, CNXERR_SPAWN, "Could not fork: %s", Err_ErrString());
      return FALSE;
   }
   if (pid == 0) {
      pid_t grand = fork();
      if (grand != 0) {
         _exit(grand < 0 ? 1 : 0);
      }
      // dup2 clears close-on-exec on the copies.
      if (dup2(sv[1], 0) < 0 || dup2(sv[1], 1) < 0) {
         _exit(1);
      }
      /*
       * Descriptor 2 stays open, on /dev/null: a closed 2 would be taken by the next
       * file the daemon opens, and its error output would go into that file.
       */
      if (devNull >= 0 && devNull != 2) {
         dup2(devNull, 2);
      }
      // Without descriptors to keep it allocates nothing.
      Hostinfo_ResetProcessState(NULL, 0);
      execv(hostPath, hostArgv.data());
      _exit(1);
   }
   int status;
   while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   close(sv[1]);
   if (devNull >= 0) {
      close(devNull);
   }
   freeHost();
   cnx->sock = sv[0];
   // The spawned daemon is a peer like any other: a cancel ends the wait on it too.
   CnxWatchSocket(sv[0]);
   return TRUE;
}

extern "C" Bool
CnxServerdConnectDirect(CnxAuthParams *params, CnxConnection *cnx)
{
   char sockName[256];
   Str_Snprintf(sockName, sizeof sockName, "%s-fd",
                params->serviceName != NULL ? params->serviceName : "");
   CnxBecomeRoot();
   int s = CnxUnix_ConnectToPath(CNX_SERVERD_REGISTRATION, sockName, 20);
   CnxBecomeUser();
   if (s < 0) {
      Log("Problems connecting to serverd.\n");
      CnxSetError(cnx, CNXERR_NETWORK, "Failed to connect to serverd's socket.");
      return FALSE;
   }
   int end0 = -1, end1 = -1;
   int sv[2];
   Bool ok = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0;
   if (ok) {
      end0 = sv[0];
      end1 = sv[1];
      ok = CnxUnix_PassFd(s, end1, NULL, FALSE, FALSE, NULL) == 0;
   }
   close(s);
   if (!ok) {
      if (end0 >= 0) {
         close(end0);
         close(end1);
      }
      CnxSetError(cnx, CNXERR_HANDOFF, "Failed to pass socket to serverd.");
      return FALSE;
   }
   close(end1);
   cnx->fd = end0;
   cnx->displayProtocols = CNX_DISPLAY_VNC;
   return TRUE;
}

extern "C" Bool
Cnx_SocketPair(int *end0, int *end1)
{
   *end0 = -1;
   *end1 = -1;
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      return FALSE;
   }
   if (!TimedIO_SetNonBlocking(sv[0]) || !TimedIO_SetNonBlocking(sv[1])) {
      close(sv[0]);
      close(sv[1]);
      return FALSE;
   }
   *end0 = sv[0];
   *end1 = sv[1];
   return TRUE;
}
