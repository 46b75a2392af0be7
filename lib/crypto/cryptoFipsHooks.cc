/*
 * The crypto library's process hooks. Set once at start-up, before other threads run,
 * and read afterwards; atomics keep a late reader from seeing half a change.
 */
#include <atomic>

#include "cryptoFipsHooks.h"
#include "log.h"
#include "vm_assert.h"

namespace {

std::atomic<CryptoFipsLogFunc> cryptoLogHook{nullptr};
std::atomic<CryptoFipsLogFunc> cryptoWarningHook{nullptr};
std::atomic<CryptoFipsPanicFunc> cryptoPanicHook{nullptr};

} // namespace

extern "C" void
CryptoFips_SetVmcryptolibCallbacksEx(CryptoFipsLogFunc logFunc, CryptoFipsLogFunc warningFunc,
                                     CryptoFipsPanicFunc panicFunc)
{
   cryptoLogHook = logFunc;
   cryptoWarningHook = warningFunc;
   cryptoPanicHook = panicFunc;
}

extern "C" void
CryptoFips_GetVmcryptolibCallbacks(CryptoFipsLogFunc *logFunc, CryptoFipsLogFunc *warningFunc,
                                   CryptoFipsPanicFunc *panicFunc)
{
   if (logFunc != NULL) {
      CryptoFipsLogFunc f = cryptoLogHook;
      *logFunc = f != nullptr ? f : Log;
   }
   if (warningFunc != NULL) {
      CryptoFipsLogFunc f = cryptoWarningHook;
      *warningFunc = f != nullptr ? f : Warning;
   }
   if (panicFunc != NULL) {
      CryptoFipsPanicFunc f = cryptoPanicHook;
      *panicFunc = f != nullptr ? f : Panic;
   }
}
