/*
 * Inside the MKS mirror: what its two files share (the publish context, the VM node,
 * the UI's request callbacks the power-on registers).
 */
#ifndef MKS_VMDB_INT_H
#define MKS_VMDB_INT_H

#include "vmdb.h"

/* A fresh context on the VM node for one operation (freed by the caller); NULL before
 * the setup. */
VmdbCtx *MKSVmdbPublishCtx(void);
const char *MKSVmdbErrorText(VmdbError e);

/* The UI's requests and settings (mksVmdbCb.cc). */
void MKSVmdbCbWindowState(VmdbCtx *ctx, VmdbOp *ops);
void MKSVmdbCbGrabState(VmdbCtx *ctx, VmdbOp *ops);
void MKSVmdbCbKeyEvent(VmdbCtx *ctx, VmdbOp *ops);
void MKSVmdbCbFocusEvent(VmdbCtx *ctx, VmdbOp *ops);
void MKSVmdbCbFocusState(VmdbCtx *ctx, VmdbOp *ops);
void MKSVmdbCbDnDUngrab(VmdbCtx *ctx, VmdbOp *ops);
void MKSVmdbCbKeyboardUngrab(VmdbCtx *ctx, VmdbOp *ops);
void MKSVmdbCbFullscreenDesktop(VmdbCtx *ctx, VmdbOp *ops);
void MKSVmdbCbHotkey(VmdbCtx *ctx, VmdbOp *ops);
void MKSVmdbCbPrefs(VmdbCtx *ctx, VmdbOp *ops);
/* A window-state request at its request node (the view's pending one too). */
void MKSVmdbWindowStateRequest(const char *requestNode);

#endif /* MKS_VMDB_INT_H */
