/*
 * Inside the connection library: the steps that the connect, protocol, route, directory
 * and hand-off files share, and the few settings that tests shorten.
 */
#ifndef CNX_INT_H
#define CNX_INT_H

#include <sys/types.h>

#include "cnx.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CNX_LINE_SIZE 1024
#define CNX_BASE_DIR "/var/run/zorvik"
#define CNX_OLD_LINK_SIZE 766

/*
 * The cancel record of the connect running on this thread (none outside one): each
 * socket made is entered with CnxWatchSocket, FALSE when the connect was cancelled.
 */
Bool CnxWatchSocket(int fd);
/* FALSE (code 3 recorded, with a sentence) when a VM's command line would not fit a line. */
Bool CnxCheckVMLineFits(CnxAuthParams *params, CnxConnection *cnx);

/* Records, errors and the end of a conversation. */
void CnxSetError(CnxConnection *cnx, int code, const char *format, ...) PRINTF_DECL(3, 4);
void CnxFinishConnection(CnxConnection *cnx, Bool keepSocket);
void CnxRivurDisconnect(CnxConnection *cnx, int code, const char *message);
Bool CnxConnectRivur(CnxAuthParams *params, CnxConnection *cnx);
/* Overwrites a string's bytes with zeros and frees it. */
void CnxWipeFree(char *text);
void CnxWipe(void *data, size_t length);
void CnxUtilFreeTransport(CnxAuthParams *params);

/* The line protocol. */
Bool CnxRivurWriteLine(CnxConnection *cnx, char *line, size_t bufferSize);
Bool CnxRivurProtoSendCommand(CnxConnection *cnx, const char *format, ...) PRINTF_DECL(2, 3);
Bool CnxRivurReadLine(CnxConnection *cnx, char *buffer, size_t size);
int CnxRivurProtoReadResponse(CnxConnection *cnx, char *out, size_t outSize);
Bool CnxRivurCheckRivurVersion(CnxConnection *cnx, const char *banner);
Bool CnxRivurProtoAuthenticate(CnxAuthParams *params, CnxConnection *cnx);
Bool CnxRivurProtoConnect(CnxAuthParams *params, CnxConnection *cnx);
Bool CnxRivurProtoParseTicket(CnxConnection *cnx, const char *reply);
Bool CnxRivurProtoStart(CnxAuthParams *params, Bool wait, CnxConnection *cnx);
Bool CnxRivurProtoStartComplete(CnxConnection *cnx, CnxConnection *unused);
void CnxRivurProtoStripCodes(char *text);
char *CnxEscapeArg(const char *text);
/* FALSE (code 3 recorded) when a string bound for a command line holds CR or LF. */
Bool CnxCheckLineSafe(CnxAuthParams *params, CnxConnection *cnx);

/* Reaching the daemon. */
Bool CnxRivurConnect(CnxAuthParams *params, CnxConnection *cnx);
Bool CnxConnectTCP(CnxConnection *cnx, const char *hostName, int port);
int CnxParseHTTPStatusLine(const char *line, char **version, int *code, char **reason,
                           char **message);
Bool CnxRivurConnectUnix(CnxAuthParams *params, CnxConnection *cnx);
Bool CnxSpawnRivur(CnxConnection *cnx, const char *path, char *const *argv);
Bool CnxServerdConnectDirect(CnxAuthParams *params, CnxConnection *cnx);
Bool CnxProxyBypassed(const char *bypassList, const char *hostName);
/* The daemon executable found by the search (kept for the process). */
const char *CnxFindRivur(void);
/* Forgets the kept daemon path (tests). */
void CnxResetRivurPath(void);
/* Milliseconds allowed to the connect, the proxy exchange and each reply line. */
void CnxSetIOTimeout(int milliseconds);
int CnxGetIOTimeout(void);

/* Socket directories and registration. */
void CnxUnixHashCfg(const char *configPath, char out[33]);
/* The 32 hex digits of the MD5 of text as it is (no path resolution). */
void CnxUnixHashText(const char *text, char out[33]);
void CnxGetSocketDir(Bool userOnly, uid_t uid, const char *subName, char **path);
char *CnxCreateUserProtectedDir(const char *subName);
Bool CnxRemoveSocketDirTree(const char *subName);
Bool CnxRemoveSocket(const char *name);
int CnxPidFromLink(const char *linkPath);
/* Forgets the socket directory's name and count (a forked child of tests). */
void CnxResetSocketDirState(void);
/* Runs with the effective user root (where the process may) and back. */
void CnxBecomeRoot(void);
void CnxBecomeUser(void);

/* Hand-off and listeners. */
int CnxUnixConnectToSocket(const char *configPath, const char *socketName, int family);
Bool CnxAcceptConnection(CnxConnection *listener, CnxConnection *cnx);
Bool CnxSetUpListener(const char *name, int family, int option, CnxConnection *cnx);
Bool CnxAcceptTCPConnection(CnxConnection *listener, CnxConnection *cnx);
/*
 * Splits received hand-off data (NUL added at length) into the five strings; FALSE when
 * no user name or no address came.
 */
typedef struct CnxHandoffData {
   const char *user;
   const char *address;
   Bool ssl;
   Bool proxy;
   const char *args;
} CnxHandoffData;
Bool CnxSplitHandoffData(char *data, size_t length, CnxHandoffData *out);
/* Milliseconds the accept side allows the greeting and the data (20000). */
void CnxSetAcceptTimeout(int milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* CNX_INT_H */
