/*
 * The MKS core's mirror in the VM database of the parent UI: what the console
 * publishes under the VM's node (presence, guest and window size, its local console
 * windows, the shell colormap, status messages) and the requests it takes from there
 * (the view window and clip, commands under "cmd/##/").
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

/* The grab's published state: index 0 "grabbed", 1 "ungrabbedSoft", 2 "ungrabbedHard". */
void MKSVmdb_UpdateGrabState(int index);
void MKSVmdb_FullScreen(Bool fullScreen);
/* "mks/cursorLocked": grabbed with the absolute mouse off. */
void MKSVmdb_UpdateCursorLocked(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_VMDB_H */
