/*
 * The host clipboard exchange. Guest to host: while the guest's text is held, the
 * console owns CLIPBOARD and PRIMARY and answers other X clients with it. Host to guest:
 * at every grab (and when asked) the console requests PRIMARY, or CLIPBOARD when PRIMARY
 * has no other owner, receives it whole or incrementally (INCR), caps it at 65,435
 * bytes, drops file-manager file lists, and sends the text towards the VM.
 *
 * Everything that X clients send here is untrusted: every length is checked against the
 * fixed receive buffer. One process-wide state, main thread only.
 */
#ifndef MKS_CLIPBOARD_H
#define MKS_CLIPBOARD_H

#include <stddef.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

#define MKS_CLIPBOARD_MAX_TEXT 65435

/* Where host text goes (the role's clipboard send, at most 65,436 bytes). */
typedef void (*MKSClipboardSendFn)(const char *text, uint32 length);
void MKSClipboard_SetSendHook(MKSClipboardSendFn fn);

/*
 * Where the guest text comes from: text and length, and whether it is still arriving
 * (then it is not served). NULL installs the MKS core's selection buffer.
 */
typedef const char *(*MKSClipboardGuestTextFn)(uint32 *length, Bool *arriving);
void MKSClipboard_SetGuestTextSource(MKSClipboardGuestTextFn fn);
/* The encoding of the guest text as its protocol client delivers it (TRUE: Latin-1). */
void MKSClipboard_SetGuestTextLatin1(Bool latin1);

/* Filters (file URIs, "copy"/"cut" file lists) and forwards host text. */
void MKSX_SendHostText(const char *text, uint32 length);
/* TRUE for a file-manager file list that is not forwarded. */
Bool MKSClipboard_IsFileList(const char *text, uint32 length);

/* The receive state machine, apart from X. */
typedef struct MKSClipboardRecv {
   char buffer[MKS_CLIPBOARD_MAX_TEXT + 1];
   int received;
   Bool incremental;
   Bool done;
   Bool pending;
   uint64 lastData;
} MKSClipboardRecv;

MKSClipboardRecv *MKSClipboard_Recv(void);
/* A new request: FALSE (nothing to do) while one is under way and data came < 1 s ago. */
Bool MKSClipboard_BeginRequest(uint64 nowUS);
/* One property value arrived: the INCR announcement, or data (may be empty). */
void MKSClipboard_OnPropertyData(Bool isIncr, const char *data, size_t length, uint64 nowUS);

/*
 * The X side: the console window the selections belong to (0 detaches). The X window
 * layer hands its PropertyNotify, SelectionRequest and SelectionNotify events for the
 * console's windows to MKSXClipboard_HandleEvent (TRUE when taken).
 */
void MKSXClipboard_Attach(Display *display, unsigned long window);
Bool MKSXClipboard_HandleEvent(const XEvent *event);
void MKSX_OfferSelection(void);
void MKSX_RequestHostSelection(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_CLIPBOARD_H */
