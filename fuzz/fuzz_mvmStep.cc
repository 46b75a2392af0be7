// The managed-VM step decision: any step fields give exactly one handler, a known step
// with fields it cannot be gives a text to log, and the same fields give the same
// handler again.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "vmMgrManagedStep.h"

using lumet::common::mvm::Decide;
using lumet::common::mvm::Handler;
using lumet::common::mvm::StepFields;

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // The fields one after another, separated by a 0 byte; the first byte picks a known
   // step name for the first field now and then, so every handler is reached.
   std::string in(reinterpret_cast<const char *>(data), size);
   std::string parts[8];
   size_t at = 0;
   for (int i = 0; i < 8 && at <= in.size(); i++) {
      size_t end = in.find('\0', at);
      parts[i] = in.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? in.size() + 1 : end + 1;
   }
   static const char *const kSteps[] = {"setupMVM", "unlockMVM", "updateMVM",
                                        "requestHotfix"};
   static const char *const kKinds[] = {"password", "ad", "none"};
   unsigned char pick = size > 0 ? data[0] : 0;
   StepFields f;
   f.nextStep = (pick & 0x80) != 0 ? std::string(kSteps[pick & 3]) : parts[0];
   f.vmPath = parts[1];
   f.setupKind = (pick & 0x40) != 0 ? std::string((pick & 0x20) != 0 ? "authenticate"
                                                                       : "legacyUnlock")
                                    : parts[2];
   f.setupAuth = (pick & 0x10) != 0 ? std::string(kKinds[(pick >> 2) % 3]) : parts[3];
   f.unlockAuth = (pick & 0x10) != 0 ? std::string(kKinds[pick % 3]) : parts[4];
   f.oldAuth = (pick & 0x08) != 0 ? std::string(kKinds[(pick >> 1) % 3]) : parts[5];
   f.newAuth = (pick & 0x08) != 0 ? std::string(kKinds[(pick >> 3) % 3]) : parts[6];
   f.hotfixType = parts[7];

   auto d = Decide(f);
   auto again = Decide(f);
   if (d.handler != again.handler || d.why != again.why) {
      abort();
   }
   bool known = f.nextStep == "setupMVM" || f.nextStep == "unlockMVM" ||
                f.nextStep == "updateMVM" || f.nextStep == "requestHotfix";
   if (known != (d.handler != Handler::BASE)) {
      abort();
   }
   if ((d.handler == Handler::BAD_FIELDS) != !d.why.empty()) {
      abort();
   }
   if (known && f.vmPath.empty() && d.handler != Handler::BAD_FIELDS) {
      abort();
   }
   return 0;
}
