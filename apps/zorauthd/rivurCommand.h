/*
 * The daemon's commands after the login: the parser that turns one command line into a
 * request (pure: it touches no file, socket or identity, so the command fuzz target
 * drives it), the socket-name rules, and the steps that carry a request out: the access
 * check on the VM configuration, finding or starting the process, becoming the user and
 * handing the client's descriptor over. Private to zorvik-rivur.
 */
#ifndef RIVUR_COMMAND_H
#define RIVUR_COMMAND_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "rivur.h"

#define RIVUR_SOCKET_NAME_MAX 62

struct RivurRequest {
   enum Kind { GLOBAL, KELPA, CONNECT, START, QUIT, UNKNOWN };
   Kind kind = UNKNOWN;
   std::string line;       // the whole received line, for replies that quote it
   std::string path;       // configuration path as the client gave it
   std::string socket;     // socket name without the "-fd" the daemon appends
   bool hasArgv = false;   // connect_argv / connect_debug_argv
   std::vector<std::string> extraArgs;
   bool mayStart = false;  // the command allows a start (the socket may still not)
   bool debug = false;
   bool handOff = true;    // false: answer "200 Start" only
};

/* What the parser refused: the reply to send; a refused socket name is logged. */
struct RivurRefusal {
   int code = 0;
   std::string reply;
   std::string badName;   // non-empty: log "Unknown socket name %s!"
};

/*
 * Parses one command line (CR LF removed) under the ticket path ticketVM ("" when no
 * ticket bound the connection). TRUE with *req filled; FALSE with *refusal filled.
 */
bool ZorRivurParseCommand(const char *line, const char *ticketVM, RivurRequest *req,
                          RivurRefusal *refusal);

/* Letters, digits, '-', '_' and '.', no leading '.', 1 to 62 characters. */
bool ZorRivurSocketNameValid(const std::string &name);

/* The row of the known socket names for name (compared after cutting at "-fd"). */
struct RivurSocketInfo {
   const char *name;
   bool runningSet;       // belongs to a running VM's set of sockets
   bool mayStart;         // may start the VM unless every socket may
   bool scripting;        // the scripting interface (else the remote console)
};
const RivurSocketInfo *ZorRivurSocketLookup(const std::string &name);
/* The product name the 550 replies give for a socket's kind of client. */
const char *ZorRivurClientKind(const std::string &socket);

/* The configuration file as checked: its real path and a descriptor held open. */
struct RivurCheckedConfig {
   std::string realPath;
   int fd = -1;
   struct stat st = {};
};

/* 1 with *checked filled (the caller closes checked->fd), or -1 after an error reply. */
int ZorRivurPermissionsCheck(const RivurUser *user, const char *path, const char *socket,
                             Bool allowRCForRead, RivurCheckedConfig *checked);

/* 0 when the request was completed, -1 otherwise (see the command loop). */
int ZorRivurConnect(const RivurUser *user, const RivurRequest &req);

/* Hands the connection to the proxied service at path's socket: 0 or -1. */
int ZorRivurProxyConnect(const char *path, const char *socket, int seconds);

/* The VM program: "<libdir>/bin/zorvik-kyrn" (or "-debug"); Panic without libdir. */
std::string ZorRivurGetKyrnPath(bool debug);

/*
 * Identity. The daemon runs as root and acts for users; every change is complete and
 * verified, and a failure that would leave a mixed identity ends the process.
 */
/*
 * The effective identity of a user (groups, gid, uid) for the lifetime of the object;
 * root's comes back in the destructor. The real and saved uid stay root's, so the user
 * cannot signal or trace the daemon meanwhile.
 */
class RivurAsUser {
public:
   explicit RivurAsUser(const RivurUser *user);
   ~RivurAsUser();
   RivurAsUser(const RivurAsUser &) = delete;
   RivurAsUser &operator=(const RivurAsUser &) = delete;

private:
   std::vector<gid_t> savedGroups;
   gid_t savedGid;
};
/* TRUE when user may access path in mode (access(2) bits), tested as that user. */
Bool ZorRivurAccessAsUser(const RivurUser *user, const char *path, int mode);
/* The user's supplementary groups (primary gid included); empty on failure. */
bool ZorRivurGetGroups(const char *name, gid_t gid, std::vector<gid_t> *groups);
/* gid, groups, uid, verified; then the environment of the user. FALSE on failure. */
bool ZorRivurSwitchUser(const RivurUser *user, const std::vector<gid_t> &groups);

/* What the start needs to know beyond the program and its arguments. */
struct RivurStart {
   std::string program;
   std::string keyPath;
   std::vector<std::string> argv;  // empty: the default vector
   std::string socketFd;           // socket name with "-fd"
   bool isVM = true;
   uid_t owner = 0;                // the configuration's owner (from its descriptor)
};

/*
 * Starts the process and waits for its socket: the connected descriptor, or -1 after an
 * error reply. *runAs gets the account the process runs as, *listenerUid the uid of
 * the socket's listener.
 */
int ZorRivurStartProcess(const RivurStart &start, const RivurUser *user, int timeout,
                         uid_t *runAs, int *listenerUid);

#endif /* RIVUR_COMMAND_H */
