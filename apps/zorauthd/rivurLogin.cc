/*
 * The login dialogue: SESSION, PROXY, USER and PASS or XPAS lines turned into a local
 * account by a login ticket, trusted mode or PAM, in that order. The login is bounded:
 * lines by size and a 60-second alarm, the whole dialogue by 120 seconds, and a
 * connection gets three failed attempts, each answered only after a delay. Passwords
 * and ticket texts are wiped once the decision is made and never logged or echoed.
 */
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cnx.h"
#include "log.h"
#include "posix.h"
#include "rivur.h"
#include "ticket.h"

namespace {

const RivurAuthenticator *authenticator = &rivurSystemAuthenticator;

Bool
SystemSweep(void)
{
   return Ticket_RemoveStale();
}

Bool
SystemCheckTicket(const char *text, char *vmPath, size_t size)
{
   return Ticket_Check(text, vmPath, size);
}

bool
HasPrefix(const char *line, const char *word)
{
   return strncasecmp(line, word, strlen(word)) == 0;
}

void
Sleep(int ms)
{
   struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
   while (nanosleep(&ts, &ts) != 0) {
   }
}

// Seconds left for the next read of the login: the line limit within the whole limit.
int
ReadSeconds(time_t deadline)
{
   time_t left = deadline - time(NULL);
   if (rivurCnx.useAlarms && left <= 0) {
      ZorRivurSysLog(4, "Login from %.128s took too long. Disconnecting.\n",
                     rivurCnx.peerAddress);
      ZorRivurExit(1);
   }
   return left < RIVUR_LOGIN_READ_SECONDS ? (int)left : RIVUR_LOGIN_READ_SECONDS;
}

void
ReadOrGoodbye(time_t deadline, char *line)
{
   if (ZorRivurSocketRead(ReadSeconds(deadline), line, RIVUR_LOGIN_LINE) != 0) {
      ZorRivurGoodbye(1);
   }
}

void
TooLong(const char *what, char *line)
{
   explicit_bzero(line, RIVUR_LOGIN_LINE);
   ZorRivurSysLog(4, "%s too long from %.128s. Disconnecting.\n", what, rivurCnx.peerAddress);
   ZorRivurReply(501, FALSE, "%s too long.", what);
   ZorRivurGoodbye(1);
}

// Trusted mode: the configured magic user and password log in as the configured account.
bool
TrustedLogin(const char *user, const char *password, RivurUser *out)
{
   if (!ZorRivurConfigGetBool("rivur.trustedMode.enabled", FALSE)) {
      return false;
   }
   char *magicUser = ZorRivurConfigGetString("rivur.trustedMode.magicUser", NULL);
   char *magicPassword = ZorRivurConfigGetString("rivur.trustedMode.magicPassword", NULL);
   bool match = magicUser != NULL && magicPassword != NULL &&
                ZorRivurEqualSecret(user, magicUser) &&
                ZorRivurEqualSecret(password, magicPassword);
   if (magicPassword != NULL) {
      explicit_bzero(magicPassword, strlen(magicPassword));
   }
   free(magicUser);
   free(magicPassword);
   if (!match) {
      return false;
   }
   char *account = ZorRivurConfigGetString("rivur.trustedMode.user", NULL);
   if (account == NULL) {
      Log("No user available for Trusted mode although it is enabled.\n");
      return false;
   }
   setpwent();
   struct passwd *pw = Posix_Getpwnam(account);
   bool ok = pw != NULL && ZorRivurCopyUser(pw, out);
   endpwent();
   if (!ok) {
      ZorRivurSysLog(4, "Failed to authenticate Trusted mode user %s.  User does not exist."
                        "  Please reconfigure Trusted mode.\n", account);
   } else {
      rivurCnx.trusted = TRUE;
      ZorRivurSysLog(6, "Trusted mode login from %.128s as %s\n", rivurCnx.peerAddress,
                     account);
   }
   free(account);
   return ok;
}

} // namespace

extern "C" const RivurAuthenticator rivurSystemAuthenticator = {
   "system", SystemSweep, SystemCheckTicket, ZorRivurPamAuthenticate,
};

extern "C" void
ZorRivurSetAuthenticator(const RivurAuthenticator *auth)
{
   authenticator = auth != NULL ? auth : &rivurSystemAuthenticator;
}

extern "C" Bool
ZorRivurEqualSecret(const char *a, const char *b)
{
   size_t la = strlen(a);
   size_t lb = strlen(b);
   unsigned char diff = la != lb;
   for (size_t i = 0; i < la; i++) {
      diff |= (unsigned char)a[i] ^ (unsigned char)b[lb == 0 ? 0 : i % lb];
   }
   return diff == 0;
}

extern "C" Bool
ZorRivurCopyUser(const struct passwd *pw, RivurUser *user)
{
   memset(user, 0, sizeof *user);
   if (pw == NULL || pw->pw_name == NULL || strlen(pw->pw_name) >= sizeof user->name) {
      return FALSE;
   }
   strcpy(user->name, pw->pw_name);
   user->uid = pw->pw_uid;
   user->gid = pw->pw_gid;
   snprintf(user->home, sizeof user->home, "%s", pw->pw_dir != NULL ? pw->pw_dir : "");
   snprintf(user->shell, sizeof user->shell, "%s", pw->pw_shell != NULL ? pw->pw_shell : "");
   user->valid = TRUE;
   return TRUE;
}

extern "C" void
ZorRivurLocalUser(RivurUser *user)
{
   if (!ZorRivurCopyUser(Posix_Getpwuid(getuid()), user)) {
      Panic("No passwd entry for uid %d\n", (int)getuid());
   }
   Log("local verification as %s\n", user->name);
}

/*
 * The account a ticket logs in as. A daemon started by a user (a local client's
 * connection layer) acts for that user. Under inetd its real user is root, which would
 * make every ticket holder root for the access checks and the extra-arguments rule: the
 * ticket then stands for the owner of the VM configuration it is bound to.
 */
namespace {

bool
TicketUser(const char *vmPath, RivurUser *user)
{
   if (getuid() != 0) {
      ZorRivurLocalUser(user);
      return true;
   }
   struct stat st;
   if (stat(vmPath, &st) != 0) {
      Log("Ticket: cannot stat its configuration: %s\n", strerror(errno));
      return false;
   }
   if (!ZorRivurCopyUser(Posix_Getpwuid(st.st_uid), user)) {
      Log("Ticket: the owner (%d) of its configuration has no passwd entry\n",
          (int)st.st_uid);
      return false;
   }
   Log("ticket login as %s\n", user->name);
   return true;
}

} // namespace

extern "C" Bool
ZorRivurLogin(char *ticketVM, size_t ticketVMSize, char *proxy, size_t proxySize,
              RivurUser *user)
{
   static char line[RIVUR_LOGIN_LINE];
   char name[RIVUR_NAME_MAX + 1];
   char password[RIVUR_NAME_MAX + 1];
   char shown[600];
   time_t deadline = time(NULL) + RIVUR_LOGIN_SECONDS;
   int failures = 0;

   memset(user, 0, sizeof *user);
   ticketVM[0] = '\0';
   proxy[0] = '\0';
   for (;;) {
      ReadOrGoodbye(deadline, line);
      while (HasPrefix(line, "SESSION ")) {
         if (strlen(line + 8) > sizeof rivurCnx.session - 1) {
            TooLong("SESSION", line);
         }
         strcpy(rivurCnx.session, line + 8);
         ReadOrGoodbye(deadline, line);
      }
      while (!HasPrefix(line, "USER ")) {
         if (HasPrefix(line, "PROXY ")) {
            if (strlen(line) > proxySize - 1) {
               TooLong("PROXY", line);
            }
            strcpy(proxy, line);
            return FALSE;
         }
         if (HasPrefix(line, "PASS ") || HasPrefix(line, "XPAS ")) {
            explicit_bzero(line, sizeof line);
            ZorRivurReply(503, FALSE, "Login with USER first.");
         } else {
            ZorRivurReply(530, FALSE, "Please login with USER and PASS.");
         }
         ReadOrGoodbye(deadline, line);
      }
      if (strlen(line + 5) > RIVUR_NAME_MAX) {
         TooLong("USER", line);
      }
      strcpy(name, line + 5);
      ZorRivurReply(331, FALSE, "Password required for %s.", name);

      for (;;) {
         ReadOrGoodbye(deadline, line);
         if (HasPrefix(line, "PASS ") || HasPrefix(line, "XPAS ")) {
            break;
         }
         ZorRivurReply(530, FALSE, "Please login with USER and PASS.");
      }
      bool scrambled = HasPrefix(line, "XPAS ");
      password[0] = '\0';
      if (strlen(line + 5) > RIVUR_NAME_MAX) {
         TooLong("PASS", line);
      }
      bool decided = false;
      bool haveUser = false;
      if (scrambled) {
         char *plain = CnxRivur_DescramblePassword(line + 5, CNX_RIVUR_SCRAMBLE_KEY);
         if (plain == NULL) {
            decided = true;   // a malformed scrambled password is a failed attempt
         } else {
            snprintf(password, sizeof password, "%s", plain);
            explicit_bzero(plain, strlen(plain));
            free(plain);
         }
      } else {
         strcpy(password, line + 5);
      }
      explicit_bzero(line, sizeof line);
      // A name that is also the password may be a ticket: it never reaches a log.
      bool maybeTicket = strcmp(name, password) == 0;
      const char *logName = maybeTicket ? "(login ticket)"
                                        : ZorRivurPrintable(name, shown, sizeof shown);

      if (!decided && authenticator->sweepTickets() && strcmp(name, password) == 0 &&
          authenticator->checkTicket(name, ticketVM, ticketVMSize)) {
         haveUser = TicketUser(ticketVM, user);
         decided = true;
      }
      if (!decided && TrustedLogin(name, password, user)) {
         haveUser = true;
         decided = true;
      }
      if (!decided) {
         haveUser = authenticator->pamAuthenticate(name, password, user);
      }
      explicit_bzero(password, sizeof password);

      if (haveUser) {
         if (rivurCnx.remote) {
            ZorRivurSysLog(6, "login from %.128s as %s\n", rivurCnx.peerAddress, logName);
         }
         ZorRivurReply(230, FALSE, "User %s logged in.", name);
         explicit_bzero(name, sizeof name);
         return TRUE;
      }
      failures++;
      ZorRivurSysLog(4, "LOGIN FAILURE from %.128s, %s\n", rivurCnx.peerAddress, logName);
      explicit_bzero(name, sizeof name);
      ticketVM[0] = '\0';
      if (rivurCnx.failDelayMs > 0) {
         Sleep(rivurCnx.failDelayMs);
      }
      ZorRivurReply(530, FALSE, "Login incorrect.");
      if (failures >= RIVUR_MAX_ATTEMPTS) {
         ZorRivurSysLog(4, "Too many failed logins from %.128s. Disconnecting.\n",
                        rivurCnx.peerAddress);
         ZorRivurGoodbye(1);
      }
   }
}
