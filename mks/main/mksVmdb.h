/*
 * The MKS core's mirror in the VM database of the parent UI: what the console
 * publishes under the VM's node (presence, guest and window size, its local console
 * windows, grab and window state, the shell colormap, status messages, the VNC
 * listener, viewer connections) and the requests it takes from there (the view window
 * and clip, window- and grab-state requests, key and focus events, ungrab settings,
 * hot keys, preferences, commands under "cmd/##/").
 *
 * The process's database setup hands over the callback context (current path: the
 * MKS path "/vm/#N/mks/") and the context to clone; every publishing operation uses a
 * fresh context on the VM node and frees it at its end, logging its own failure.
 * Callbacks run from the poll loop on the main thread; the callback context's
 * callback function is set here to the MKS dispatcher.
 */
#ifndef MKS_VMDB_H
#define MKS_VMDB_H

#include "vm_basic_types.h"
#include "vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MKSVmdbAuth {
   char *type;
   uint8 *data;
   uint32 size;
} MKSVmdbAuth;

/* The callbacks the MKS registers: the context they fired on and the changes. */
typedef void (*MKSVmdbCallback)(VmdbCtx *ctx, VmdbOp *changes);

void MKSVmdb_Init(VmdbCtx *callbackCtx, const char *mksPath, VmdbCtx *sourceCtx);
void MKSVmdb_Exit(void);
char *MKSVmdb_GetDisplay(void);
/* The authorisation entries of the X display; the caller frees with MKSVmdb_FreeAuth. */
int MKSVmdb_GetAuth(MKSVmdbAuth **entries);
void MKSVmdb_FreeAuth(MKSVmdbAuth *entries, int count);
void MKSVmdb_SetShellColormap(uint32 colormap);
void MKSVmdb_AddStatusMessage(const char *text, int32 number);
void MKSVmdb_RemoveStatusMessage(int32 number);
/*
 * The UI's mouse-shortcut list: integer triples "%i,%i,%i" separated by ";", at most
 * 512 bytes of it read; unparsable triples are skipped. Answers how many went to out
 * (never more than max).
 */
int MKSVmdb_ParseMouseShortcuts(const char *text, int32 (*out)[3], int max);
/* The table the last list left (no reader in this program yet). */
int MKSVmdb_GetMouseShortcuts(const int32 (**table)[3]);
/* The context the release requests arrive on (its deliveries follow its poll). */
VmdbCtx *MKSVmdb_GetReleaseCtx(void);
/* The status entry of a message number: 0x7FFFD8F0 minus it, as "%.8x". */
uint32 MKSVmdb_StatusEntry(int32 number);

/* The grab-state index of MKSVmdb_UpdateGrabState, in this order. */
enum { MKSVMDB_GRABBED = 0, MKSVMDB_UNGRABBED_SOFT = 1, MKSVMDB_UNGRABBED_HARD = 2 };
void MKSVmdb_UpdateGrabState(int index);
/* "mks/windowState/val": "fullScreen" after entering, "windowed" after leaving. */
void MKSVmdb_FullScreen(Bool fullScreen);
/* "mks/cursorLocked": grabbed and not absolute, as the grab code knows it. */
void MKSVmdb_UpdateCursorLocked(Bool locked);
void MKSVmdb_SetHotkeyPrefix(const char *text);
void MKSVmdb_SendTabKeyEvent(int32 scanCode);
void MKSVmdb_OnGHDnDUngrab(void);
/*
 * The grab code's publishing slot: path and value as it words them ("TRUE"/"FALSE" for
 * flags, the state names otherwise), sent to the typed publisher of that path.
 */
void MKSVmdb_PublishGrabValue(const char *path, const char *value);

/* The remote display manager's listener, as "mks/vnc/" shows it. */
typedef struct MKSVmdbVNCState {
   Bool enabled;
   const char *ip;          /* NULL: "" */
   int32 port;
   const uint8 *key;        /* 128 bytes, or NULL: unset */
   int32 lastError;
} MKSVmdbVNCState;
void MKSVmdb_UpdateVNCState(const MKSVmdbVNCState *state);

/* Viewer connection kinds of MKSVmdb_AddConnection. */
enum { MKSVMDB_CNX_VNCPORT = 1, MKSVMDB_CNX_RIVUR = 2 };
/* A new "kyrn/connections/#" entry; its path (the caller frees it through
 * MKSVmdb_RemoveConnection), or NULL on failure. */
char *MKSVmdb_AddConnection(const char *user, const char *address, int kind);
void MKSVmdb_SetLastInputTime(const char *connection, int64 usec);
/* Unsets the entry and frees the path. */
void MKSVmdb_RemoveConnection(char *connection);

/* The UI's preferences under (MKS) "prefs", as last read. */
typedef struct MKSVmdbPrefs {
   Bool motionGrab, motionUngrab, ungrabIfObscured, grabOnKeyPress, grabOnMouseClick;
   Bool hideCursorOnUngrab, partialGrab, mapMacShortcutKeys, mapControlAndGUIClick;
   Bool mapISONumpadEnterToAltGr, handleFullScreen;
   int32 fullScreenFitMode;   /* 0 none, 1 fitHostToGuest, 2 fitGuestToHost */
   int32 gamingMouseMode;     /* 0 automatic, 1 relativeMouse, 2 absoluteMouse */
} MKSVmdbPrefs;
void MKSVmdb_GetPrefs(MKSVmdbPrefs *prefs);
/* "mks/allowButtonDownMotionUngrab" as last set. */
Bool MKSVmdb_AllowButtonDownMotionUngrab(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_VMDB_H */
