// Image customisation as the VM process serves it: the VM's policy state in a database of
// the process's own, and the agent's requests handed to the policy engine one at a time.
// The status machine is process-wide, so one stand-in serves one customisation run.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "keySafe.h"
#include "obfuskey.h"
#include "policyImc.h"
#include "policyInt.h"
#include "policyServerInt.h"
#include "quv.h"
#include "quvsclib.h"
#include "standin.h"
#include "util.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbSchemaFrame.h"

namespace standin {

namespace {

const char kRoot[] = "/vm/#1/mvm/policyState/val/";

struct ImcState {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   PolicyState *state = nullptr;
   std::string error;
};

ImcState &Imc()
{
   static ImcState s;
   return s;
}

// The VM's policy file beside its configuration, read into the process's database; a
// state that names a server starts its session.
bool Load(Process &p)
{
   ImcState &s = Imc();
   if (s.state != nullptr) {
      return true;
   }
   if (!s.error.empty()) {
      return false;
   }
   VmdbSchemaDeclState st;
   if (Vmdb_AllocDb(&s.db) != 0) {
      s.error = "no database";
      return false;
   }
   VmdbSchema_BeginRun(&st, s.db, "/", 1);
   VmSchema_Declare(&st);
   if (VmdbSchema_EndRun(&st, __FILE__, __LINE__) != 0 || Vmdb_AllocCtx(s.db, &s.ctx) != 0 ||
       Vmdb_Set(s.ctx, "/vm/#1/cfgPath", p.cfgPath.c_str()) < 0) {
      s.error = "no schema";
      return false;
   }
   char *policy = Util_DeriveFileName(p.cfgPath.c_str(), NULL, "vmpl");
   KeySafeUserRing *ring = nullptr;
   PolicyState *first = nullptr;
   bool ok = policy != nullptr && Quv_UseVM(p.cfgPath.c_str()) &&
             Obfuskey_CreateObfusRing(policy, &ring) &&
             Policy_CreateState(s.ctx, kRoot, nullptr, &first) == 0 &&
             Policy_ReadPolicyFile(first, policy, nullptr, ring) == 0;
   Policy_DestroyState(first);
   KeySafeUserRing_Destroy(ring);
   free(policy);
   // The use-server flag is taken when a state is made: a second one sees the file's.
   if (!ok || Policy_CreateState(s.ctx, kRoot, nullptr, &s.state) != 0) {
      s.error = "policy file not loaded";
      return false;
   }
   if (s.state->useServer) {
      char *msg = nullptr;
      if (!QuvSC_Init(nullptr) || PolicyServerStartSession(s.state, &msg) != 0) {
         s.error = std::string("no server session ") + (msg != nullptr ? msg : "");
         free(msg);
         return false;
      }
      free(msg);
   }
   return true;
}

std::string Hex(const void *data, uint32 length)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   const unsigned char *b = (const unsigned char *)data;
   for (uint32 i = 0; i < length; i++) {
      out += digits[b[i] >> 4];
      out += digits[b[i] & 15];
   }
   return out.empty() ? "-" : out;
}

bool Unhex(const std::string &text, std::string *out)
{
   if (text == "-") {
      out->clear();
      return true;
   }
   if (text.size() % 2 != 0) {
      return false;
   }
   out->clear();
   for (size_t i = 0; i < text.size(); i += 2) {
      char pair[3] = {text[i], text[i + 1], 0};
      char *end = nullptr;
      long v = strtol(pair, &end, 16);
      if (*end != '\0') {
         return false;
      }
      out->push_back((char)v);
   }
   return true;
}

// imc <hex>: "ok <result> <reply hex or ->".
std::string Request(Process &p, const std::vector<std::string> &args)
{
   std::string req;
   if (args.size() != 1 || !Unhex(args[0], &req)) {
      return "error usage: imc <hex>";
   }
   if (!Load(p)) {
      return "error " + Imc().error;
   }
   void *reply = nullptr;
   uint32 length = 0;
   char *msg = nullptr;
   PolicyError r = PolicyImcTranslateError(Imc().state, req.data(), (uint32)req.size(),
                                           p.cfgPath.c_str(), nullptr, &reply, &length, &msg);
   std::string out = "ok " + std::to_string(r) + " " + Hex(reply, length);
   free(reply);
   free(msg);
   return out;
}

// imc-get <path>: a value below the policy root ("<unset>" when it has none).
std::string Get(Process &p, const std::vector<std::string> &args)
{
   if (args.size() != 1) {
      return "error usage: imc-get <path>";
   }
   if (!Load(p)) {
      return "error " + Imc().error;
   }
   char *v = nullptr;
   VmdbError e = Vmdb_GetAlloc(Imc().state->ctx, nullptr, args[0].c_str(), &v);
   std::string out = e < 0 ? "error " + std::to_string(e)
                           : "ok " + std::string(v != nullptr ? v : "<unset>");
   free(v);
   return out;
}

} // namespace

void StopImc()
{
   ImcState &s = Imc();
   Policy_DestroyState(s.state);
   s.state = nullptr;
   if (s.ctx != nullptr) {
      Vmdb_FreeCtx(s.ctx);
   }
   if (s.db != nullptr) {
      Vmdb_ReleaseDb(s.db);
   }
   s.ctx = nullptr;
   s.db = nullptr;
}

void RegisterImcCommands()
{
   static const Command rows[] = {
      {"imc", "<hex>", Request},
      {"imc-get", "<path>", Get},
   };
   AddCommands(rows, sizeof rows / sizeof rows[0]);
}

} // namespace standin
