// The process-wide registrations (one thread: the main loop's).
#include "cuiRegistry.h"

namespace cui {

namespace {
vmdb::Ctx *gVmdbCtx;
VMMgr *gVMMgr;
CnxMgr *gCnxMgr;
vmdbLayout::rpc::Mgr *gRpcMgr;
} // namespace

void SetVmdbCtx(vmdb::Ctx *ctx) { gVmdbCtx = ctx; }
vmdb::Ctx *GetVmdbCtx() { return gVmdbCtx; }
void SetVMMgr(VMMgr *mgr) { gVMMgr = mgr; }
VMMgr *GetVMMgr() { return gVMMgr; }
void SetCnxMgr(CnxMgr *mgr) { gCnxMgr = mgr; }
CnxMgr *GetCnxMgr() { return gCnxMgr; }
void SetRpcMgr(vmdbLayout::rpc::Mgr *mgr) { gRpcMgr = mgr; }
vmdbLayout::rpc::Mgr *GetRpcMgr() { return gRpcMgr; }

} // namespace cui
