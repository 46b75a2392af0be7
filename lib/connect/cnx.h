/*
 * The connection library: how a process reaches a VM process, a host service or the
 * management agent through the authentication daemon (zorvik-rivur), and how a process
 * accepts the connections that the daemon hands over to it.
 *
 * A client fills a CnxAuthParams (constructors and setters below, every string copied)
 * and calls Cnx_Connect; on success the connection's fd is joined to the wanted peer and
 * belongs to the connection until Cnx_GetFd(cnx, TRUE) takes it. A server process makes
 * a listener with Cnx_Listen and receives each hand-off through Cnx_Continue as a new
 * CnxConnection whose peer fields describe the client. Errors are the CNXERR_ codes
 * with a text, both kept in the connection. Records belong to their creator and end
 * with Cnx_FreeConnection / CnxUtil_FreeAuthParams; the verification record given to
 * the parameters is borrowed and must outlive the connect call.
 *
 * Over TCP a password is only ever sent inside an SSL session: a daemon whose banner does
 * not offer SSL gets no USER line unless the preference "rivur.allowPlaintextLogin" is
 * TRUE (default FALSE).
 */
#ifndef CNX_H
#define CNX_H

#include "vm_basic_types.h"
#include "sslSocket.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum CnxError {
   CNXERR_NONE = 0,
   CNXERR_NOMEM = 1,
   CNXERR_NETWORK = 2,
   CNXERR_BADPARAMS = 3,
   CNXERR_ACCESS = 4,
   CNXERR_NOTCONNECTED = 5,
   CNXERR_VERSION = 6,
   CNXERR_SPAWN = 8,
   CNXERR_NOTFOUND = 9,
   CNXERR_IO = 10,
   CNXERR_PROTOCOL = 11,
   CNXERR_MALFORMED = 12,
   CNXERR_INUSE = 13,
   CNXERR_PROXY = 14,
   CNXERR_HANDOFF = 15,
} CnxError;

enum {
   CNX_AUTH_UNSET = 0,
   CNX_AUTH_PASSWORD = 1,
   CNX_AUTH_NONE = 2,
   CNX_AUTH_NOLOGIN = 3,
};

enum {
   CNX_TRANSPORT_TCP = 1,
   CNX_TRANSPORT_LOCAL = 2,
   CNX_TRANSPORT_DIRECT = 3,
};

enum {
   CONNECTEE_TYPE_SERVERD = 1,
   CONNECTEE_TYPE_VM = 2,
   CONNECTEE_TYPE_KELPA = 4,
   CONNECTEE_TYPE_DAEMON = 5,
   CONNECTEE_TYPE_PROXY = 6,
   CONNECTEE_TYPE_CONFIG = 7,
   CONNECTEE_TYPE_LOCAL_RAW = 8,
};

/* Display protocols of the daemon's banner. */
#define CNX_DISPLAY_IPC 0x1
#define CNX_DISPLAY_VNC 0x2

/* The default TCP port of the daemon. */
#define CNX_DEFAULT_PORT 902

/* The name the host agent registers under in place of a configuration path. */
#define CNX_SERVERD_REGISTRATION "zorvik-hostd"

typedef struct CnxTicket {
   char *ticket;
   char *host;
   int32 port;
} CnxTicket;

typedef struct CnxConnection CnxConnection;

struct CnxConnection {
   int32 fd;                 /* the result descriptor, or -1 */
   int32 sock;               /* the daemon conversation, or a listening socket; -1 */
   int32 errorCode;          /* CnxError */
   char *errorMessage;
   int32 displayProtocols;   /* CNX_DISPLAY_ bits */
   Bool soapServer;
   SSLSock sslSocket;        /* wraps sock during the conversation */
   Bool useSSL;
   Bool proxied;
   char *peerUser;
   char *peerAddress;
   char *peerArgs;
   char *hostName;
   Bool (*pending)(CnxConnection *cnx, CnxConnection *other);
   Bool hasTicket;
   CnxTicket *ticket;
   Bool argsSupported;
   int32 ticketsFollowed;    /* redirections taken in this connect */
};

/*
 * Stopping a connect from another thread. A connect whose parameters carry a cancel
 * record (borrowed: the caller frees it once the connect has returned) enters every
 * socket it makes there; Cnx_Cancel shuts them all down, so that a connect blocked on a
 * silent peer (no banner, no TLS answer, no reply) fails at once, and shuts down at once
 * any socket made after it. The record keeps duplicates of its own of the sockets: a
 * cancel never reaches a descriptor that was closed and given to something else.
 */
typedef struct CnxCancel CnxCancel;

CnxCancel *Cnx_NewCancel(void);
/* Any thread; any number of times. */
void Cnx_Cancel(CnxCancel *cancel);
Bool Cnx_IsCancelled(CnxCancel *cancel);
/*
 * Enters a further socket (the connection's descriptor once taken, a relay's end) so
 * that a cancel reaches it too; FALSE (and the socket shut down) when already cancelled.
 */
Bool Cnx_CancelWatch(CnxCancel *cancel, int fd);
/*
 * The connect is over and its sockets are the caller's: the record lets go of its
 * duplicates, and a later Cnx_Cancel shuts nothing down (nor counts as cancelled).
 */
void Cnx_CancelRelease(CnxCancel *cancel);
void Cnx_FreeCancel(CnxCancel *cancel);

typedef struct CnxAuthParams {
   int32 authType;
   char *userName;
   char *password;           /* wiped before it is freed */
   Bool scramblePassword;
   int32 transport;
   char *hostName;           /* TCP */
   int32 socketFamily;       /* local: 1 (UNIX) or -1 */
   int32 port;               /* TCP */
   char *socketName;         /* local */
   SSLVerifyParam *sslVerify; /* TCP, borrowed */
   int32 listenOption;       /* local */
   Bool useProxy;
   char *proxyHost;
   int32 proxyPort;
   char *proxyBypass;
   int32 connecteeType;
   char *configPath;
   char *serviceName;
   Bool startVM;
   Bool debugVM;
   char *sessionId;
   char **args;
   int32 argCount;
   char *localName;
   CnxCancel *cancel;        /* borrowed, or NULL: see Cnx_Cancel */
} CnxAuthParams;

Bool Cnx_Init(void);
Bool Cnx_Exit(void);

/* Parameters. */
CnxAuthParams *CnxUtil_AllocAuthParams(void);
CnxAuthParams *CnxUtil_NewAuthParams(const char *hostName, int port, const char *userName,
                                     const char *password, const char *configPath,
                                     const char *serviceName);
CnxAuthParams *CnxUtil_NewAuthParamsWithVerify(const char *hostName, int port,
                                               SSLVerifyParam *sslVerify,
                                               const char *userName, const char *password,
                                               const char *configPath,
                                               const char *serviceName);
CnxAuthParams *CnxUtil_NewDirectServerParams(const char *serviceName);
CnxAuthParams *CnxUtil_NewProxyParams(const char *hostName, int port,
                                      SSLVerifyParam *sslVerify, const char *serviceName);
void CnxUtil_FreeAuthParams(CnxAuthParams *params);

void CnxUtil_SetTCP(CnxAuthParams *params, const char *hostName, int port,
                    const char *userName, const char *password);
void CnxUtil_SetLocal(CnxAuthParams *params, const char *socketName, const char *userName,
                      const char *password, int listenOption);
void CnxUtil_SetDirect(CnxAuthParams *params);
void CnxUtil_SetProxy(CnxAuthParams *params, const char *proxyHost, int proxyPort,
                      const char *bypassList);
void CnxUtil_SetServer(CnxAuthParams *params, const char *serviceName);
void CnxUtil_SetVM(CnxAuthParams *params, const char *configPath, const char *serviceName,
                   Bool startVM, Bool debugVM);
Bool CnxUtil_SetArgs(CnxAuthParams *params, const char *const *argv);
void CnxUtil_SetKelpa(CnxAuthParams *params, const char *serviceName);
void CnxUtil_SetProxyService(CnxAuthParams *params, const char *serviceName,
                             const char *sessionId);
void CnxUtil_SetDaemonOnly(CnxAuthParams *params);
void CnxUtil_SetLocalRaw(CnxAuthParams *params, const char *localName);

/* Connections. */
CnxConnection *Cnx_NewConnection(void);
void Cnx_FreeConnection(CnxConnection *cnx);
Bool Cnx_Connect(CnxAuthParams *params, CnxConnection *cnx);
Bool Cnx_ProbeServerProtocol(CnxAuthParams *params, CnxConnection *cnx, Bool *soap);
Bool Cnx_StartVM(CnxAuthParams *params, Bool wait, CnxConnection *cnx);
Bool Cnx_Continue(CnxConnection *cnx, CnxConnection *other);
Bool Cnx_CanConnectLocally(void);
Bool Cnx_SocketReadable(CnxConnection *cnx);

/* Accessors; strings are borrowed. */
int Cnx_GetFd(CnxConnection *cnx, Bool take);
int Cnx_GetSocket(CnxConnection *cnx, Bool take);
Bool Cnx_GetSSL(CnxConnection *cnx);
void Cnx_SetSSL(CnxConnection *cnx, Bool flag);
Bool Cnx_IsProxied(CnxConnection *cnx);
int Cnx_GetDisplayProtocols(CnxConnection *cnx);
const char *Cnx_GetPeerUser(CnxConnection *cnx);
const char *Cnx_GetPeerAddress(CnxConnection *cnx);
const char *Cnx_GetPeerArgs(CnxConnection *cnx);
const char *Cnx_GetHostName(CnxConnection *cnx);
Bool Cnx_GetReserved(CnxConnection *cnx);
int Cnx_GetErrorCode(CnxConnection *cnx);
const char *Cnx_GetErrorMessage(CnxConnection *cnx);
/* The code; a new copy of the message in *message (NULL with code 0 or no text). */
int Cnx_GetError(CnxConnection *cnx, char **message);

/* Connect, then wrap fd in a new SSL socket that owns it: an error code, 0 on success. */
int Cnx_ConnectSSL(CnxAuthParams *params, CnxConnection *cnx, SSLVerifyParam *sslVerify,
                   SSLSock *sslSocket);
int Cnx_ConnectSSLNoVerify(CnxAuthParams *params, CnxConnection *cnx, SSLSock *sslSocket);
int CnxUtil_ConnectToService(const char *hostName, int port, SSLVerifyParam *sslVerify,
                             const char *userName, const char *password,
                             const char *configPath, const char *serviceName,
                             SSLSock *sslSocket);
int CnxUtil_ConnectToServiceNoVerify(const char *hostName, int port, const char *userName,
                                     const char *password, const char *configPath,
                                     const char *serviceName, SSLSock *sslSocket);
int CnxUtil_ConnectDirect(const char *serviceName, SSLSock *sslSocket);
int CnxUtil_ConnectProxy(const char *hostName, int port, SSLVerifyParam *sslVerify,
                         const char *serviceName, SSLSock *sslSocket);
int CnxUtil_ConnectProxyNoVerify(const char *hostName, int port, const char *serviceName,
                                 SSLSock *sslSocket);

/* The daemon executable used by local connections (replaces an earlier one). */
void Cnx_SetRivurPath(const char *path);
/* A UNIX stream socket pair, both ends non-blocking; both -1 on failure. */
Bool Cnx_SocketPair(int *end0, int *end1);

/* Socket directory of this process and registration for a configuration. */
Bool Cnx_CreateSocketDir(int processNumber);
Bool Cnx_RemoveSocketDir(void);
Bool Cnx_UseConfigFile(const char *configPath, Bool doRegister, const char *socketName);

/* Listeners: accept through Cnx_Continue(listener, Cnx_NewConnection()). */
Bool Cnx_Listen(CnxAuthParams *params, CnxConnection *cnx);
Bool Cnx_RemoveListener(CnxAuthParams *params);

/* The daemon's side: registration lookup, hand-off, configuration lock, descrambling. */
char *CnxUnix_HashCfg(const char *configPath);
char *CnxUnix_LockPath(const char *configPath);
int CnxUnix_ConnectToSocket(const char *configPath, const char *socketName);
/* A descriptor, -1 (nobody serves the configuration) or -2 (an error). */
int CnxUnix_ConnectToPath(const char *configPath, const char *socketName, int seconds);
/*
 * As CnxUnix_ConnectToPath; *listenerUid (optional) gets the listener's uid, also when
 * the listener is refused (-2) because it does not own the linked directory.
 */
int CnxUnix_ConnectToPathEx(const char *configPath, const char *socketName, int seconds,
                            int *listenerUid);
/*
 * As CnxUnix_ConnectToPathEx for a path the caller has already resolved: the link name
 * is hashed from the text as given, never resolved again, so a symbolic link swapped in
 * after the caller's check cannot send the connection to another configuration's process.
 */
int CnxUnix_ConnectToRealPathEx(const char *realPath, const char *socketName, int seconds,
                                int *listenerUid);
int CnxUnix_PassFd(int sock, int fd, const char *clientAddress, Bool ssl, Bool proxy,
                   const char *args);
Bool CnxUnix_LinkConfigFile(const char *configPath, Bool make);
struct FileLockToken *CnxUnix_AcquireLock(const char *configPath, int seconds);
Bool CnxUnix_ReleaseLock(const char *configPath, struct FileLockToken *token);
/* The same lock for a path the caller has already resolved (hashed as given). */
struct FileLockToken *CnxUnix_AcquireLockRealPath(const char *realPath, int seconds);
Bool CnxUnix_ReleaseLockRealPath(const char *realPath, struct FileLockToken *token);

char *CnxRivur_ScramblePassword(const char *password, const char *key);
char *CnxRivur_DescramblePassword(const char *text, const char *key);
int CnxRivur_ParseDisplayProtocol(const char *banner);
char *CnxRivur_FormatDisplayProtocol(int bits, char *out, size_t outSize);

/* The scrambling key of the "XPAS " command, shared with the daemon. */
#define CNX_RIVUR_SCRAMBLE_KEY "DuMbLoCk"

#ifdef __cplusplus
}
#endif

#endif /* CNX_H */
