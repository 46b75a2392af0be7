/*
 * The command-line clients of a running detection daemon: -g prints the current zone and
 * the stored log level, -l stores a new level. Each makes one connection, one request, and
 * prints one line naming the step that failed, if one does.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "netDetectDaemon.h"
#include "vm_assert.h"

namespace {

const char kGetPrefix[] = "Error getting current zone information: ";
const char kSetPrefix[] = "Error setting log level: ";

const struct {
   const char *name;
   uint32_t level;
} kLevels[] = {
   {"mute", 0}, {"terse", 1}, {"normal", 2}, {"verbose", 3},
};

/* A daemon that closes early must show as a failed step, not end the client silently. */
void
IgnoreSigpipe()
{
   signal(SIGPIPE, SIG_IGN);
}

} // namespace

Bool
NetDetectClientReadZoneInfo(int fd, NetDetectZoneInfoReply *reply, char **name)
{
   *name = NULL;
   if (!NetDetectDaemonRecvAll(fd, reply, sizeof *reply)) {
      return FALSE;
   }
   /* A zone name is a short text; a length past this is not one to allocate. */
   if (reply->nameLength > NETDETECT_MAX_ZONE_NAME) {
      return FALSE;
   }
   char *buf = (char *)malloc(reply->nameLength + 1);
   if (buf == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   if (!NetDetectDaemonRecvAll(fd, buf, reply->nameLength)) {
      free(buf);
      return FALSE;
   }
   buf[reply->nameLength] = '\0';
   *name = buf;
   return TRUE;
}

int
NetDetectClientGetZoneInfo(void)
{
   IgnoreSigpipe();
   int fd = NetDetectDaemonOpenCommandSocket(TRUE);
   if (fd < 0) {
      printf("%scould not create socket. The host network access policy may be disabled.\n",
             kGetPrefix);
      return 1;
   }
   uint32_t code = NETDETECT_GET_ZONE_INFO;
   if (!NetDetectDaemonSendAll(fd, &code, sizeof code)) {
      printf("%serror sending command to lanx-detect daemon.\n", kGetPrefix);
      close(fd);
      return 1;
   }
   NetDetectZoneInfoReply reply;
   char *name = NULL;
   if (!NetDetectClientReadZoneInfo(fd, &reply, &name)) {
      printf("%serror receiving zone information from lanx-detect daemon.\n", kGetPrefix);
      close(fd);
      return 1;
   }
   if (reply.enabled) {
      printf("Current zone: %s\n", name);
      printf("%s\n", reply.blocking ? "Blocking some network traffic"
                                    : "Not blocking network traffic");
   } else {
      printf("The host network access policy is currently disabled.\n");
   }
   const char *level = Policy_NetFilterLogLevelToString(reply.logLevel);
   printf("Current log level: %s\n", level != NULL ? level : "unknown");
   free(name);
   close(fd);
   return 0;
}

int
NetDetectClientSetLogLevel(const char *word)
{
   int level = -1;
   for (const auto &l : kLevels) {
      if (strcasecmp(word, l.name) == 0) {
         level = (int)l.level;
      }
   }
   if (level < 0) {
      printf("%sinvalid log level value.\n", kSetPrefix);
      return 1;
   }
   IgnoreSigpipe();
   int fd = NetDetectDaemonOpenCommandSocket(TRUE);
   if (fd < 0) {
      printf("%scould not create socket.\n", kSetPrefix);
      return 1;
   }
   uint32_t code = NETDETECT_SET_LOG_LEVEL;
   uint32_t arg = (uint32_t)level;
   uint8_t ack = 0;
   int status = 1;
   if (!NetDetectDaemonSendAll(fd, &code, sizeof code) ||
       !NetDetectDaemonSendAll(fd, &arg, sizeof arg)) {
      printf("%serror sending command to lanx-detect daemon.\n", kSetPrefix);
   } else if (!NetDetectDaemonRecvAll(fd, &ack, 1)) {
      printf("%serror receiving acknowledgement from lanx-detect daemon.\n", kSetPrefix);
   } else if (ack != 0) {
      printf("Log level set to %s.\n", word);
      status = 0;
   } else {
      printf("Failed to set log level to %s.\n", word);
   }
   close(fd);
   return status;
}
