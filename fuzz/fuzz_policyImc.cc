// Requests of the guest customisation agent from outside: arbitrary buffers through the
// request dispatch on a VM whose customisation is required, with data for every resolver.
// The first byte picks the guest family; each request either answers or fails cleanly,
// and the state stays usable for the next.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzPolicyState.h"
#include "policyImc.h"
#include "policyInt.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbSchemaFrame.h"

namespace {

const char kData[] = "/vm/#1/mvm/policyState/val/metadata/imgCustData/";

struct Fixture : fuzzpolicy::State {
   void Set(const char *rel, const char *value)
   {
      std::string path = std::string(kData) + rel;
      if (Vmdb_Set(ctx, path.c_str(), value) < 0) {
         abort();
      }
   }

   Fixture()
   {
      Set("adminPassword", "Adm1n!");
      Set("domainJoinData/DJCredential/domainName", "corp.example.test");
      Set("domainJoinData/DJCredential/ouFullPath", "OU=Desks,DC=corp");
      Set("dynamicValues/#1/name", "site");
      Set("dynamicValues/#1/value", "lab");
      Set("imgCustFiles/#1/fileName", "a.inf");
      Set("finalizationExe", "finish.exe");
      setenv("TZ", "IST-5:30", 1);
   }
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static Fixture f;
   if (size < 1) {
      return 0;
   }
   f.Set("vistaGuest", (data[0] & 1) ? "1" : "0");
   f.Set("requiredFlag", (data[0] & 2) ? "0" : "1");
   f.Set("snapshotUID", "-1");
   /* Stages named by the input would pile up over the run. */
   Vmdb_Unset(f.ctx, (std::string(kData) + "imgCustState/").c_str());
   PolicyImcResetGuestState();

   /* The rest is the request, in a buffer of exactly its length. */
   size_t length = size - 1;
   uint8_t *request = (uint8_t *)malloc(length > 0 ? length : 1);
   memcpy(request, data + 1, length);
   /* A few status queries in a row walk the machine before the request. */
   static const uint8_t query[12] = {4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
   for (int i = 0; i < ((data[0] >> 2) & 7); i++) {
      void *reply = nullptr;
      uint32 replyLength = 0;
      char *msg = nullptr;
      PolicyImcTranslateError(f.state, query, sizeof query, nullptr, nullptr, &reply,
                              &replyLength, &msg);
      free(reply);
      free(msg);
   }
   void *reply = nullptr;
   uint32 replyLength = 0;
   char *msg = nullptr;
   PolicyError err = PolicyImcTranslateError(f.state, request, (uint32)length, nullptr,
                                             nullptr, &reply, &replyLength, &msg);
   if (err != 0 && (reply != nullptr || replyLength != 0)) {
      abort();
   }
   if (reply != nullptr) {
      /* Touch every byte of the reply: its length must be its own. */
      uint8_t sum = 0;
      for (uint32 i = 0; i < replyLength; i++) {
         sum = (uint8_t)(sum + ((const uint8_t *)reply)[i]);
      }
      volatile uint8_t sink = sum;
      (void)sink;
   }
   free(reply);
   free(msg);
   free(request);
   return 0;
}
