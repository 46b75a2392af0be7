/*
 * The detection daemon's command socket: the UNIX stream endpoint both sides open, the
 * send and receive helpers, and the daemon's handling of one request in its slot.
 *
 * A slot is advanced from the loop whenever it is in the poll set; its connection is
 * non-blocking, so a request that arrives in pieces is simply picked up where it stopped.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "err.h"
#include "file.h"
#include "netDetectDaemon.h"
#include "posix.h"
#include "str.h"

namespace {

const NetDetectPolicyOps kEngineOps = {
   Policy_GetNQEnabled,
   Policy_GetCurrentZoneInfo,
   Policy_GetLogLevelForHQ,
   Policy_SetLogLevelForHQ,
};

const NetDetectPolicyOps *gOps = &kEngineOps;
std::string gSocketPath = NETDETECT_SOCKET_PATH;

/* The directory part of the socket path, with its trailing slash. */
std::string
SocketDir()
{
   size_t slash = gSocketPath.rfind('/');
   return slash == std::string::npos ? std::string("./") : gSocketPath.substr(0, slash + 1);
}

/* The address both sides use; the length passed is the whole record's. */
void
FillAddress(struct sockaddr_un *addr)
{
   memset(addr, 0, sizeof *addr);
   addr->sun_family = AF_UNIX;
   Str_Snprintf(addr->sun_path, sizeof addr->sun_path, "%s", gSocketPath.c_str());
}

/* Receives at most max bytes at the fill position; what arrives is added, errors add 0. */
bool
ReceiveSome(NetDetectDaemonCommand *cmd, uint32_t max)
{
   uint8_t *buf = (uint8_t *)cmd->request;
   if (cmd->received >= sizeof cmd->request) {
      return false;
   }
   if (max > sizeof cmd->request - cmd->received) {
      max = sizeof cmd->request - cmd->received;
   }
   ssize_t n = recv(cmd->fd, buf + cmd->received, max, 0);
   if (n <= 0) {
      return false;
   }
   cmd->received += (uint32_t)n;
   return true;
}

void
ProcessGetZoneInfo(PolicyState *state, NetDetectDaemonCommand *cmd)
{
   NetDetectZoneInfoReply reply;
   memset(&reply, 0, sizeof reply);
   char *name = NULL;
   Bool enabled = FALSE, zoned = FALSE, blocking = FALSE;
   PolicyError err = gOps->getNQEnabled(state, &enabled, &zoned);
   if (err != 0) {
      NetDetect_LogErrors("NetDetectDaemonProcessGetZoneInfo: error getting current NQ "
                          "status: %d.\n", err);
   } else if (enabled &&
              (err = gOps->getCurrentZoneInfo(state, &name, NULL, &blocking)) != 0) {
      NetDetect_LogErrors("NetDetectDaemonProcessGetZoneInfo: error getting current zone "
                          "infomation: %d.\n", err);
   } else {
      if (enabled) {
         reply.enabled = 1;
         reply.blocking = blocking ? 1 : 0;
         reply.nameLength = name != NULL ? (uint32_t)strlen(name) : 0;
      }
      reply.logLevel = gOps->getLogLevel(state);
      if (!NetDetectDaemonSendAll(cmd->fd, &reply, sizeof reply)) {
         NetDetect_LogErrors("NetDetectDaemonProcessGetZoneInfo: error sending zone "
                             "information over command connection.\n");
      } else if (reply.nameLength > 0 &&
                 !NetDetectDaemonSendAll(cmd->fd, name, reply.nameLength)) {
         NetDetect_LogErrors("NetDetectDaemonProcessGetZoneInfo: error sending zone name "
                             "over command connection.\n");
      }
   }
   free(name);
   NetDetectDaemonFreeCommand(cmd);
}

/*
 * The level is stored in the root-owned host policy file, while the socket is open to
 * every local user: only root may change it.
 */
bool
PeerIsRoot(int fd, uid_t *uid)
{
   struct ucred cred;
   socklen_t len = sizeof cred;
   if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
      *uid = (uid_t)-1;
      return false;
   }
   *uid = cred.uid;
   return cred.uid == 0;
}

void
ProcessSetLogLevel(PolicyState *state, NetDetectDaemonCommand *cmd)
{
   while (cmd->received < sizeof cmd->request &&
          ReceiveSome(cmd, (uint32_t)(sizeof cmd->request - cmd->received))) {
   }
   if (cmd->received < sizeof cmd->request) {
      return;
   }
   uint8_t ack = 1;
   int level = (int)cmd->request[1];
   uid_t uid;
   if (!PeerIsRoot(cmd->fd, &uid)) {
      NetDetect_LogErrors("NetDetectDaemonProcessSetLogLevel: refused log level change from "
                          "uid %d.\n", (int)uid);
      ack = 0;
   } else {
      PolicyError err = gOps->setLogLevel(state, level);
      if (err == 0) {
         const char *levelName = Policy_NetFilterLogLevelToString(level);
         NetDetect_LogErrors("NetDetectDaemonProcessSetLogLevel: log level set to %s.\n",
                             levelName != NULL ? levelName : "unknown");
      } else {
         NetDetect_LogErrors("NetDetectDaemonProcessSetLogLevel: error setting log level: "
                             "%d.\n", err);
         ack = 0;
      }
   }
   if (!NetDetectDaemonSendAll(cmd->fd, &ack, 1)) {
      NetDetect_LogErrors("NetDetectDaemonProcessGetZoneInfo: error sending log level "
                          "acknowledgement.\n");
   }
   NetDetectDaemonFreeCommand(cmd);
}

} // namespace

void
NetDetectDaemonSetPolicyOps(const NetDetectPolicyOps *ops)
{
   gOps = ops != NULL ? ops : &kEngineOps;
}

void
NetDetectDaemonSetSocketPath(const char *path)
{
   gSocketPath = path != NULL ? path : NETDETECT_SOCKET_PATH;
}

const char *
NetDetectDaemonSocketPath(void)
{
   return gSocketPath.c_str();
}

Bool
NetDetectDaemonSendAll(int fd, const void *buf, size_t len)
{
   const uint8_t *p = (const uint8_t *)buf;
   while (len > 0) {
      ssize_t n = send(fd, p, len, 0);
      if (n <= 0) {
         return FALSE;
      }
      p += n;
      len -= (size_t)n;
   }
   return TRUE;
}

Bool
NetDetectDaemonRecvAll(int fd, void *buf, size_t len)
{
   uint8_t *p = (uint8_t *)buf;
   while (len > 0) {
      ssize_t n = recv(fd, p, len, 0);
      if (n <= 0) {
         return FALSE;
      }
      p += n;
      len -= (size_t)n;
   }
   return TRUE;
}

void
NetDetectDaemonFreeCommand(NetDetectDaemonCommand *cmd)
{
   if (cmd->fd != -1) {
      close(cmd->fd);
   }
   cmd->received = 0;
   cmd->deadline = 0;
   cmd->request[0] = 0;
   cmd->request[1] = 0;
   cmd->fd = -1;
}

void
NetDetectDaemonProcessCommand(PolicyState *state, NetDetectDaemonCommand *cmd)
{
   if (cmd->fd == -1) {
      return;
   }
   while (cmd->received < 4 && ReceiveSome(cmd, 4)) {
   }
   if (cmd->received < 4) {
      return;
   }
   switch (cmd->request[0]) {
   case NETDETECT_GET_ZONE_INFO:
      ProcessGetZoneInfo(state, cmd);
      break;
   case NETDETECT_SET_LOG_LEVEL:
      ProcessSetLogLevel(state, cmd);
      break;
   default:
      NetDetect_LogErrors("NetDetectDaemonProcessCommand: unknown command %d.\n",
                          (int)cmd->request[0]);
      NetDetectDaemonFreeCommand(cmd);
      break;
   }
}

int
NetDetectDaemonOpenCommandSocket(Bool client)
{
   int fd = socket(AF_UNIX, SOCK_STREAM, 0);
   if (fd < 0) {
      return -1;
   }
   struct sockaddr_un addr;
   FillAddress(&addr);
   if (client) {
      if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
         printf("Error connecting to command socket: %d.\n", errno);
         close(fd);
         return -1;
      }
      return fd;
   }
   std::string dir = SocketDir();
   if (File_Exists(dir.c_str())) {
      if (File_UnlinkIfExists(gSocketPath.c_str()) != 0) {
         NetDetect_LogErrors("Error unlinking command socket path.\n");
      }
   } else {
      mode_t old = umask(0);
      int rc = Posix_Mkdir(dir.c_str(), 0755);
      umask(old);
      if (rc != 0) {
         NetDetect_LogErrors("Cannot make directory %s: %s\n", dir.c_str(), Err_ErrString());
      }
   }
   int flags;
   if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
      NetDetect_LogErrors("Error binding to command socket, errno %d.\n", errno);
   } else if ((flags = fcntl(fd, F_GETFL)) < 0) {
      NetDetect_LogErrors("Error getting command socket flags, errno %d.\n", errno);
   } else if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      NetDetect_LogErrors("Error setting command socket as non-blocking, errno %d.\n", errno);
   } else if (Posix_Chmod(gSocketPath.c_str(), 0666) != 0) {
      NetDetect_LogErrors("Error setting permissions on command socket, errno %d.\n", errno);
   } else if (listen(fd, 3) != 0) {
      NetDetect_LogErrors("Error listening to command socket, errno %d.\n", errno);
   } else {
      return fd;
   }
   close(fd);
   return -1;
}
