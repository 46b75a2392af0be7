/*
 * The typed-message session with the VM process: the "ServerMKS" peer thread, the
 * handlers of the MKSClient messages (layout, pixels, palette, cursors, update marks,
 * clipboard), the update-request pacing and the MKSServer senders the remote role
 * calls. Handlers take the flat word lists of the message layer; every value in them
 * comes from the VM process and is checked before it is used.
 *
 * One process-wide session; main thread only. Cursor records belong to the session.
 */
#ifndef MKS_REMOTE_KYRNFER_H
#define MKS_REMOTE_KYRNFER_H

#include <stdint.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MKSMouseEvent;
struct MKSModeInfo;

#define MKSCLIENT_PACING_US 15000
#define MKSCLIENT_MIN_INTERVAL 40
#define MKSCLIENT_MAX_INTERVAL 1280

/*
 * The peer a secure connection must prove to be: its certificate's SHA-1 thumbprint
 * ("AB:CD:..."), or else a chain to a trusted root naming that host. NULL or empty
 * leaves the part out. Read by the next MKSClient_Connect.
 */
void MKSClient_SetVerifyParams(const char *hostName, const char *thumbprint);
Bool MKSClient_Connect(int fd, Bool secure);
Bool MKSClient_Reset(void);
Bool MKSClient_PowerOn(void);
void MKSClient_PowerOff(void);
/* Registers the handlers of the MKSClient messages (200 to 214) in class 8. */
void MKSClient_RegisterHandlers(void);
/* The role's client record for this session. */
const struct MKSRoleClient *MKSClient_RoleClient(void);

void MKSClient_SendKey(uint16 scanCode, Bool down);
void MKSClient_SendPointer(const struct MKSMouseEvent *event);
void MKSClient_SendGrab(int32 x, int32 y);
void MKSClient_SetFocus(Bool focus);
void MKSClient_SendSelection(const char *text, uint32 length);

/* One pass of the pacing timer. */
void MKSClient_PacingTick(void *unused);

/* Handlers on the word lists of their messages. */
void MKSClient_ReceiveFBLayout(uintptr_t *w);
void MKSClient_ReceiveFBUpdate(uintptr_t *w);
void MKSClient_ReceiveRectRLE(uintptr_t *w);
void MKSClient_ReceiveRectHextile(uintptr_t *w);
void MKSClient_ReceiveFBCMapUpdate(uintptr_t *w);
void MKSClient_ReceiveRectFill(uintptr_t *w);
void MKSClient_ReceiveRectCopy(uintptr_t *w);
void MKSClient_ReceiveDefineCursor(uintptr_t *w);
void MKSClient_ReceiveDisplayCursor(uintptr_t *w);
void MKSClient_ReceiveDisplayCursorBypass(uintptr_t *w);
void MKSClient_ReceiveUpdateStart(uintptr_t *w);
void MKSClient_ReceiveUpdateEnd(uintptr_t *w);
void MKSClient_GetSelection(uintptr_t *w);
void MKSClient_SetSelection(uintptr_t *w);
void MKSClient_ReceiveDefineAlphaCursor(uintptr_t *w);

/* State for tests and traces. */
typedef struct MKSClientStats {
   uint32 interval;       /* ms */
   int32 smoothed;        /* ms */
   uint32 sent, acked;
   Bool overLimit;
   Bool haveLayout;
   Bool poweredOn;
   Bool haveCursor;
   Bool cursorShown;
} MKSClientStats;
void MKSClient_GetStats(MKSClientStats *stats);
/* The layout in use (zeroed when none). */
void MKSClient_GetLayout(struct MKSModeInfo *mode);
/* Replaces the clock of the pacing arithmetic (NULL: the system timer). */
void MKSClient_SetClock(uint64 (*nowUS)(void));
struct IPCThread *MKSClient_Peer(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_REMOTE_KYRNFER_H */
