/*
 * Policy scripts: the environment every script gets, the command line built from the
 * policy's prefix, path and suffix, the common runner (resources checked first), the
 * power-on and power-off hooks, the guest-information script and the authentication
 * script whose whole output becomes the user key.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "log.h"
#include "msg.h"
#include "policyAuth.h"
#include "policyInt.h"
#include "policyScript.h"
#include "quv.h"
#include "str.h"

namespace {

const char kEnvMaster[] = "ZORVIK_MASTER_ID";
const char kEnvPackage[] = "ZORVIK_PACKAGE_ID";
const char kEnvInstance[] = "ZORVIK_INSTANCE_ID";
const char kEnvSettingUp[] = "ZORVIK_SETTING_UP_AUTHENTICATION";

const uint8 kScriptSalt[8] = {0x7d, 0x19, 0xe3, 0xa0, 0x4c, 0x6f, 0x82, 0xb5};
const int kScriptRounds = 16;


/* The shell's quoting state at the end of text: 0 bare, '\'' or '"' inside that quote. */
char
QuoteStateAfter(const char *text)
{
   char state = 0;
   for (const char *p = text; *p != '\0'; p++) {
      if (state == '\'') {
         if (*p == '\'') {
            state = 0;
         }
      } else if (*p == '\\') {
         if (p[1] != '\0') {
            p++;
         }
      } else if (state == '"') {
         if (*p == '"') {
            state = 0;
         }
      } else if (*p == '\'' || *p == '"') {
         state = *p;
      }
   }
   return state;
}

struct Hook {
   const char *fn;
   int enabled, prefix, path, suffix, timeout;
};

const Hook kPowerOn = {"Policy_RunPowerOnHook", POLICY_PROP_PS_POWERON_ENABLED,
                       POLICY_PROP_PS_POWERON_LINUX_PREFIX, POLICY_PROP_PS_POWERON_LINUX_PATH,
                       POLICY_PROP_PS_POWERON_LINUX_SUFFIX,
                       POLICY_PROP_PS_POWERON_LINUX_TIMEOUT};
const Hook kPowerOff = {"Policy_RunPowerOffHook", POLICY_PROP_PS_POWEROFF_ENABLED,
                        POLICY_PROP_PS_POWEROFF_LINUX_PREFIX, POLICY_PROP_PS_POWEROFF_LINUX_PATH,
                        POLICY_PROP_PS_POWEROFF_LINUX_SUFFIX,
                        POLICY_PROP_PS_POWEROFF_LINUX_TIMEOUT};
const Hook kGuestInfo = {"Policy_RunGuestInfoScript", POLICY_PROP_PS_GUESTINFO_ENABLED,
                         POLICY_PROP_PS_GUESTINFO_LINUX_PREFIX,
                         POLICY_PROP_PS_GUESTINFO_LINUX_PATH,
                         POLICY_PROP_PS_GUESTINFO_LINUX_SUFFIX,
                         POLICY_PROP_PS_GUESTINFO_LINUX_TIMEOUT};

/* Runs an enabled script of the table; *ran FALSE when it is disabled. */
PolicyError
RunTableScript(PolicyState *state, const Hook &hook, Bool *ran, char **output, char **message)
{
   *ran = FALSE;
   Bool enabled = FALSE;
   PolicyError err = Policy_GetProperties(state, hook.enabled, &enabled, POLICY_PROP_END);
   if (err != 0) {
      Log("%s: could not get script properties: %d.\n", hook.fn, err);
      return err;
   }
   if (!enabled) {
      return 0;
   }
   char *prefix = NULL, *path = NULL, *suffix = NULL;
   int32 timeout = 0;
   err = Policy_GetProperties(state, hook.prefix, &prefix, hook.path, &path, hook.suffix,
                              &suffix, hook.timeout, &timeout, POLICY_PROP_END);
   if (err == 0) {
      *ran = TRUE;
      err = PolicyScriptRun(state, NULL, timeout, NULL, path, prefix, suffix, output, message);
   } else {
      Log("%s: could not get script properties: %d.\n", hook.fn, err);
   }
   free(prefix);
   free(path);
   free(suffix);
   return err;
}

PolicyError
RunHook(PolicyState *state, const Hook &hook, Bool *allow, char **message)
{
   if (state == NULL || allow == NULL || message == NULL) {
      Log("%s: invalid arguments to function.\n", hook.fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   *allow = TRUE;
   Bool ran = FALSE;
   char *output = NULL;
   PolicyError err = RunTableScript(state, hook, &ran, &output, message);
   if (err == 0 && ran) {
      const char *o = output != NULL ? output : "";
      if (strncasecmp(o, "TRUE", 4) == 0) {
         *allow = TRUE;
      } else if (strncasecmp(o, "FALSE", 5) == 0) {
         *allow = FALSE;
      } else {
         Log("%s: bad script output, expected either TRUE or FALSE.\n", hook.fn);
         err = POLICY_ERROR_SCRIPT_OUTPUT;
      }
   }
   free(output);
   if (err != 0) {
      PolicySetMessage(message, PolicyScriptErrorMessage(err));
   }
   return err;
}

} // namespace

extern "C" {

char *
PolicyScriptErrorMessage(PolicyError err)
{
   return Msg_GetString(err == POLICY_ERROR_TIMEOUT
                           ? "@&!*@*@(msg.policyScript.timeoutError)Your Quv's policy script "
                             "timed out."
                           : "@&!*@*@(msg.policyScript.internalError)An internal error was "
                             "encountered while running your Quv's policy script.");
}

void
PolicyScriptFreeEnvironment(PolicyScriptEnvVar *list, int count)
{
   if (list == NULL) {
      return;
   }
   for (int i = 0; i < count; i++) {
      free(list[i].name);
      free(list[i].value);
   }
   free(list);
}

PolicyError
PolicyScriptBuildEnvironment(PolicyState *state, PolicyScriptEnvVar **list, int *count)
{
   if (state == NULL || list == NULL || count == NULL) {
      Log("PolicyScriptBuildEnvironment: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *list = NULL;
   *count = 0;
   PolicyMVMAction *action = Policy_GetMVMAction(state);
   if (action == NULL) {
      Log("PolicyScriptBuildEnvironment: unable to get MVM actions.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   Bool settingUp = action->policyUpdate;
   free(action);
   char *master = NULL, *package = NULL, *instance = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_HDR_MVMTID, &master,
                                          POLICY_PROP_MD_PACKAGEID, &package,
                                          POLICY_PROP_MD_INSTANCEID, &instance, POLICY_PROP_END);
   if (err != 0) {
      Log("PolicyScriptBuildEnvironment: could not get identifiers: %d.\n", err);
      free(master);
      free(package);
      free(instance);
      return err;
   }
   PolicyScriptEnvVar *vars = (PolicyScriptEnvVar *)calloc(4, sizeof *vars);
   if (vars == NULL) {
      free(master);
      free(package);
      free(instance);
      return POLICY_ERROR_CREATE;
   }
   const char *names[4] = {kEnvMaster, kEnvPackage, kEnvInstance, kEnvSettingUp};
   char *values[4] = {master, package, instance, strdup(settingUp ? "TRUE" : "FALSE")};
   bool ok = true;
   for (int i = 0; i < 4; i++) {
      vars[i].name = strdup(names[i]);
      vars[i].value = values[i] != NULL ? values[i] : strdup("");
      ok = ok && vars[i].name != NULL && vars[i].value != NULL;
   }
   if (!ok) {
      PolicyScriptFreeEnvironment(vars, 4);
      return POLICY_ERROR_CREATE;
   }
   *list = vars;
   *count = 4;
   return 0;
}

/*
 * The path enters the line as one shell word whatever it holds (every resources path has
 * a blank in it, and a VM's directory name must never become shell code): quoted whole
 * when the prefix leaves it bare, escaped for the quote the prefix opened otherwise.
 */
char *
PolicyScriptCommandLine(const char *prefix, const char *fullPath, const char *suffix)
{
   const char *pre = prefix != NULL ? prefix : "";
   std::string word;
   char state = QuoteStateAfter(pre);
   if (state == '"') {
      for (const char *p = fullPath; *p != '\0'; p++) {
         if (*p == '"' || *p == '\\' || *p == '$' || *p == '`') {
            word += '\\';
         }
         word += *p;
      }
   } else {
      if (state == 0) {
         word += '\'';
      }
      for (const char *p = fullPath; *p != '\0'; p++) {
         if (*p == '\'') {
            word += "'\\''";
         } else {
            word += *p;
         }
      }
      if (state == 0) {
         word += '\'';
      }
   }
   return Str_Asprintf(NULL, "%s%s%s", pre, word.c_str(), suffix != NULL ? suffix : "");
}

PolicyError
PolicyScriptRun(PolicyState *state, KeyLocatorState *locator, int timeoutSeconds,
                const char *baseDir, const char *scriptPath, const char *prefix,
                const char *suffix, char **output, char **message)
{
   if (state == NULL || output == NULL || message == NULL) {
      Log("PolicyScriptRun: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (scriptPath == NULL || *scriptPath == '\0') {
      Log("PolicyScriptRun: Path to script is missing.\n");
      PolicySetMessage(message, Msg_GetString("@&!*@*@(msg.policyScript.missingPath)No policy script "
                                        "has been specified for this platform."));
      return POLICY_ERROR_BAD_STATE;
   }
   PolicyScriptEnvVar *env = NULL;
   int count = 0;
   PolicyError err = PolicyScriptBuildEnvironment(state, &env, &count);
   if (err != 0) {
      Log("PolicyScriptRun: Error while building script env. vars\n");
      PolicySetMessage(message, PolicyScriptErrorMessage(POLICY_ERROR_SCRIPT));
      return POLICY_ERROR_SCRIPT;
   }
   char *base = NULL;
   if (baseDir != NULL) {
      base = strdup(baseDir);
   } else if (!Quv_GetPrimedPath(QUV_PATH_RESOURCES, &base) || base == NULL) {
      free(base);
      PolicyScriptFreeEnvironment(env, count);
      Log("PolicyScriptRun: could not get the resources directory.\n");
      PolicySetMessage(message, PolicyScriptErrorMessage(POLICY_ERROR_CREATE));
      return POLICY_ERROR_CREATE;
   }
   char *fullPath = Str_Asprintf(NULL, "%s/%s", base, scriptPath);
   free(base);
   struct stat st;
   if (stat(fullPath, &st) != 0) {
      Log("PolicyScriptRun: Path to script is missing.\n");
      PolicySetMessage(message, Msg_Format("@&!*@*@(msg.policyScript.missingFile)The policy script "
                                     "file '%s' does not exist.", fullPath));
      free(fullPath);
      PolicyScriptFreeEnvironment(env, count);
      return POLICY_ERROR_FILE;
   }
   char *command = PolicyScriptCommandLine(prefix, fullPath, suffix);
   err = PolicyCheckResourcesSignatures(state, locator, fullPath, baseDir != NULL, message);
   if (err != 0) {
      Log("PolicyScriptRun: Resources failed signature check: %d.\n", err);
   } else {
      /* A time-out that would overflow in milliseconds counts as none. */
      int ms = timeoutSeconds < 0 || timeoutSeconds > 2147483 ? -1 : timeoutSeconds * 1000;
      err = PolicyScriptHostRun(command, ms, env, count, output);
      if (err != 0) {
         Log("PolicyScriptRun: Command '%s' failed to run: %d.\n", command, err);
      }
   }
   free(command);
   free(fullPath);
   PolicyScriptFreeEnvironment(env, count);
   if (err != 0) {
      PolicySetMessage(message, PolicyScriptErrorMessage(err));
   }
   return err;
}

PolicyError
Policy_RunPowerOnHook(PolicyState *state, Bool *allow, char **message)
{
   return RunHook(state, kPowerOn, allow, message);
}

PolicyError
Policy_RunPowerOffHook(PolicyState *state, Bool *allow, char **message)
{
   return RunHook(state, kPowerOff, allow, message);
}

PolicyError
Policy_RunGuestInfoScript(PolicyState *state, char **output, char **message)
{
   if (state == NULL || output == NULL || message == NULL) {
      Log("Policy_RunGuestInfoScript: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   Bool ran = FALSE;
   char *text = NULL;
   PolicyError err = RunTableScript(state, kGuestInfo, &ran, &text, message);
   if (err == 0 && ran) {
      *output = text;
   } else {
      free(text);
   }
   if (err != 0) {
      PolicySetMessage(message, PolicyScriptErrorMessage(err));
   }
   return err;
}

PolicyError
PolicyAuthScriptOutputToKey(const char *output, size_t length, CryptoKey **key)
{
   if (output == NULL || key == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   *key = NULL;
   const CryptoCipher *cipher = NULL;
   const CryptoPass2Key *pass2key = NULL;
   if (CryptoCipher_FromString("AES-128", &cipher) != 0 ||
       CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pass2key) != 0) {
      Log("PolicyAuthScriptOutputToKey: could not find the key algorithms.\n");
      return POLICY_ERROR_CRYPTO;
   }
   uint8 *salt = (uint8 *)malloc(sizeof kScriptSalt);
   if (salt == NULL) {
      return POLICY_ERROR_CRYPTO;
   }
   memcpy(salt, kScriptSalt, sizeof kScriptSalt);
   size_t saltLength = sizeof kScriptSalt;
   CryptoError cerr = CryptoPass2Key_MakeKey(pass2key, cipher, kScriptRounds, output, length,
                                             &salt, &saltLength, key);
   free(salt);
   if (cerr != 0) {
      *key = NULL;
      Log("PolicyAuthScriptOutputToKey: could not derive the key: %d.\n", cerr);
      return POLICY_ERROR_CRYPTO;
   }
   return 0;
}

PolicyError
PolicyRunAuthenticationScript(PolicyState *state, KeyLocatorState *locator, int mode,
                              CryptoKey **key, char **message)
{
   static const char fn[] = "PolicyRunAuthenticationScript";
   if (state == NULL || key == NULL || message == NULL || mode < 0 || mode > 2) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   *key = NULL;
   int type = POLICY_AUTH_UNKNOWN;
   PolicyError err = 0;
   if (mode == 0) {
      err = PolicyGetCurrentAuthType(state, &type);
      if (err != 0) {
         return err;
      }
   } else {
      char *name = NULL;
      err = Policy_GetProperties(state, POLICY_PROP_PS_AUTH, &name, POLICY_PROP_END);
      type = err == 0 ? PolicyAuthTypeFromString(name) : POLICY_AUTH_UNKNOWN;
      free(name);
      if (err != 0) {
         Log("%s: could not get the authentication type: %d.\n", fn, err);
         return err;
      }
   }
   if (type != POLICY_AUTH_SCRIPT) {
      Log("%s: authentication type %d is not script.\n", fn, type);
      return POLICY_ERROR_INVALID_ARGS;
   }
   int p = mode == 0 ? POLICY_PROP_MD_AUTH_SCRIPT_LINUX_PREFIX
                     : POLICY_PROP_PS_AUTH_SCRIPT_LINUX_PREFIX;
   int path = mode == 0 ? POLICY_PROP_MD_AUTH_SCRIPT_LINUX_PATH
                        : POLICY_PROP_PS_AUTH_SCRIPT_LINUX_PATH;
   int s = mode == 0 ? POLICY_PROP_MD_AUTH_SCRIPT_LINUX_SUFFIX
                     : POLICY_PROP_PS_AUTH_SCRIPT_LINUX_SUFFIX;
   int t = mode == 0 ? POLICY_PROP_MD_AUTH_SCRIPT_LINUX_TIMEOUT
                     : POLICY_PROP_PS_AUTH_SCRIPT_LINUX_TIMEOUT;
   char *prefix = NULL, *script = NULL, *suffix = NULL, *base = NULL;
   int32 timeout = 0;
   err = Policy_GetProperties(state, p, &prefix, path, &script, s, &suffix, t, &timeout,
                              POLICY_PROP_END);
   if (err != 0) {
      Log("%s: could not get script properties: %d.\n", fn, err);
   } else if (mode != 0) {
      char *res = NULL, *upd = NULL;
      err = Policy_GetResourceDirs(state, &res, NULL, &upd);
      if (err != 0) {
         Log("%s: could not get the resources directory.\n", fn);
      } else {
         base = mode == 1 ? res : upd;
         free(mode == 1 ? upd : res);
      }
   }
   char *output = NULL;
   if (err == 0) {
      err = PolicyScriptRun(state, locator, timeout, base, script, prefix, suffix, &output,
                            message);
   }
   if (err == 0) {
      err = PolicyAuthScriptOutputToKey(output, strlen(output), key);
      if (err != 0) {
         err = POLICY_ERROR_CRYPTO;
      }
   }
   if (output != NULL) {
      Crypto_FreeString(output);
   }
   free(prefix);
   free(script);
   free(suffix);
   free(base);
   return err;
}

} // extern "C"
