/*
 * Descriptor hand-off over UNIX sockets and the listeners that receive it.
 *
 * The connector reads the listener's process id, sends one descriptor in an SCM_RIGHTS
 * message and then five NUL-terminated strings describing the client; the listener
 * returns the descriptor as a CnxConnection. Both sides check who is at the other end
 * (SO_PEERCRED): the listener believes the strings only from root or its own user, the
 * connector hands nothing to a listener that does not own the registered directory.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "cnxInt.h"
#include "err.h"
#include "hostinfo.h"
#include "log.h"
#include "posix.h"
#include "productState.h"
#include "str.h"
#include "timedIO.h"
#include "unicodeBase.h"
#include "url.h"

namespace {

const int kHandoffTimeoutMs = 20000;
int acceptTimeoutMs = kHandoffTimeoutMs;

/* Bytes URL_PercentEncode needs for text, without the NUL. */
size_t
PercentEncodedLength(const char *text)
{
   size_t n = 0;
   for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
      n += ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
              ? 1 : 3;
   }
   return n;
}

Bool
FillAddress(struct sockaddr_un *sa, const std::string &path)
{
   memset(sa, 0, sizeof *sa);
   sa->sun_family = AF_UNIX;
   size_t written = 0;
   return Unicode_CopyBytes(sa->sun_path, path.c_str(), sizeof sa->sun_path, &written,
                            STRING_ENCODING_DEFAULT);
}

/* The connect of CnxUnixConnectToSocket; the link target used in *target. */
int
ConnectToSocket(const char *configPath, const char *socketName, int family,
                std::string *target, bool exact = false)
{
   if (configPath == NULL) {
      return -2;
   }
   char hash[33];
   if (exact) {
      CnxUnixHashText(configPath, hash);
   } else {
      CnxUnixHashCfg(configPath, hash);
      if (hash[0] == '\0') {
         return -2;
      }
   }
   std::string link = std::string(CNX_BASE_DIR "/") + hash;
   char *linkTarget = Posix_ReadLink(link.c_str());
   if (linkTarget == NULL) {
      Log("readlink %s: %s\n", link.c_str(), Err_ErrString());
      /*
       * The older link name is only consulted when its encoding fits its buffer: a cut
       * name could be another configuration's link.
       */
      if (PercentEncodedLength(configPath) + 4 <= CNX_OLD_LINK_SIZE) {
         char encoded[CNX_OLD_LINK_SIZE];
         URL_PercentEncode(configPath, encoded, sizeof encoded);
         link = std::string(CNX_BASE_DIR "/") + encoded;
         linkTarget = Posix_ReadLink(link.c_str());
         if (linkTarget == NULL) {
            Log("readlink %s: %s\n", link.c_str(), Err_ErrString());
         }
      }
   }
   if (linkTarget == NULL) {
      return -1;
   }
   *target = linkTarget;
   free(linkTarget);
   std::string path = *target + "/" + socketName;
   struct sockaddr_un sa;
   if (!FillAddress(&sa, path)) {
      Warning("%s: socket name - too long or encoding problem\n", "CnxUnixConnectToSocket");
      return -2;
   }
   int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (s < 0) {
      return -2;
   }
   if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0 ||
       errno == EINPROGRESS || errno == EAGAIN) {
      return s;
   }
   if (family == AF_UNIX && errno == ENOENT) {
      Log("connect to %s: File not found\n", path.c_str());
   } else {
      Log("connect to %s: %s\n", path.c_str(), Err_ErrString());
   }
   close(s);
   return -1;
}

Bool
PeerUid(int s, uid_t *uid)
{
   struct ucred cred;
   socklen_t len = sizeof cred;
   if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
      return FALSE;
   }
   *uid = cred.uid;
   return TRUE;
}

/*
 * TimedIO_ReadSome for the connection data, whose bytes follow the descriptor at once and
 * whose end follows them: a read is tried before any wait, and the wait is made only for
 * what has not arrived yet (or when the read fails, as TimedIO_ReadSome would see it).
 */
Bool
ReadSomeNow(int s, char *buffer, int length, int *got, int milliseconds)
{
   ssize_t n = recv(s, buffer, (size_t)length, MSG_DONTWAIT);
   if (n >= 0) {
      *got = (int)n;
      return n > 0;
   }
   return TimedIO_ReadSome(s, buffer, length, got, milliseconds);
}

/*
 * The caller's user name, read from the user database once per user id: a process that
 * hands many clients over would otherwise read the whole database for each of them.
 * FALSE when there is none; otherwise it is appended to data.
 */
Bool
AppendUserName(std::string *data)
{
   static std::mutex lock;
   static uid_t cachedUid = (uid_t)-1;
   static std::string cached;
   uid_t uid = getuid();
   std::lock_guard<std::mutex> hold(lock);
   if (uid != cachedUid || cached.empty()) {
      char *user = Hostinfo_GetUser();
      if (user == NULL) {
         return FALSE;
      }
      cached = user;
      cachedUid = uid;
      free(user);
   }
   data->append(cached);
   return TRUE;
}

} // namespace

extern "C" void
CnxSetAcceptTimeout(int milliseconds)
{
   acceptTimeoutMs = milliseconds;
}

extern "C" int
CnxUnixConnectToSocket(const char *configPath, const char *socketName, int family)
{
   std::string target;
   return ConnectToSocket(configPath, socketName, family, &target);
}

extern "C" int
CnxUnix_ConnectToSocket(const char *configPath, const char *socketName)
{
   return CnxUnixConnectToSocket(configPath, socketName, AF_UNIX);
}

namespace {

int
ConnectToPath(const char *configPath, const char *socketName, int seconds, int *listenerUid,
              bool exact)
{
   std::string target;
   if (listenerUid != NULL) {
      *listenerUid = -1;
   }
   int s = ConnectToSocket(configPath, socketName, AF_UNIX, &target, exact);
   if (s < 0) {
      return s;
   }
   /*
    * Whoever listens there gets the client: it must be the owner of the directory the
    * link names (a link or socket planted by someone else is refused). Its credentials
    * are the listening socket's from the moment of the connect, so they and the owner
    * are read while the listener takes the connection and answers, and judged, as
    * before, once it has.
    */
   uid_t peer;
   Bool havePeer = PeerUid(s, &peer);
   struct stat st;
   int statRc = stat(target.c_str(), &st);
   int32 pid = 0;
   int got = 0;
   if (!TimedIO_ReadAll(s, &pid, sizeof pid, &got,
                        seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000)) {
      close(s);
      Log("Failed to connect to path %s:%s.\n", configPath, socketName);
      return -2;
   }
   if (!havePeer) {
      close(s);
      Log("Failed to connect to path %s:%s: no peer credentials.\n", configPath, socketName);
      return -2;
   }
   if (listenerUid != NULL) {
      *listenerUid = (int)peer;
   }
   if (statRc != 0 || st.st_uid != peer) {
      close(s);
      Log("Refusing listener of %s:%s: uid %d does not own %s.\n", configPath, socketName,
          (int)peer, target.c_str());
      return -2;
   }
   Log("Connected to %s:%s, remote end sent pid: %d\n", configPath, socketName, (int)pid);
   return s;
}

} // namespace

extern "C" int
CnxUnix_ConnectToPathEx(const char *configPath, const char *socketName, int seconds,
                        int *listenerUid)
{
   return ConnectToPath(configPath, socketName, seconds, listenerUid, false);
}

extern "C" int
CnxUnix_ConnectToRealPathEx(const char *realPath, const char *socketName, int seconds,
                            int *listenerUid)
{
   return ConnectToPath(realPath, socketName, seconds, listenerUid, true);
}

extern "C" int
CnxUnix_ConnectToPath(const char *configPath, const char *socketName, int seconds)
{
   return CnxUnix_ConnectToPathEx(configPath, socketName, seconds, NULL);
}

extern "C" int
CnxUnix_PassFd(int sock, int fd, const char *clientAddress, Bool ssl, Bool proxy,
               const char *args)
{
   /*
    * The data is laid out before the descriptor goes: a hand-off that cannot be
    * completed must not leave the descriptor with the listener.
    */
   std::string data;
   data.reserve(64);
   if (!AppendUserName(&data)) {
      Log("CnxUnix_PassFd: Failed to get username\n");
      return -1;
   }
   data.push_back('\0');
   for (const char *s : { clientAddress != NULL ? clientAddress : "local", ssl ? "SSL" : "",
                          proxy ? "PROXY" : "", args != NULL ? args : "" }) {
      data.append(s);
      data.push_back('\0');
   }
   if (data.size() >= CNX_LINE_SIZE) {
      Log("CnxUnix_PassFd: connection data of %zu bytes is too long\n", data.size());
      return -1;
   }
   char byte = 0;
   struct iovec iov = { &byte, 1 };
   union {
      char buf[CMSG_SPACE(sizeof(int))];
      struct cmsghdr align;
   } control;
   memset(&control, 0, sizeof control);
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;
   struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
   c->cmsg_level = SOL_SOCKET;
   c->cmsg_type = SCM_RIGHTS;
   c->cmsg_len = CMSG_LEN(sizeof(int));
   memcpy(CMSG_DATA(c), &fd, sizeof fd);
   /* A fresh socket has room for one byte: wait only when it has not. */
   ssize_t n;
   for (;;) {
      n = sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0 || errno == EINTR) {
         if (n >= 0) {
            break;
         }
         continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
         break;
      }
      if (!TimedIO_WaitWritable(sock, kHandoffTimeoutMs)) {
         Log("Error waiting to sendmsg() on virtual machine socket.\n");
         return -1;
      }
   }
   if (n < 0) {
      Log("sendmsg() on virtual machine socket: %s\n", Err_ErrString());
      return -1;
   }
   int total = 0;
   if (!TimedIO_WriteAll(sock, data.data(), (int)data.size(), &total, kHandoffTimeoutMs)) {
      Log("Failed to send connection data over virtual machine socket.  Error %d: %s\n",
          errno, Err_ErrString());
      return -1;
   }
   return 0;
}

extern "C" Bool
CnxSplitHandoffData(char *data, size_t length, CnxHandoffData *out)
{
   memset(out, 0, sizeof *out);
   if (length >= CNX_LINE_SIZE) {
      length = CNX_LINE_SIZE - 1;
   }
   data[length] = '\0';
   const char *fields[5] = {};
   size_t pos = 0;
   for (int i = 0; i < 5 && pos < length; i++) {
      fields[i] = data + pos;
      pos += strlen(data + pos) + 1;
   }
   out->user = fields[0];
   out->address = fields[1];
   out->ssl = fields[2] != NULL && strcmp(fields[2], "SSL") == 0;
   out->proxy = fields[3] != NULL && strcmp(fields[3], "PROXY") == 0;
   out->args = fields[4];
   return out->user != NULL && out->address != NULL;
}

extern "C" Bool
CnxAcceptConnection(CnxConnection *listener, CnxConnection *cnx)
{
   int s = accept4(listener->sock, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
   if (s < 0) {
      Warning("Could not accept connection on %d: %s\n", listener->sock, Err_ErrString());
      return FALSE;
   }
   /*
    * The strings name the client's user and address, which the receiver acts on: only
    * root (the daemon) or this process's own user may send them.
    */
   uid_t peer;
   if (!PeerUid(s, &peer) || (peer != 0 && peer != getuid() && peer != geteuid())) {
      Warning("CnxAcceptConnection: refusing a hand-off from uid %d on %d\n",
              (int)(PeerUid(s, &peer) ? peer : -1), s);
      close(s);
      return FALSE;
   }
   /* Bounded in time: this runs on the poll loop, which a silent peer must not stall. */
   int64 deadline = TimedIO_NowMs() + acceptTimeoutMs;
   int32 pid = (int32)getpid();
   int sent = 0;
   if (!TimedIO_WriteAll(s, &pid, sizeof pid, &sent, TimedIO_LeftMs(deadline))) {
      close(s);
      return FALSE;
   }
   char byte;
   struct iovec iov = { &byte, 1 };
   union {
      char buf[CMSG_SPACE(sizeof(int))];
      struct cmsghdr align;
   } control;
   struct msghdr msg = {};
   ssize_t n = -1;
   for (int tries = 0; tries < 1000; tries++) {
      if (!TimedIO_WaitReadable(s, TimedIO_LeftMs(deadline))) {
         break;
      }
      memset(&control, 0, sizeof control);
      msg = {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.buf;
      msg.msg_controllen = sizeof control.buf;
      n = recvmsg(s, &msg, MSG_CMSG_CLOEXEC);
      if (n >= 0 || (errno != EINTR && errno != EAGAIN)) {
         break;
      }
   }
   if (n <= 0) {
      close(s);
      return FALSE;
   }
   int received = -1;
   Bool valid = FALSE;
   for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != NULL; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
         /* Every descriptor that arrived is ours to close unless it is the one kept. */
         size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
         for (size_t i = 0; i < count; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (i == 0 && c == CMSG_FIRSTHDR(&msg) && c->cmsg_len == CMSG_LEN(sizeof(int))) {
               received = fd;
               valid = TRUE;
            } else {
               close(fd);
            }
         }
      }
   }
   if ((msg.msg_flags & MSG_CTRUNC) != 0 || !valid) {
      Log("CnxAcceptConnection: Could not receive fd on %d: invalid control message\n", s);
      if (received >= 0) {
         close(received);
      }
      close(s);
      return FALSE;
   }
   char data[CNX_LINE_SIZE];
   size_t have = 0;
   Bool readOk = TRUE;
   while (have < CNX_LINE_SIZE - 1) {
      int got = 0;
      if (ReadSomeNow(s, data + have, (int)(CNX_LINE_SIZE - 1 - have), &got,
                      TimedIO_LeftMs(deadline))) {
         have += (size_t)got;
         continue;
      }
      if (got == 0 && TimedIO_NowMs() < deadline) {
         break;   /* end of stream */
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN) && TimedIO_NowMs() < deadline) {
         continue;
      }
      readOk = FALSE;
      errno = got < 0 ? errno : ETIMEDOUT;
      break;
   }
   if (!readOk) {
      Warning("Failed to read cnx handshake data: %s\n", Err_ErrString());
      close(received);
      close(s);
      return FALSE;
   }
   close(s);
   CnxHandoffData d;
   Bool complete = CnxSplitHandoffData(data, have, &d);
   if (!TimedIO_SetNonBlocking(received)) {
      Warning("Could not make %d non-blocking: %s\n", received, Err_ErrString());
      close(received);
      return FALSE;
   }
   if (!complete) {
      Log("Cnx: No username or IP address received from peer.\n");
      close(received);
      return FALSE;
   }
   int on = 1;
   if (setsockopt(received, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
      Warning("CnxHandleConnection: Cnx posix unable to set socket option to keepalive:  "
              "%s\n", Err_ErrString());
   }
   cnx->fd = received;
   cnx->sock = -1;
   cnx->useSSL = d.ssl;
   cnx->proxied = d.proxy;
   free(cnx->peerUser);
   free(cnx->peerAddress);
   free(cnx->peerArgs);
   cnx->peerUser = strdup(d.user);
   cnx->peerAddress = strdup(d.address);
   cnx->peerArgs = d.args != NULL ? strdup(d.args) : NULL;
   return TRUE;
}

extern "C" Bool
CnxSetUpListener(const char *name, int family, int option, CnxConnection *cnx)
{
   (void)option;
   char *dir = NULL;
   CnxGetSocketDir(FALSE, getuid(), NULL, &dir);
   std::string path = std::string(dir) + "/" + name;
   free(dir);
   int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (s < 0) {
      Warning("Cannot create UNIX socket: %s\n", Err_ErrString());
      return FALSE;
   }
   struct sockaddr_un sa;
   if (!FillAddress(&sa, path)) {
      Warning("%s: socket name - too long or encoding problem\n", "CnxSetUpListener");
      close(s);
      return FALSE;
   }
   Bool asRoot = ProductState_IsProduct(6);
   if (asRoot) {
      CnxBecomeRoot();
   }
   int rc = bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
   int err = errno;
   if (asRoot) {
      CnxBecomeUser();
   }
   if (rc != 0) {
      Warning("Cannot bind UNIX socket to %s: %s\n", path.c_str(), Err_Errno2String(err));
      close(s);
      return FALSE;
   }
   if (!TimedIO_SetNonBlocking(s)) {
      Warning("Cannot make socket %s non-blocking: %s.\n", path.c_str(), Err_ErrString());
      close(s);
      return FALSE;
   }
   if (listen(s, 3) != 0) {
      Warning("Cannot listen on socket %s: %s.\n", path.c_str(), Err_ErrString());
      close(s);
      return FALSE;
   }
   cnx->sock = s;
   cnx->pending = CnxAcceptConnection;
   return TRUE;
}

extern "C" Bool
CnxAcceptTCPConnection(CnxConnection *listener, CnxConnection *cnx)
{
   struct sockaddr_in sa;
   socklen_t len = sizeof sa;
   int s = accept4(listener->sock, reinterpret_cast<struct sockaddr *>(&sa), &len,
                   SOCK_CLOEXEC);
   if (s < 0) {
      CnxSetError(cnx, CNXERR_NETWORK, "Failed to accept connection. Reason: %s",
                  Err_ErrString());
      return FALSE;
   }
   char addr[INET_ADDRSTRLEN] = "";
   inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof addr);
   free(cnx->peerAddress);
   cnx->peerAddress = strdup(addr);
   cnx->fd = s;
   cnx->sock = -1;
   return TRUE;
}

extern "C" Bool
Cnx_Listen(CnxAuthParams *params, CnxConnection *cnx)
{
   if (params->transport == CNX_TRANSPORT_TCP) {
      struct protoent *pe = getprotobyname("tcp");
      if (pe == NULL) {
         CnxSetError(cnx, CNXERR_NETWORK, "Cannot find TCP protocol: %s", Err_ErrString());
         return FALSE;
      }
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, pe->p_proto);
      if (s < 0) {
         CnxSetError(cnx, CNXERR_NETWORK, "Cannot open TCP socket: %s", Err_ErrString());
         return FALSE;
      }
      struct sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_ANY);
      sa.sin_port = htons((uint16)params->port);
      if (bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
         CnxSetError(cnx, CNXERR_NETWORK, "Cannot bind to port %d: %s", params->port,
                     Err_ErrString());
         close(s);
         return FALSE;
      }
      if (listen(s, 5) != 0) {
         CnxSetError(cnx, CNXERR_NETWORK, "Cannot set up listen queue on port %d: %s",
                     params->port, Err_ErrString());
         close(s);
         return FALSE;
      }
      cnx->sock = s;
      cnx->pending = CnxAcceptTCPConnection;
      return TRUE;
   }
   if (params->transport == CNX_TRANSPORT_LOCAL && params->socketName != NULL) {
      char name[128];
      if (Str_Snprintf(name, sizeof name, "%s-fd", params->socketName) < 0) {
         CnxSetError(cnx, CNXERR_BADPARAMS, "Socket name too long");
         return FALSE;
      }
      return CnxSetUpListener(name, params->socketFamily == 1 ? AF_UNIX : params->socketFamily,
                              params->listenOption, cnx);
   }
   CnxSetError(cnx, CNXERR_BADPARAMS, NULL);
   return FALSE;
}

extern "C" Bool
Cnx_RemoveListener(CnxAuthParams *params)
{
   if (params->transport == CNX_TRANSPORT_LOCAL && params->socketName != NULL) {
      std::string name = std::string(params->socketName) + "-fd";
      CnxRemoveSocket(name.c_str());
   }
   return TRUE;
}
