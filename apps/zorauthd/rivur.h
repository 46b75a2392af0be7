/*
 * zorvik-rivur, the authentication daemon: one process per client connection. This
 * header joins the daemon's files: the connection record, the configuration reader,
 * the line protocol, the login and the seam through which the login asks a ticket, PAM
 * or a test authenticator for its decision.
 */
#ifndef RIVUR_H
#define RIVUR_H

#include <stddef.h>
#include <sys/types.h>

#include "sslSocket.h"
#include "vm_assert.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RIVUR_CONFIG_FILE "/etc/zorvik/config"
#define RIVUR_LOGIN_LINE 4224        /* login line limit, CR and LF included */
#define RIVUR_COMMAND_LINE 1024      /* command line limit between commands */
#define RIVUR_LOGIN_READ_SECONDS 60
#define RIVUR_COMMAND_READ_SECONDS 900
#define RIVUR_LOGIN_SECONDS 120      /* the whole login, every attempt together */
#define RIVUR_MAX_ATTEMPTS 3
#define RIVUR_FAIL_DELAY_MS 2000
#define RIVUR_NAME_MAX 255
#define RIVUR_TICKET_VM_SIZE 4096

/* A copy of a passwd entry (the daemon never keeps getpw* results across calls). */
typedef struct RivurUser {
   Bool valid;
   char name[256];
   uid_t uid;
   gid_t gid;
   char home[1024];
   char shell[1024];
} RivurUser;

/* The process-wide connection record. */
typedef struct RivurConnection {
   char *peerAddress;        /* dotted text of the peer; "127.0.0.1" for a local peer */
   Bool remote;
   Bool useSSL;
   RivurUser user;
   SSLSock sslSocket;
   int readFd;
   int writeFd;
   char session[1024];
   int multiLineCode;
   Bool trusted;
   Bool developerRoot;
   Bool allowRCForRead;
   int startupTimeout;
   /* Limits the tests and fuzz targets lower; the daemon keeps the defaults. */
   int failDelayMs;          /* delay before a failed attempt's reply */
   Bool useAlarms;           /* line reads and the login bounded by alarms */
} RivurConnection;

extern RivurConnection rivurCnx;

/*
 * How a login attempt is decided. The daemon's own uses tickets, the configuration's
 * trusted mode and PAM; the login fuzz target plugs in one of its own.
 */
typedef struct RivurAuthenticator {
   const char *name;
   /* Sweeps stale tickets; FALSE when tickets cannot be trusted now. */
   Bool (*sweepTickets)(void);
   /* TRUE when text is a valid ticket (used up); its VM path in vmPath. */
   Bool (*checkTicket)(const char *text, char *vmPath, size_t size);
   /* TRUE and the account when PAM admits user with password. */
   Bool (*pamAuthenticate)(const char *user, const char *password, RivurUser *out);
} RivurAuthenticator;

extern const RivurAuthenticator rivurSystemAuthenticator;
void ZorRivurSetAuthenticator(const RivurAuthenticator *auth);

/* Ends the process (tests replace it; it must not return). */
typedef void (*RivurExitFn)(int status);
void ZorRivurSetExitFn(RivurExitFn fn);

/* Configuration reader of RIVUR_CONFIG_FILE (first match wins, keys ignore case). */
const char *ZorRivurConfigGet(const char *name);
char *ZorRivurConfigGetString(const char *name, const char *def);
Bool ZorRivurConfigGetBool(const char *name, Bool def);
long ZorRivurConfigGetLong(const char *name, long def);
void ZorRivurConfigSetPath(const char *path);
/*
 * One configuration line against a key: 1 and the value in value (size bytes, cut),
 * 0 when the line is not the key's, -1 when the search must stop without a value.
 */
int ZorRivurConfigMatchLine(const char *line, const char *key, char *value, size_t size);

/* Logging. Client text goes into log lines only through ZorRivurPrintable. */
void ZorRivurSysLog(int level, const char *fmt, ...) PRINTF_DECL(2, 3);
/* Escapes bytes outside printable ASCII as \xNN; at most 128 input bytes shown. */
const char *ZorRivurPrintable(const char *text, char *out, size_t size);

/* Line protocol. */
int ZorRivurSocketRead(int seconds, char *buf, size_t size);
int ZorRivurSocketWrite(const char *fmt, ...) PRINTF_DECL(1, 2);
Bool ZorRivurReply(int code, Bool continued, const char *fmt, ...) PRINTF_DECL(3, 4);
void ZorRivurCloseSocket(Bool rd, Bool wr);

/* Login. */
Bool ZorRivurLogin(char *ticketVM, size_t ticketVMSize, char *proxy, size_t proxySize,
                   RivurUser *user);
void ZorRivurLocalUser(RivurUser *user);
Bool ZorRivurCopyUser(const struct passwd *pw, RivurUser *user);
Bool ZorRivurPamAuthenticate(const char *user, const char *password, RivurUser *out);

/* Ends the process; ZorRivurGoodbye sends 221 "Goodbye" first. */
void ZorRivurExit(int status) NORETURN;
void ZorRivurGoodbye(int status) NORETURN;

/* Serves the connection on descriptor 0 and never returns. */
int ZorRivurMain(int argc, char **argv) NORETURN;
/* The command loop after the login; ticketVM binds the connection to one VM ("" none). */
void ZorRivurCommandLoop(const RivurUser *user, const char *ticketVM) NORETURN;
/* The secrets' memory comparison without an early exit. */
Bool ZorRivurEqualSecret(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif /* RIVUR_H */
