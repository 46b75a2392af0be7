/*
 * The policy engine's fuzz targets start alike: a VM database on the VM schema, VM 1
 * with a configuration path, and a policy state on its policy subtree. Messages are
 * swallowed, so a run prints only what the fuzzer finds.
 */
#ifndef FUZZ_POLICY_STATE_H
#define FUZZ_POLICY_STATE_H

#include <cstdlib>

#include "msg.h"
#include "policyInt.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbSchemaFrame.h"

namespace fuzzpolicy {

const char kRoot[] = "/vm/#1/mvm/policyState/val/";

struct State {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   PolicyState *state = nullptr;

   State()
   {
      MsgCallback cb = {};
      cb.post = [](int, const char *, const char *) {};
      Msg_SetCallback(&cb);
      VmdbSchemaDeclState st;
      if (Vmdb_AllocDb(&db) != 0) {
         abort();
      }
      VmdbSchema_BeginRun(&st, db, "/", 1);
      VmSchema_Declare(&st);
      if (VmdbSchema_EndRun(&st, __FILE__, __LINE__) < 0 || Vmdb_AllocCtx(db, &ctx) != 0 ||
          Vmdb_Set(ctx, "/vm/#1/cfgPath", "/fuzz.kyrn") != 0 ||
          Policy_CreateState(ctx, kRoot, nullptr, &state) != 0) {
         abort();
      }
   }
   ~State()
   {
      Policy_DestroyState(state);
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
   }
   State(const State &) = delete;
   State &operator=(const State &) = delete;
};

} // namespace fuzzpolicy

#endif /* FUZZ_POLICY_STATE_H */
