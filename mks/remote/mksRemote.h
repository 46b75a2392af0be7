/*
 * The remote console process: its module tables and their walker, the descriptor the UI
 * passes over the -H socket, and the three ways a session ends (orderly exit, peer gone,
 * reconnect). Main thread only.
 */
#ifndef MKS_REMOTE_H
#define MKS_REMOTE_H

#include "vm_basic_types.h"
#include "vncClient.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MKSRemoteModule {
   const char *name;      /* NULL ends a table */
   Bool (*init)(void);    /* may be NULL */
   void (*exit)(void);    /* may be NULL */
} MKSRemoteModule;

Bool MKSRemote_WalkModuleTable(const MKSRemoteModule *table, Bool init);
/* recvmsg on the -H socket; the descriptor becomes the server descriptor. */
Bool MKSRemote_ReceiveServerFd(void);
int MKSRemote_ServerFd(void);
Bool MKSRemote_IsVNC(void);
void MKSRemote_Exit(void) NORETURN;
void MKSRemote_Disconnected(void);
void MKSRemote_Reconnect(Bool sslRequired, const MKSRemoteReconnectParams *params);
void MKSRemote_PowerOn(void);
/* The whole start-up and run; the process exit status. */
int MKSRemote_Main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif /* MKS_REMOTE_H */
