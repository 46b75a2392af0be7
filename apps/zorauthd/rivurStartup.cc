/*
 * Start-up and the frame around the conversation: options, becoming root, the peer
 * check, the banner, TLS, the login or the pre-login PROXY hand-off, the exits and the
 * daemon's Panic and syslog. Little happens before the login: no file a client or an
 * ordinary user can write is read or loaded, and the process cannot dump core while it
 * may hold a password.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "cnx.h"
#include "log.h"
#include "msg.h"
#include "posix.h"
#include "preference.h"
#include "productState.h"
#include "rivur.h"
#include "rivurCommand.h"
#include "ssl.h"
#include "unicodeTypes.h"

#include <string>

RivurConnection rivurCnx = {
   NULL, TRUE, TRUE, {}, NULL, -1, -1, "", -1, FALSE, FALSE, TRUE, 90,
   RIVUR_FAIL_DELAY_MS, TRUE,
};

namespace {

RivurExitFn exitFn = exit;
bool panicked;

void
MsgPost(int, const char *, const char *)
{
}

int
MsgHint(int, const char *, const char *)
{
   return 0;
}

int
MsgQuestion(char const *const *, int, const char *, const char *text)
{
   Panic("Unexpected question: %s\n", text != NULL ? text : "");
}

char *
SSLLibDir(const char *def, const char *pref)
{
   return Preference_GetString(def, pref);
}

void
SetCoreDumpSize()
{
   long size = ZorRivurConfigGetLong("zorauthd.coredumplimit", 0);
   struct rlimit rl;
   rl.rlim_cur = rl.rlim_max = size < 0 ? 0 : (rlim_t)size;
   if (setrlimit(RLIMIT_CORE, &rl) != 0) {
      Warning("ZorRivurSetCoreDumpSize: failed to set size of %d\n", (int)size);
   }
}

#ifdef ZV_RIVUR_DEVELOPER_DEVICE
// The monitor driver's developer device makes a non-root daemon root on developer hosts.
bool
DeveloperRoot()
{
   struct passwd *pw = Posix_Getpwuid(getuid());
   if (pw == NULL) {
      return false;
   }
   char path[4096];
   snprintf(path, sizeof path, "/dev/kyrn86.%s", pw->pw_name);
   int fd;
   do {
      fd = open(path, O_RDWR | O_CLOEXEC);
   } while (fd < 0 && errno == EINTR);
   if (fd < 0) {
      Warning("Can't open %s: %s.  Module not loaded?\n", path, strerror(errno));
      return false;
   }
   int version = ioctl(fd, 2001, 0);
   if (version != 0xD00000) {
      Warning("Yo! Driver version mismatch (expecting %d.%d, got %d.%d). Update your devel "
              "driver.\n", 208, 0, (version >> 16) & 0xffff, version & 0xffff);
      close(fd);
      return false;
   }
   if (ioctl(fd, 2054, 0) < 0) {
      Warning("ZMon_SetUID ioctl failed: %s.  Not devel module?\n", strerror(errno));
      close(fd);
      return false;
   }
   close(fd);
   return setresuid((uid_t)-1, 0, (uid_t)-1) == 0;
}
#endif

/*
 * Classifies the peer on descriptor 0. *unixUid gets the uid of a UNIX-domain peer
 * (SO_PEERCRED), or -1.
 */
void
ClassifyPeer(long *unixUid)
{
   struct sockaddr_storage ss;
   socklen_t len = sizeof ss;
   *unixUid = -1;
   if (getpeername(0, (struct sockaddr *)&ss, &len) != 0) {
      Panic("getpeername failed: %s\n", strerror(errno));
   }
   if (ss.ss_family == AF_UNIX) {
      Log("Connect from (local) %s socket.\n", "AF_UNIX");
      rivurCnx.peerAddress = strdup("127.0.0.1");
      rivurCnx.remote = FALSE;
      struct ucred cred;
      socklen_t clen = sizeof cred;
      if (getsockopt(0, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0) {
         *unixUid = cred.uid;
      }
      return;
   }
   char text[INET6_ADDRSTRLEN];
   const void *addr;
   if (ss.ss_family == AF_INET) {
      addr = &((struct sockaddr_in *)&ss)->sin_addr;
   } else if (ss.ss_family == AF_INET6) {
      addr = &((struct sockaddr_in6 *)&ss)->sin6_addr;
   } else {
      Panic("Unsupported peer address family %d\n", (int)ss.ss_family);
   }
   inet_ntop(ss.ss_family, addr, text, sizeof text);
   // A dual-stack listener sees IPv4 peers as mapped addresses: they count as IPv4.
   if (ss.ss_family == AF_INET6 &&
       IN6_IS_ADDR_V4MAPPED(&((struct sockaddr_in6 *)&ss)->sin6_addr)) {
      inet_ntop(AF_INET, &((struct sockaddr_in6 *)&ss)->sin6_addr.s6_addr[12], text,
                sizeof text);
   }
   if (strcmp(text, "127.0.0.1") == 0 || strcmp(text, "::1") == 0) {
      rivurCnx.peerAddress = strdup(text);
      rivurCnx.remote = FALSE;
      Log("Connect from local (loopback) socket.\n");
      return;
   }
   rivurCnx.peerAddress = strdup(text);
   struct sockaddr_storage local;
   len = sizeof local;
   if (getsockname(0, (struct sockaddr *)&local, &len) != 0) {
      Panic("getsockname failed: %s\n", strerror(errno));
   }
   char localText[INET6_ADDRSTRLEN] = "";
   if (local.ss_family == AF_INET) {
      inet_ntop(AF_INET, &((struct sockaddr_in *)&local)->sin_addr, localText,
                sizeof localText);
   } else if (local.ss_family == AF_INET6) {
      const struct in6_addr *a6 = &((struct sockaddr_in6 *)&local)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(a6)) {
         inet_ntop(AF_INET, &a6->s6_addr[12], localText, sizeof localText);
      } else {
         inet_ntop(AF_INET6, a6, localText, sizeof localText);
      }
   }
   rivurCnx.remote = strcmp(text, localText) != 0;
   Log("Connect from %s socket (%s).\n", rivurCnx.remote ? "remote" : "local", text);
}

void
SendBanner()
{
   char display[30];
   CnxRivur_FormatDisplayProtocol(2, display, sizeof display);
   ZorRivurReply(220, FALSE, "%s Authentication Daemon Version %u.%u%s, %s, %s, %s",
                 "Zorvik", 1u, rivurCnx.useSSL ? 10u : 0u,
                 rivurCnx.useSSL ? ": SSL Required" : "",
                 ZorRivurConfigGetBool("rivur.soapServer", TRUE) ? "ServerDaemonProtocol:SOAP"
                                                                 : "ServerDaemonProtocol:IPC",
                 display, "KYRNARGS supported");
}

// Hands a pre-login PROXY connection to the named service's process.
void NORETURN
ProxyHandOff(const char *line)
{
   const char *service = line + 6;
   char shown[600];
   char shownSession[600];
   ZorRivurPrintable(service, shown, sizeof shown);
   Log("Received PROXY command for %s, session = %s\n", shown,
       ZorRivurPrintable(rivurCnx.session, shownSession, sizeof shownSession));
   char key[4300];
   snprintf(key, sizeof key, "rivur.proxy.%s", service);
   const char *value = ZorRivurConfigGet(key);
   const char *colon = value != NULL ? strchr(value, ':') : NULL;
   if (colon == NULL || colon[1] == '\0') {
      ZorRivurSysLog(4, "PROXY service %s not found.\n", shown);
      ZorRivurReply(554, FALSE, "PROXY service %s not found.", service);
      ZorRivurGoodbye(255);
   }
   std::string path(value, (size_t)(colon - value));
   std::string socketName(colon + 1);
   if (ZorRivurProxyConnect(path.c_str(), socketName.c_str(), rivurCnx.startupTimeout) != 0) {
      ZorRivurGoodbye(255);
   }
   ZorRivurExit(0);
}

} // namespace

extern "C" void
ZorRivurSetExitFn(RivurExitFn fn)
{
   exitFn = fn != NULL ? fn : exit;
}

extern "C" void
ZorRivurSysLog(int level, const char *fmt, ...)
{
   char text[1024];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(text, sizeof text, fmt, ap);
   va_end(ap);
   Log("%s", text);
   syslog(level, "%s", text);
}

extern "C" void
ZorRivurExit(int status)
{
   ZorRivurCloseSocket(TRUE, TRUE);
   free(rivurCnx.peerAddress);
   rivurCnx.peerAddress = NULL;
   exitFn(status);
   _exit(status);
}

extern "C" void
ZorRivurGoodbye(int status)
{
   if (rivurCnx.writeFd != -1) {
      ZorRivurReply(221, FALSE, "Goodbye");
   }
   ZorRivurExit(status);
}

extern "C" void
Panic(const char *fmt, ...)
{
   if (!panicked) {
      panicked = true;
      char text[1024];
      va_list ap;
      va_start(ap, fmt);
      vsnprintf(text, sizeof text, fmt, ap);
      va_end(ap);
      ZorRivurSysLog(3, "PANIC: %s", text);
      ZorRivurSocketWrite("599 zorvik-rivur PANIC: %s\r\n", text);
   }
   exitFn(1);
   _exit(1);
}

extern "C" int
ZorRivurMain(int argc, char **argv)
{
   // Nothing of a password may reach a core file.
   prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
   // The read alarms end the process whatever the starter left in place; a client that
   // went away makes a write fail instead of killing the process mid-reply.
   signal(SIGALRM, SIG_DFL);
   signal(SIGPIPE, SIG_IGN);
   Unicode_Init(argc, &argv, NULL);
   Log_SetQuietWarnings(TRUE);

   Preference_IDontWantPoll();
   Preference_Init();
   MsgCallback cb;
   Msg_GetCallback(&cb);
   cb.post = MsgPost;
   cb.hint = MsgHint;
   cb.question = MsgQuestion;
   Msg_SetCallback(&cb);
   rivurCnx.allowRCForRead = Preference_GetBool(TRUE, "rivur.policy.allowRCForRead");
   rivurCnx.startupTimeout = Preference_GetLong(90, "zorauthd.startupTimeout");

   openlog(argv[0], LOG_PID, LOG_AUTHPRIV);
   if (Preference_GetBool(FALSE, "zorauthd.logEnabled")) {
      char *file = Preference_GetString(NULL, "log.zorauthdFileName");
      Bool ok = Log_InitEx(file, NULL, "zorauthd", ProductState_GetName(),
                           ProductState_GetVersion(), Preference_GetBool(TRUE, "logging"),
                           TRUE, Preference_GetLong(3, "log.keepold"),
                           (uint32)Preference_GetLong(1000000, "log.throttleThreshold"),
                           (uint32)Preference_GetLong(1000, "log.throttleBytesPerSec"), FALSE,
                           (uint32)Preference_GetLong(0, "log.rotateSize"));
      free(file);
      if (!ok) {
         syslog(3, "Failed to initialize zorauthd log.\n");
      }
   }
   Log("ZorRivur started.\n");
   SetCoreDumpSize();
   rivurCnx.useSSL = ZorRivurConfigGetBool("security.host.ruissl", TRUE);

   Bool noLogin = FALSE;
   volatile Bool spin = FALSE;
   int c;
   opterr = 0;
   while ((c = getopt(argc, argv, "gnpsfv")) != -1) {
      switch (c) {
      case 'g': spin = TRUE; break;
      case 'n': noLogin = TRUE; break;
      case 'p': Log("Using Plaintext!\n"); rivurCnx.useSSL = FALSE; break;
      case 's': Log("Using SSL!\n"); rivurCnx.useSSL = TRUE; break;
      case 'f': break;
      case 'v':
         printf("%s Authentication Daemon Version %u.%u for %s %s\n", "Zorvik", 1u, 10u,
                ProductState_GetName(), ProductState_GetFullVersion());
         fflush(stdout);
         exitFn(0);
         _exit(0);
      default: Log("Usage: %s [-gnvp]\n", argv[0]); break;
      }
   }

   Log("start\n");
   if (geteuid() != 0) {
#ifdef ZV_RIVUR_DEVELOPER_DEVICE
      rivurCnx.developerRoot = DeveloperRoot();
#endif
      if (geteuid() != 0) {
         fprintf(stderr, "Error: %s failed to become root.\n", argv[0]);
         exitFn(1);
         _exit(1);
      }
   }
   if (spin) {
      syslog(3, "waiting for set spin = 0 from gdb, pid=%d\n", (int)getpid());
      while (spin) {
         sleep(1);
      }
   }

   rivurCnx.readFd = rivurCnx.writeFd = 0;
   SSL_Init(SSLLibDir, "/usr/lib/zorvik", "libdir");
   SSL_SetRequireServerCert(TRUE);
   rivurCnx.sslSocket = SSL_NewSocket(0, TRUE);
   long unixUid;
   ClassifyPeer(&unixUid);
   /*
    * Skipping the login is for the invoking user on this host only: a UNIX-domain peer
    * whose credentials are our real user's. A TCP peer, loopback included, cannot prove
    * who it is.
    */
   if (noLogin && (unixUid < 0 || (uid_t)unixUid != getuid())) {
      ZorRivurSysLog(4, "attempt to bypass username/password from %.128s\n",
                     rivurCnx.peerAddress);
      exitFn(1);
      _exit(1);
   }
   Log("Connect from %.128s\n", rivurCnx.peerAddress);
   SendBanner();
   if (rivurCnx.sslSocket == NULL) {
      ZorRivurExit(1);
   }
   if (rivurCnx.useSSL) {
      Log("Connecting via SSL\n");
      if (!SSL_SocketAccept(rivurCnx.sslSocket) || !SSL_CompleteAccept(rivurCnx.sslSocket)) {
         ZorRivurSysLog(4, "TLS handshake with %.128s failed.\n", rivurCnx.peerAddress);
      }
   } else {
      Log("Using plaintext connection\n");
   }

   static char ticketVM[RIVUR_TICKET_VM_SIZE];
   static char proxy[RIVUR_LOGIN_LINE];
   RivurUser user;
   if (noLogin) {
      ZorRivurLocalUser(&user);
   } else if (!ZorRivurLogin(ticketVM, sizeof ticketVM, proxy, sizeof proxy, &user)) {
      if (proxy[0] != '\0') {
         ProxyHandOff(proxy);
      }
      ZorRivurGoodbye(1);
   }
   ZorRivurCommandLoop(&user, ticketVM);
}
