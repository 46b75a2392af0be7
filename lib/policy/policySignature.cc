/*
 * Resource signatures: before a policy script runs, the managed VM's resource files (all
 * of them, or the script alone, as the policy says) are hashed and compared with the
 * signatures its package recorded in "quv.sig"; an update's scripts are checked against
 * the update's own signature file. A VM that runs in the clear checks nothing.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "dictionary.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "policyInt.h"
#include "policyScript.h"
#include "quv.h"
#include "str.h"
#include "vmdbArray.h"
#include "vmdbvmcfg.h"

namespace {

// Decides whether resource files still match the hashes recorded for them, and refuses with an
// error code and a user message when they do not. PolicyCheckResourcesSignatures covers a script
// about to run or the whole installed set, and Policy_CheckSignature covers one named file. Both
// read the checking policy first and end in PolicyVerifyResources, which walks a signature array
// in the VMDB and hashes files on disk. An update's signatures are first read into a separate
// temporary array, so the installed ones stay untouched.
const char kInternalSigError[] = "@&!*@*@(msg.policyScript.internalSigError)An error occured "
                                 "while checking this Quv's resources.";


/* A string value at base + leaf, NULL when unset, empty or unreadable. */
char *
GetEntry(VmdbCtx *ctx, const std::string &base, const char *leaf)
{
   char *v = NULL;
   // A failed read, an unset value and an empty one all give NULL, so callers need a single test.
   // A string that is returned belongs to the caller.
   if (Vmdb_GetAlloc(ctx, NULL, (base + leaf).c_str(), &v) < 0 || v == NULL || *v == '\0') {
      free(v);
      return NULL;
   }
   return v;
}

/*
 * An update's signature file into the temporary array: it must be there and sealed with
 * the package's obfuscation ring, as packaging writes it. A missing, unreadable or plain
 * file vouches for nothing (8): anyone can write a plain file with the hashes of scripts
 * of their own.
 */
PolicyError
LoadUpdateSignatures(PolicyState *state, KeyLocatorState *locator, const char *dir,
                     const char *scriptName, char **message)
{
   std::string tmp = std::string(state->rootPath) + "tmpResourceSignatures";
   std::string sig = std::string(dir != NULL ? dir : "") + "/quv.sig";
   // This dictionary is a probe: it tells whether the file loads and whether it is encrypted, and
   // is then thrown away. The signatures themselves are read into the VMDB further down.
   Dictionary *d = Dictionary_Create();
   bool loaded = d != NULL && Dictionary_Load(d, sig.c_str(), DICT_LEVEL_FILE);
   bool sealed = loaded && Dictionary_IsEncrypted(d);
   Dictionary_Free(d);
   // Drops whatever messages the probe left behind, since each failure below reports in its own
   // words.
   Msg_Reset(FALSE);
   if (!loaded) {
      Log("PolicyCheckResourcesSignature:Failed to read signature file: %s.\n", sig.c_str());
      PolicySetMessage(message, Msg_Format("@&!*@*@(msg.policyScript.noSignature)The "
                                           "signature for '%s' could not be verified. No "
                                           "signature was found for that file.",
                                           scriptName != NULL ? scriptName : ""));
      return POLICY_ERROR_SIGNATURE;
   }
   if (!sealed) {
      Log("PolicyCheckResourcesSignatures: signature file '%s' is not sealed.\n",
          sig.c_str());
      PolicySetMessage(message, Msg_Format("@&!*@*@(msg.policyScript.badSignature)The file "
                                           "'%s/%s' appears to have been tampered with or "
                                           "corrupted.", dir != NULL ? dir : "", "quv.sig"));
      return POLICY_ERROR_SIGNATURE;
   }
   KeySafeUserRing *obfus = NULL;
   if (PolicyCreateObfuscationRing(&obfus) != 0) {
      obfus = NULL;
   }
   VmdbError verr = VmdbVmCfgUtil_ReadFile(state->ctx, tmp.c_str(), sig.c_str(), locator,
                                           obfus, TRUE);
   // Destroyed before the result is tested, so that the failure return does not leak the ring.
   KeySafeUserRing_Destroy(obfus);
   if (verr < 0) {
      Log("PolicyCheckResourcesSignature:Failed to read signature file: %d.\n", verr);
      PolicySetMessage(message, Msg_Format("@&!*@*@(msg.policyScript.badSignature)The file "
                                           "'%s/%s' appears to have been tampered with or "
                                           "corrupted.", dir != NULL ? dir : "", "quv.sig"));
      return POLICY_ERROR_SIGNATURE;
   }
   return 0;
}

// Tells the schema's template from a real element by its last path component, which must be
// exactly "#". "sig/#/" loses its slash and matches, a lone "#" matches through n == 1, while
// "sig/#1" ends in '1' and "sig/a#" has no slash before the '#', so neither does.
bool
IsTemplate(const char *elem)
{
   size_t n = strlen(elem);
   while (n > 0 && elem[n - 1] == '/') {
      n--;
   }
   return n > 0 && elem[n - 1] == '#' && (n == 1 || elem[n - 2] == '/');
}

} // namespace

extern "C" {

// Translates the policy's word, ignoring case, into one of three levels. An unset or empty value
// means all resources, like an unknown word, but without the log line. *policy is not written when
// an error is returned.
PolicyError
PolicyGetSigCheckPolicy(PolicyState *state, PolicySigCheckPolicy *policy)
{
   if (state == NULL || policy == NULL) {
      Log("PolicyGetSigCheckPolicy: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   char *value = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PS_SIGNATURE_CHECKING, &value,
                                          POLICY_PROP_END);
   if (err != 0) {
      return err;
   }
   if (value != NULL && strcasecmp(value, "none") == 0) {
      *policy = POLICY_SIGCHECK_NONE;
   } else if (value != NULL && strcasecmp(value, "scripts") == 0) {
      *policy = POLICY_SIGCHECK_SCRIPTS;
   } else {
      /* An unknown word gets the strictest reading rather than none. */
      if (value != NULL && *value != '\0' && strcasecmp(value, "allResources") != 0) {
         Log("PolicyGetSigCheckPolicy: unknown signature checking '%s', checking all "
             "resources.\n", value);
      }
      *policy = POLICY_SIGCHECK_ALL;
   }
   free(value);
   return 0;
}

// Walks the signatures under arrayPath and hashes the files they name below dir. arrayPath must
// end in a slash, because "sig/" is appended directly. With fileName set, that file must also have
// an entry of its own; with fileName NULL no particular entry is required.
PolicyError
PolicyVerifyResources(PolicyState *state, const char *arrayPath, const char *fileName,
                      const char *dir, PolicySigCheckPolicy policy, char **message)
{
   // This comes before the argument check, so with checking switched off even NULL arguments
   // succeed.
   if (policy == POLICY_SIGCHECK_NONE) {
      return 0;
   }
   if (state == NULL || arrayPath == NULL || dir == NULL || message == NULL) {
      Log("PolicyVerifyResources: Invalid args.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   std::string array = std::string(arrayPath) + "sig/";
   char elem[VMDB_PATH_SIZE];
   bool found = false;
   PolicyError result = 0;
   /* An array that was never loaded holds no signatures. */
   VmdbError verr = Vmdb_GetFirstChild(state->ctx, array.c_str(), elem);
   if (verr < 0) {
      // The value 1 is neither 0 nor negative, so the loop is skipped and the VMDB error test
      // after it stays quiet. A named file then fails as having no signature, which is the message
      // the user should see.
      verr = 1;
   }
   /* The schema's element template comes first; the elements follow it. */
   if (verr == 0 && IsTemplate(elem)) {
      verr = Vmdb_GetNextSibling(state->ctx, elem, elem);
   }
   // Stops at the first bad entry. A positive verr is the normal end of the list and a negative
   // one a broken walk, which is sorted out after the loop. elem is both the starting point and
   // the result of each step.
   for (; verr == 0 && result == 0; verr = Vmdb_GetNextSibling(state->ctx, elem, elem)) {
      std::string e = elem;
      // GetEntry joins base and leaf without a separator, so the element path has to end in a
      // slash.
      if (e.back() != '/') {
         e += '/';
      }
      char *path = GetEntry(state->ctx, e, "fsPath");
      if (path == NULL) {
         Log("PolicyVerifyResources: VMDB failure to get path.\n");
         result = POLICY_ERROR_VMDB;
         break;
      }
      char *hash = GetEntry(state->ctx, e, "filehash");
      if (hash == NULL) {
         Log("PolicyVerifyResources: VMDB failure to get hash.\n");
         free(path);
         result = POLICY_ERROR_VMDB;
         break;
      }
      bool named = fileName != NULL && strcasecmp(path, fileName) == 0;
      // Once set, found stays set, so later entries with other names do not undo the match.
      found = found || named;
      /* The server certificate may be replaced by an update; it is never vouched for here. */
      if (strcasecmp(path, "quv.crt") != 0 && (policy == POLICY_SIGCHECK_ALL || named)) {
         char *computed = NULL;
         PolicyError herr = PolicyGenerateSignature(dir, path, &computed);
         if (herr != 0) {
            Log("PolicyVerifyResources: error computing hash for %s: %d.\n", path, herr);
            // The length test comes first so that memcmp never reads past a short recorded hash:
            // 10 recorded characters against 40 computed ones already count as a mismatch.
            result = herr;
         } else if (strlen(hash) < strlen(computed) ||
                    memcmp(hash, computed, strlen(computed)) != 0) {
            Log("PolicyVerifyResources: failed sig check for %s.\n", path);
            PolicySetMessage(message, Msg_Format("@&!*@*@(msg.policyScript.badSignature)The file "
                                           "'%s/%s' appears to have been tampered with or "
                                           "corrupted.", dir, path));
            result = POLICY_ERROR_SIGNATURE;
         }
         free(computed);
      }
      free(path);
      free(hash);
   }
   // A walk that broke off leaves entries unchecked, so it counts as a failure even though the
   // files seen so far matched.
   if (result == 0 && verr < 0) {
      Log("PolicyVerifyResources: VMDB failure to get path.\n");
      result = POLICY_ERROR_VMDB;
   }
   if (result == 0 && fileName != NULL && !found) {
      Log("PolicyVerifyResources: didn't find a signature for '%s'.\n", fileName);
      PolicySetMessage(message, Msg_Format("@&!*@*@(msg.policyScript.noSignature)The signature for "
                                     "'%s' could not be verified. No signature was found for "
                                     "that file.", fileName));
      result = POLICY_ERROR_SIGNATURE;
   }
   // A generic text for failures that set none of their own, such as a VMDB error; a more specific
   // message from above stays.
   if (result != 0) {
      PolicySetMessage(message, Msg_GetString(kInternalSigError));
   }
   return result;
}

// With scriptPath it checks that script, and under the full policy the other files listed in the
// same array too. Without scriptPath it checks the whole installed resource directory, which the
// scripts level skips. useUpdateSignatures matters only when a script is given.
PolicyError
PolicyCheckResourcesSignatures(PolicyState *state, KeyLocatorState *locator,
                               const char *scriptPath, Bool useUpdateSignatures,
                               char **message)
{
   static const char fn[] = "PolicyCheckResourcesSignatures";
   if (state == NULL || message == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   PolicySigCheckPolicy policy = POLICY_SIGCHECK_ALL;
   PolicyError err = PolicyGetSigCheckPolicy(state, &policy);
   if (err != 0) {
      Log("%s: error gettting sig check policy: %d.\n", fn, err);
      PolicySetMessage(message, Msg_GetString(kInternalSigError));
      return err;
   }
   if (policy == POLICY_SIGCHECK_NONE) {
      Log("%s: Not checking resources signature.s\n", fn);
      return 0;
   }
   char *pkg = NULL, *runtime = NULL;
   err = Policy_GetProperties(state, POLICY_PROP_PKG_CRYPTO, &pkg,
                              POLICY_PROP_PKG_RUNTIME_CRYPTO, &runtime, POLICY_PROP_END);
   // The runtime crypto level decides, not the package's: a VM that was packaged encrypted but
   // runs in the clear is not checked.
   int level = Policy_CryptoLevelFromString(runtime);
   free(pkg);
   free(runtime);
   if (err != 0) {
      Log("%s: could not get sig check properties: %d.\n", fn, err);
      PolicySetMessage(message, Msg_GetString(kInternalSigError));
      return err;
   }
   if (level == POLICY_CRYPTO_CLEAR) {
      return 0;
   }
   std::string installed = std::string(state->rootPath) + "resourceSignatures/";
   if (scriptPath != NULL) {
      char *dir = NULL, *name = NULL;
      // The script is split so that its own directory becomes the base for hashing. A script in an
      // update's directory is therefore hashed there and not in the installed set. Both parts are
      // freed on each return below.
      File_GetPathName(scriptPath, &dir, &name);
      std::string array = installed;
      if (useUpdateSignatures) {
         err = LoadUpdateSignatures(state, locator, dir, name, message);
         if (err != 0) {
            PolicySetMessage(message, Msg_GetString(kInternalSigError));
            free(dir);
            free(name);
            return err;
         }
         // The trailing slash is needed here although LoadUpdateSignatures writes to the path
         // without it, because PolicyVerifyResources appends "sig/".
         array = std::string(state->rootPath) + "tmpResourceSignatures/";
      }
      err = PolicyVerifyResources(state, array.c_str(), name, dir != NULL ? dir : "", policy,
                                  message);
      free(dir);
      free(name);
      return err;
   }
   // The scripts level has nothing to check when no script is named.
   if (policy == POLICY_SIGCHECK_SCRIPTS) {
      return 0;
   }
   char *res = NULL;
   if (!Quv_GetPrimedPath(QUV_PATH_RESOURCES, &res) || res == NULL) {
      free(res);
      Log("%s: the VM is not primed.\n", fn);
      PolicySetMessage(message, Msg_GetString(kInternalSigError));
      return POLICY_ERROR_CREATE;
   }
   err = PolicyVerifyResources(state, installed.c_str(), NULL, res, policy, message);
   free(res);
   return err;
}

// Checks a single installed resource by its name relative to the resource directory. Under the
// scripts level a file that is not a script passes without being looked at.
PolicyError
Policy_CheckSignature(PolicyState *state, const char *fileName, Bool isScript, char **message)
{
   if (state == NULL || fileName == NULL || message == NULL) {
      Log("Policy_CheckSignature: Invalid args.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicySigCheckPolicy policy = POLICY_SIGCHECK_ALL;
   PolicyError err = PolicyGetSigCheckPolicy(state, &policy);
   if (err != 0) {
      Log("Policy_CheckSignature: error gettting sig check policy: %d.\n", err);
      PolicySetMessage(message, Msg_GetString(kInternalSigError));
      return err;
   }
   if (policy == POLICY_SIGCHECK_NONE || (policy == POLICY_SIGCHECK_SCRIPTS && !isScript)) {
      return 0;
   }
   char *res = NULL;
   if (!Quv_GetPrimedPath(QUV_PATH_RESOURCES, &res) || res == NULL) {
      free(res);
      PolicySetMessage(message, Msg_GetString(kInternalSigError));
      return POLICY_ERROR_CREATE;
   }
   std::string installed = std::string(state->rootPath) + "resourceSignatures/";
   // The scripts level is passed on even when the policy says all resources, so that only fileName
   // is hashed and not the whole set again. The file must still have a signature entry.
   err = PolicyVerifyResources(state, installed.c_str(), fileName, res, POLICY_SIGCHECK_SCRIPTS,
                               message);
   free(res);
   return err;
}

} // extern "C"
