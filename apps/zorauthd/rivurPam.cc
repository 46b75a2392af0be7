/*
 * PAM, loaded at run time: the system's libpam first, else a copy under the library
 * directory, which is loaded only when it and its directory are root's and closed to
 * others (a root process must not load what an ordinary user can write). The service
 * is "zorvik-rivur"; the conversation answers the password and the user name, and the
 * copies it remembers are wiped once PAM has decided.
 */
#include <dlfcn.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "log.h"
#include "posix.h"
#include "preference.h"
#include "rivur.h"

namespace {

typedef int (*PamStartFn)(const char *, const char *, const struct pam_conv *,
                          pam_handle_t **);
typedef int (*PamEndFn)(pam_handle_t *, int);
typedef int (*PamFlagsFn)(pam_handle_t *, int);

void *pamHandle;
PamStartFn pamStart;
PamEndFn pamEnd;
PamFlagsFn pamAuthenticate;
PamFlagsFn pamSetcred;
PamFlagsFn pamAcctMgmt;

const char *convUser;
const char *convPassword;

// Root's, and writable by nobody else.
bool
SafeForRoot(const char *path)
{
   struct stat st;
   return lstat(path, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
          !S_ISLNK(st.st_mode);
}

bool
SafeLibrary(const char *path)
{
   if (!SafeForRoot(path)) {
      return false;
   }
   char *dir = strdup(path);
   char *slash = dir != NULL ? strrchr(dir, '/') : NULL;
   bool ok = slash != NULL;
   if (ok) {
      *slash = '\0';
      ok = SafeForRoot(dir[0] != '\0' ? dir : "/");
   }
   free(dir);
   return ok;
}

bool
LoadPam()
{
   if (pamHandle != NULL) {
      return true;
   }
   void *h = dlopen("libpam.so.0", RTLD_LAZY | RTLD_GLOBAL);
   if (h == NULL) {
      char *libdir = Preference_GetString("/usr/lib/zorvik", "libdir");
      if (libdir == NULL) {
         Log("System PAM library unusable and bundled one not found.\n");
         return false;
      }
      char path[4096];
      snprintf(path, sizeof path, "%s/lib/%s/%s", libdir, "libpam.so.0", "libpam.so.0");
      free(libdir);
      if (!SafeLibrary(path)) {
         Log("Neither system nor bundled (%s) PAM libraries usable: %s\n", path,
             "not a root-owned library closed to others");
         return false;
      }
      h = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
      if (h == NULL) {
         Log("Neither system nor bundled (%s) PAM libraries usable: %s\n", path, dlerror());
         return false;
      }
   }
   struct {
      const char *name;
      void **slot;
   } fns[] = {
      {"pam_start", (void **)&pamStart},         {"pam_end", (void **)&pamEnd},
      {"pam_authenticate", (void **)&pamAuthenticate},
      {"pam_setcred", (void **)&pamSetcred},     {"pam_acct_mgmt", (void **)&pamAcctMgmt},
   };
   for (auto &f : fns) {
      *f.slot = dlsym(h, f.name);
      if (*f.slot == NULL) {
         Log("PAM library does not contain required function: %s\n", dlerror());
         dlclose(h);
         return false;
      }
   }
   pamHandle = h;
   Log("PAM up and running.\n");
   return true;
}

void
FreeResponses(struct pam_response *r, int n)
{
   for (int i = 0; i < n; i++) {
      if (r[i].resp != NULL) {
         explicit_bzero(r[i].resp, strlen(r[i].resp));
         free(r[i].resp);
      }
   }
   free(r);
}

int
Conversation(int count, const struct pam_message **msgs, struct pam_response **out,
             void *)
{
   if (count <= 0 || count > PAM_MAX_NUM_MSG) {
      return PAM_CONV_ERR;
   }
   struct pam_response *r = (struct pam_response *)calloc((size_t)count, sizeof *r);
   if (r == NULL) {
      return PAM_CONV_ERR;
   }
   for (int i = 0; i < count; i++) {
      switch (msgs[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
         r[i].resp = strdup(convPassword != NULL ? convPassword : "");
         break;
      case PAM_PROMPT_ECHO_ON:
         r[i].resp = strdup(convUser != NULL ? convUser : "");
         break;
      case PAM_TEXT_INFO:
         break;
      default:
         FreeResponses(r, i);
         return PAM_CONV_ERR;
      }
      if (msgs[i]->msg_style != PAM_TEXT_INFO && r[i].resp == NULL) {
         FreeResponses(r, i);
         return PAM_CONV_ERR;
      }
   }
   *out = r;
   return PAM_SUCCESS;
}

} // namespace

extern "C" Bool
ZorRivurPamAuthenticate(const char *user, const char *password, RivurUser *out)
{
   memset(out, 0, sizeof *out);
   if (!LoadPam()) {
      return FALSE;
   }
   convUser = user;
   convPassword = password;
   struct pam_conv conv = {Conversation, NULL};
   pam_handle_t *pamh = NULL;
   int status = pamStart("zorvik-rivur", user, &conv, &pamh);
   if (status == PAM_SUCCESS) {
      status = pamAuthenticate(pamh, 0);
   }
   if (status == PAM_SUCCESS) {
      status = pamAcctMgmt(pamh, 0);
   }
   if (status == PAM_SUCCESS) {
      status = pamSetcred(pamh, PAM_ESTABLISH_CRED);
   }
   if (pamh != NULL) {
      pamEnd(pamh, status);
   }
   convUser = NULL;
   convPassword = NULL;
   if (status != PAM_SUCCESS) {
      return FALSE;
   }
   setpwent();
   Bool ok = ZorRivurCopyUser(Posix_Getpwnam(user), out);
   endpwent();
   return ok;
}
