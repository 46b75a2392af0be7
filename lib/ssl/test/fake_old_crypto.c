/* Stands in for a system libcrypto that is too old: the wrapper must close it. */
#include <stdlib.h>

__attribute__((constructor)) static void
FakeOldCryptoLoaded(void)
{
   setenv("ZV_FAKE_OLD_CRYPTO_OPENED", "1", 1);
}

unsigned long
SSLeay(void)
{
   return 0x9080AEUL;
}
