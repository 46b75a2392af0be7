/*
 * The process-wide registrations of the UI classes: the GUI sets each once at start-up
 * and every class reads it back. Nothing is owned here; a registration is cleared by
 * setting null.
 */
#ifndef RODEVIVEROZ_CUI_REGISTRY_H
#define RODEVIVEROZ_CUI_REGISTRY_H

namespace vmdb {
class Ctx;
}
namespace vmdbLayout {
namespace rpc {
class Mgr;
}
} // namespace vmdbLayout

namespace cui {

class VMMgr;
class CnxMgr;

void SetVmdbCtx(vmdb::Ctx *ctx);
vmdb::Ctx *GetVmdbCtx();
void SetVMMgr(VMMgr *mgr);
VMMgr *GetVMMgr();
void SetCnxMgr(CnxMgr *mgr);
CnxMgr *GetCnxMgr();
void SetRpcMgr(vmdbLayout::rpc::Mgr *mgr);
vmdbLayout::rpc::Mgr *GetRpcMgr();

} // namespace cui

#endif
