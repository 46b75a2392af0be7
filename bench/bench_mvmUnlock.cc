// A managed VM's unlock, from the reply of its password dialog to the step's done: the
// VM manager sends the unlock to the stand-in VM process, whose policy engine checks the
// password, and the answer comes back through the VM's tree; against the engine's own
// Policy_AuthenticateMVM on the same package in this process, in the same run.
// bench-target: BM_ReplyToDone/manual_time time/BM_EngineUnlock <= 1.2 -- an unlock's reply to done against the engine's own check of the same package
#include <benchmark/benchmark.h>

#include <gtkmm/entry.h>
#include <gtkmm/main.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "../apps/lumetui/linux/vmMgr.h"
#include "../tests/support/kyrnStandin.h"
#include "../tests/support/gtkOnXvfb.h"
#include "benchRatio.h"
#include "benchStandin.h"
#include "cryptoKey.h"
#include "cuiDlgAuth.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "luiDlg.h"
#include "obfuskey.h"
#include "onPoll.h"
#include "policyAuth.h"
#include "policyKeys.h"
#include "pollGtk.h"
#include "quv.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbSchemaFrame.h"

namespace {

using Clock = std::chrono::steady_clock;
const char kPassword[] = "Bench-unlock-pw1";

bool
Write(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   if (f == nullptr) {
      return false;
   }
   fputs(text.c_str(), f);
   return fclose(f) == 0;
}

// A clear managed VM protected by kPassword; its configuration's path.
std::string
Package()
{
   static std::string cfg;
   if (!cfg.empty()) {
      return cfg;
   }
   char tmpl[] = "/tmp/benchMvmUnlock.XXXXXX";
   if (mkdtemp(tmpl) == nullptr) {
      return "";
   }
   static std::string dir = tmpl;
   atexit([] { (void)!system(("rm -rf '" + dir + "'").c_str()); });
   KeySafeUserRing *r = nullptr;
   KeySafeUserRing_Create(&r);
   KeySafeUserRing_AddPassphrase(r, kPassword);
   char *challenge = Policy_GetExportedChallengeKeySafeForRing(r);
   KeySafeUserRing_Destroy(r);
   std::string policy = dir + "/vm.vmpl";
   CryptoKey *key = nullptr;
   if (challenge == nullptr || !Obfuskey_GeneratePackageKey(&key) ||
       !Obfuskey_SavePackageKey(policy.c_str(), key)) {
      return "";
   }
   CryptoKey_Free(key);
   mkdir((dir + "/Quv Resources").c_str(), 0700);
   bool ok = Write(dir + "/Quv Resources/quv.sig", "") &&
             Write(policy, std::string("header.support.version = \"4\"\n"
                                       "pkgSettings.pkgCrypto = \"clear\"\n"
                                       "pkgSettings.runtimeCrypto = \"clear\"\n"
                                       "policySet.version = \"4\"\n"
                                       "policySet.signatureChecking = \"none\"\n"
                                       "policySet.authentication.auth = \"password\"\n"
                                       "metadata.currentAuthentication.auth = \"password\"\n"
                                       "metadata.needsRuntimeCryptoSetup = \"0\"\n"
                                       "metadata.goofyCryptoSupport.authWithNoEnc = \"") +
                              challenge + "\"\n") &&
             Write(dir + "/vm.kyrn", "config.version = \"8\"\ndisplayName = \"bench\"\n");
   free(challenge);
   cfg = ok ? dir + "/vm.kyrn" : "";
   return cfg;
}

void
BM_EngineUnlock(benchmark::State &state)
{
   std::string cfg = Package();
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbSchemaDeclState st;
   Vmdb_AllocDb(&db);
   VmdbSchema_BeginRun(&st, db, "/", 1);
   VmSchema_Declare(&st);
   VmdbSchema_EndRun(&st, __FILE__, __LINE__);
   Vmdb_AllocCtx(db, &ctx);
   Vmdb_Set(ctx, "/vm/#1/cfgPath", cfg.c_str());
   const char root[] = "/vm/#1/mvm/policyState/val/";
   PolicyState *reader = nullptr, *s = nullptr;
   KeySafeUserRing *ring = nullptr;
   std::string policy = cfg.substr(0, cfg.size() - 5) + ".vmpl";
   KeyLocatorState *locator = nullptr;
   if (cfg.empty() || !Quv_UseVM(cfg.c_str()) || !Obfuskey_CreateObfusRing(policy.c_str(), &ring) ||
       Policy_CreateState(ctx, root, nullptr, &reader) != 0 ||
       Policy_ReadPolicyFile(reader, policy.c_str(), nullptr, ring) != 0 ||
       Policy_CreateState(ctx, root, nullptr, &s) != 0 ||
       !KeyLocator_AllocState(nullptr, nullptr, &locator)) {
      state.SkipWithError("no package");
      return;
   }
   Policy_DestroyState(reader);
   KeySafeUserRing_Destroy(ring);
   KeyLocator_EnableKeyCache(locator);
   for (auto _ : state) {
      PolicyAuthData *creds = PolicyAuthData_NewPassword(kPassword);
      char *msg = nullptr;
      if (Policy_AuthenticateMVM(s, cfg.c_str(), locator, creds, nullptr, nullptr, &msg) != 0) {
         state.SkipWithError("the engine refused the password");
      }
      free(msg);
      PolicyAuthData_Free(creds);
   }
   Policy_DestroyState(s);
   KeyLocator_FreeState(locator);
   Vmdb_FreeCtx(ctx);
   Vmdb_ReleaseDb(db);
}
BENCHMARK(BM_EngineUnlock)->Unit(benchmark::kMillisecond);

class Dialogs : public lui::DlgMgr {
public:
   ~Dialogs() override { DeleteAllDlgs(); }
   cui::DlgAuthenticate *Auth() const
   {
      for (cui::Dlg *d : GetDlgs()) {
         if (auto *a = dynamic_cast<cui::DlgAuthenticate *>(d)) {
            return a;
         }
      }
      return nullptr;
   }
};

bool
LoopUntil(const std::function<bool()> &pred, int seconds = 30)
{
   auto end = Clock::now() + std::chrono::seconds(seconds);
   while (!pred() && Clock::now() < end) {
      g_main_context_iteration(nullptr, TRUE);
   }
   return pred();
}

void
BM_ReplyToDone(benchmark::State &state)
{
   if (!benchstandin::StandinBuilt(state)) {
      return;
   }
   std::string cfg = Package();
   if (cfg.empty() || !gtkxvfb::StartGtkOnXvfb("640x480x24")) {
      state.SkipWithError("no package or Xvfb");
      return;
   }
   Poll_InitGtk();
   IVmdbPoll *poll = VmdbPoll_AllocOnGtk();
   VmdbDb *db = nullptr;
   Vmdb_AllocDb(&db);
   auto ctx = std::make_unique<vmdb::Ctx>(db, poll);
   auto mgr = std::make_unique<lumet::VMMgr>(*ctx);
   int sp[2];
   socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp);
   auto standin = std::make_unique<KyrnStandin>(cfg, sp[1]);
   close(sp[1]);
   cui::VM *vm = nullptr;
   bool ended = false;
   if (standin->Line() == "ready" && standin->Ask("mks-serve 3") == "ok") {
      mgr->OpenVMOnConnection(sp[0], cfg, [&](cui::VM *v, bool) { vm = v; ended = true; },
                              [&](bool, const cui::Error &) { ended = true; });
      LoopUntil([&] { return ended; });
   }
   if (vm == nullptr) {
      state.SkipWithError("the VM did not open");
   } else {
      Dialogs dialogs;
      for (auto _ : state) {
         int done = 0, aborted = 0;
         mgr->ManageVM(vm, &dialogs, [&](const utf::string &) { done++; },
                       [&](bool, const cui::Error &, const utf::string &) { aborted++; });
         cui::DlgAuthenticate *auth = nullptr;
         if (!LoopUntil([&] { return (auth = dialogs.Auth()) != nullptr; })) {
            state.SkipWithError("no dialog");
            break;
         }
         auth->SetPassword(kPassword);
         auto start = Clock::now();
         dynamic_cast<lui::Dlg *>(auth)->GetDialog().response(1);
         LoopUntil([&] { return done + aborted > 0; });
         state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
         if (done != 1) {
            state.SkipWithError("the unlock failed");
            break;
         }
      }
   }
   mgr.reset();
   ctx.reset();
   standin->Ask("quit");
   standin.reset();
   Vmdb_ReleaseDb(db);
   OnPoll_Release(poll);
}
BENCHMARK(BM_ReplyToDone)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int
main(int argc, char **argv)
{
   return benchratio::Main(argc, argv, {{"BM_ReplyToDone/manual_time", "BM_EngineUnlock"}});
}
