/*
 * The remote display manager: makes the remote console a VNC server for the guest
 * screen it shows. It owns the server configuration (the "RemoteDisplay.vnc.*" keys)
 * and the listening socket made from it, the server side of the RFB handshake up to
 * ClientInit (VNC authentication included), the listener through which the
 * authentication daemon hands over connections it already authenticated, the
 * connection limit, the desktop name and the key map, and the list of remote consoles
 * (one per VNC server backend) to which it fans out the MKS core's notifications.
 *
 * After the handshake a connection goes to MKSHostOps_AddVNCConsole, whose backend
 * registers here with MKSRemoteMgr_AddRemoteConsole and leaves with
 * MKSRemoteMgr_RemoveRemoteConsole. Records stay their owners'; the strings the
 * manager copies into a console record are the manager's until the console leaves.
 *
 * Main thread only, from the poll loop.
 */
#ifndef MKS_REMOTE_MGR_H
#define MKS_REMOTE_MGR_H

#include "vm_basic_types.h"
#include "vncKeyMap.h"

#ifdef __cplusplus
extern "C" {
#endif

struct TuvexWindowChange;

/* Compared byte for byte: every instance is zero-filled before its fields are set. */
typedef struct MKSRemoteMgrConfig {
   int32 port;               /* its low 16 bits are listened on */
   char listenAddress[16];   /* dotted address; empty: see MKSRemoteMgr_StartServer */
   uint8 useKey;             /* VNC authentication required */
   uint8 keySchedule[128];   /* DES key schedule (vncDes.h) */
   char keyMapFile[4096];
} MKSRemoteMgrConfig;

/* connectionType values. */
enum {
   MKS_REMOTE_CNX_NONE = 0,
   MKS_REMOTE_CNX_DIRECT = 1,   /* a viewer on the VNC port */
   MKS_REMOTE_CNX_DAEMON = 2,   /* handed over by the authentication daemon */
};

typedef struct MKSRemoteConsoleOps MKSRemoteConsoleOps;

/*
 * What a console registers. Each slot gets the record first; an empty slot is skipped,
 * except warpCursor and cursorPosition, which every console fills.
 */
struct MKSRemoteConsoleOps {
   void (*typematic)(MKSRemoteConsoleOps *c, char enabled, int32 delay, int32 rate);
   void (*ledState)(MKSRemoteConsoleOps *c, int32 bits);
   void (*cursorFlag)(MKSRemoteConsoleOps *c, char flag);
   void (*cutText)(MKSRemoteConsoleOps *c, const char *text, uint32 length);
   void (*warpCursor)(MKSRemoteConsoleOps *c, int32 x, int32 y);
   void (*cursorPosition)(MKSRemoteConsoleOps *c, int32 x, int32 y);
   void (*bell)(MKSRemoteConsoleOps *c, char enable, int32 a, int32 b);
   void (*pushUpdate)(MKSRemoteConsoleOps *c);                 /* send what is pending */
   void (*tuvexUpdate)(MKSRemoteConsoleOps *c, const struct TuvexWindowChange *change);
   void (*tuvexFlush)(MKSRemoteConsoleOps *c);                 /* end of a batch */
   void (*disconnect)(MKSRemoteConsoleOps *c);                 /* drop the client */
   char *userName;           /* the manager's copy, NULL when none */
   char *remoteAddress;      /* the manager's copy, NULL when none */
   char *vmdbClient;         /* path of the connection entry in the VM database */
   uint64 lastInputTime;     /* system uptime in microseconds at the last input */
   int32 connectionType;     /* MKS_REMOTE_CNX_* */
};

/* Registration and queries. */
void MKSRemoteMgr_AddRemoteConsole(MKSRemoteConsoleOps *ops);
void MKSRemoteMgr_RemoveRemoteConsole(MKSRemoteConsoleOps *ops);
int MKSRemoteMgr_GetNumConsoles(void);
const char *MKSRemoteMgr_GetDisplayName(void);
/* The loaded key map; the built-in US table while none is loaded (never NULL). */
const VNCKeyMap *MKSRemoteMgr_GetKeyMap(void);
void MKSRemoteMgr_AddClientCount(void);
void MKSRemoteMgr_RemoveClientCount(void);
int MKSRemoteMgr_GetClientCount(void);
void MKSRemoteMgr_AddTuvexClient(void);
void MKSRemoteMgr_RemoveTuvexClient(void);
int MKSRemoteMgr_GetTuvexClientCount(void);
void MKSRemoteMgr_StampInputTime(MKSRemoteConsoleOps *ops);
void MKSRemoteMgr_UpdateInputTimes(void);
/* The current configuration and last start error; TRUE while listening. */
Bool MKSRemoteMgr_GetConfig(MKSRemoteMgrConfig *config, int *error);
/* The connection limit (0 until power-on). */
uint32 MKSRemoteMgr_GetConnectionLimit(void);

/* Server control. */
Bool MKSRemoteMgr_LoadConfig(int *error);
Bool MKSRemoteMgr_SetConfig(const MKSRemoteMgrConfig *config);
Bool MKSRemoteMgr_StartServer(int *error);
void MKSRemoteMgr_StopServer(void);
/* The port actually listened on (the given one, or the kernel's pick for port 0). */
int MKSRemoteMgr_GetListenPort(void);

/* Life cycle. */
Bool MKSRemoteMgr_Init(void);
Bool MKSRemoteMgr_PowerOn(void);
void MKSRemoteMgr_PowerOff(void);
void MKSRemoteMgr_Exit(void);
void MKSRemoteMgr_SetDisplayName(const char *name);

/* Notification fan-out from the MKS core. */
void MKSRemoteMgr_SetTypematicInfo(char enabled, int32 delay, int32 rate);
void MKSRemoteMgr_SetLEDState(int32 bits);
void MKSRemoteMgr_SetCursorFlag(char flag);
int MKSRemoteMgr_SetCutText(const char *text, uint32 length);
void MKSRemoteMgr_WarpCursor(int32 x, int32 y);
void MKSRemoteMgr_SetCursorPosition(int32 x, int32 y);
void MKSRemoteMgr_Bell(char enable, int32 a, int32 b);
void MKSRemoteMgr_PushUpdates(void);
void MKSRemoteMgr_TuvexFlush(void);
void MKSRemoteMgrTuvexUpdate(const struct TuvexWindowChange *change);

/*
 * The handshake's reader, apart from the sockets: the client's 12-byte version to its
 * major and minor numbers (FALSE when they do not parse), and whether the version takes
 * the 3.3 form of the security exchange.
 */
Bool MKSRemoteMgr_ParseClientVersion(const uint8 version[12], uint32 *major, uint32 *minor);
Bool MKSRemoteMgr_IsVersion33(uint32 major, uint32 minor);

#ifdef __cplusplus
}
#endif

#endif /* MKS_REMOTE_MGR_H */
