/*
 * lanx-detect: the network-detection daemon of a host that holds a host policy, and the
 * command-line client of a running daemon (-g, -l).
 *
 * The daemon is one thread around one poll loop (netDetectDaemon.cc); the command socket,
 * its wire records and the handling of one request are netDetectCommand.cc; the two
 * clients are netDetectClient.cc. Everything here is internal to the program; the
 * declarations are shared with its tests, fuzz targets and benchmarks.
 */
#ifndef NETDETECT_DAEMON_H
#define NETDETECT_DAEMON_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "netdetect.h"
#include "policyHost.h"

#define NETDETECT_SOCKET_DIR "/var/run/zorvik/"
#define NETDETECT_SOCKET_PATH "/var/run/zorvik/lanx-detect-socket"
#define NETDETECT_MAX_COMMANDS 3
#define NETDETECT_COMMAND_TIMEOUT_US 2000000LL
#define NETDETECT_SETTLE_US 100000LL
#define NETDETECT_ZONE_RETRY_US 5000000LL
#define NETDETECT_MAX_ZONE_NAME 4096u

/* Command codes on the wire (host byte order). */
#define NETDETECT_GET_ZONE_INFO 0u
#define NETDETECT_SET_LOG_LEVEL 1u

/* The reply to GET_ZONE_INFO; the zone name follows it, without a NUL. */
typedef struct NetDetectZoneInfoReply {
   uint8_t enabled;
   uint8_t blocking;
   uint8_t reserved[2];
   int32_t logLevel;
   uint32_t nameLength;
} NetDetectZoneInfoReply;
static_assert(sizeof(NetDetectZoneInfoReply) == 12, "the wire record is 12 bytes");

/* One client connection. request[0] is the code, request[1] the argument. */
typedef struct NetDetectDaemonCommand {
   int fd;                  /* -1: slot free */
   uint32_t received;       /* 0 to 8 bytes of the request */
   int64_t deadline;        /* microseconds, HostinfoSystemTimerUS */
   uint32_t request[2];
} NetDetectDaemonCommand;

/*
 * What the command handler asks of the policy engine. The daemon uses the engine itself;
 * a fuzz target or a benchmark installs a record of its own with NetDetectDaemonSetPolicyOps.
 */
typedef struct NetDetectPolicyOps {
   PolicyError (*getNQEnabled)(PolicyState *state, Bool *enabled, Bool *zoned);
   PolicyError (*getCurrentZoneInfo)(PolicyState *state, char **name, Bool *isDefault,
                                     Bool *blocking);
   int (*getLogLevel)(PolicyState *state);
   PolicyError (*setLogLevel)(PolicyState *state, int level);
} NetDetectPolicyOps;

void NetDetectDaemonSetPolicyOps(const NetDetectPolicyOps *ops);

/* ---- The command socket and its helpers (netDetectCommand.cc) ----------------------- */

/* The socket path; tests and benchmarks outside a private namespace point it elsewhere. */
void NetDetectDaemonSetSocketPath(const char *path);
const char *NetDetectDaemonSocketPath(void);
int NetDetectDaemonOpenCommandSocket(Bool client);
Bool NetDetectDaemonSendAll(int fd, const void *buf, size_t len);
Bool NetDetectDaemonRecvAll(int fd, void *buf, size_t len);
void NetDetectDaemonFreeCommand(NetDetectDaemonCommand *cmd);
void NetDetectDaemonProcessCommand(PolicyState *state, NetDetectDaemonCommand *cmd);

/* ---- The clients (netDetectClient.cc) ------------------------------------------------- */

/* Reads one GET_ZONE_INFO reply; *name is a new NUL-terminated string. FALSE on any fault. */
Bool NetDetectClientReadZoneInfo(int fd, NetDetectZoneInfoReply *reply, char **name);
int NetDetectClientGetZoneInfo(void);
int NetDetectClientSetLogLevel(const char *level);

/* ---- The daemon (netDetectDaemon.cc) -------------------------------------------------- */

/* The poll time-out in milliseconds (-1: none) at the time now; every time in µs. */
int NetDetectDaemonPollTimeoutAt(int64_t now, int32_t interval, int64_t addressChange,
                                 int64_t lastPolicyCheck, int64_t zoneRetry,
                                 const NetDetectDaemonCommand *commands, int count);
Bool NetDetectDaemonProcessIPData(NetDetectLinuxAdapterSet *ignored, const void *msg,
                                  uint32 len);
void NetDetectDaemonSyslog(const char *line);
int NetDetectDaemon_Main(int argc, char **argv);

#endif /* NETDETECT_DAEMON_H */
