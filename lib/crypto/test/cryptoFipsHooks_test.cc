// The crypto library's process hooks: the program's own until a program hands over its
// functions, and back to them for a NULL hook.
#include <gtest/gtest.h>

#include "cryptoFipsHooks.h"
#include "log.h"
#include "vm_assert.h"

namespace {

void MyLog(const char *, ...) {}
void MyWarning(const char *, ...) {}
void MyPanic(const char *, ...) {}

TEST(CryptoFipsHooks, SetAndReset)
{
   CryptoFipsLogFunc l = nullptr, w = nullptr;
   CryptoFipsPanicFunc p = nullptr;
   CryptoFips_GetVmcryptolibCallbacks(&l, &w, &p);
   EXPECT_EQ((CryptoFipsLogFunc)Log, l);
   EXPECT_EQ((CryptoFipsLogFunc)Warning, w);
   EXPECT_EQ((CryptoFipsPanicFunc)Panic, p);
   CryptoFips_SetVmcryptolibCallbacksEx(MyLog, MyWarning, MyPanic);
   CryptoFips_GetVmcryptolibCallbacks(&l, &w, &p);
   EXPECT_EQ(MyLog, l);
   EXPECT_EQ(MyWarning, w);
   EXPECT_EQ(MyPanic, p);
   CryptoFips_SetVmcryptolibCallbacksEx(nullptr, MyWarning, nullptr);
   CryptoFips_GetVmcryptolibCallbacks(&l, &w, &p);
   EXPECT_EQ((CryptoFipsLogFunc)Log, l);
   EXPECT_EQ(MyWarning, w);
   EXPECT_EQ((CryptoFipsPanicFunc)Panic, p);
   CryptoFips_SetVmcryptolibCallbacksEx(nullptr, nullptr, nullptr);
}

} // namespace
