// Pass-phrase rings in a locale whose encoding is not UTF-8: a Latin-1 password gives a
// second pass phrase in the locale's bytes, an ASCII one does not. The locale is made by
// localedef into a private directory; the ring is built in a child process so that its
// process-wide code-set reading starts from that locale.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "keySafe.h"
#include "mgmtPeer.h"
#include "oracle.h"
#include "policyKeys.h"

namespace {

int
RingCountInLocale(const std::string &locPath, const char *password)
{
   fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      setenv("LOCPATH", locPath.c_str(), 1);
      setenv("LC_ALL", "xx_TEST.ISO-8859-1", 1);
      // The system follows the locale's encoding only when told to, as file names do.
      setenv("G_FILENAME_ENCODING", "@locale", 1);
      PolicyAuthData *creds = PolicyAuthData_NewPassword(password);
      KeySafeUserRing *ring = nullptr;
      int count = PolicySetupPassphraseRing(nullptr, creds, &ring) == 0
                     ? KeySafeUserRing_GetCount(ring)
                     : 100;
      KeySafeUserRing_Destroy(ring);
      PolicyAuthData_Free(creds);
      _exit(count);
   }
   int status = 0;
   if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      return -1;
   }
   return WEXITSTATUS(status);
}

TEST(PolicyKeyLocale, Latin1PasswordGivesTwoPhrases)
{
   mgmtpeer::TempDir tmp;
   int status = -1;
   oracle::Shell("localedef -i en_US -f ISO-8859-1 '" + tmp.Path() +
                    "/xx_TEST.ISO-8859-1' >/dev/null 2>&1",
                 &status);
   if (status != 0) {
      GTEST_SKIP() << "localedef could not build a Latin-1 locale here";
   }
   EXPECT_EQ(2, RingCountInLocale(tmp.Path(), "p\xc3\xa4sswort"));
   EXPECT_EQ(1, RingCountInLocale(tmp.Path(), "password"));
}

} // namespace
