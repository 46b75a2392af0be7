/*
 * The file side of packaging: the option record and the master data file, the policy and
 * host policy files of a package or an update, the server certificate, the resources and
 * their signature file, the package key, the file enumeration, the pass-phrase ring of
 * portable packages and the deployment properties a portable package carries.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "config.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "obfuskey.h"
#include "policyGuards.h"
#include "policyPackageInt.h"
#include "policyScript.h"
#include "str.h"
#include "safeAlloc.h"
#include "uuid.h"
#include "vmdb.h"
#include "vmdbDebug.h"
#include "vmdbvmcfg.h"

namespace {

const char kMasterDataFile[] = "quvMaster.dat";
const char kResourcesDir[] = "Quv Resources";
const char kSignatureFile[] = "quv.sig";

/*
 * Portable packages made without a deployment password are sealed under this pass phrase,
 * and deployment opens them with it; a site may choose its own (both sides must agree).
 */
const char kImplicitPassphraseSetting[] = "policy.pocketQuv.implicitPassphrase";
const char kImplicitPassphraseDefault[] = "qazrvbnklwm";

using policyguard::Dict;
using policyguard::Ring;
using policyguard::Str;

bool
MakeDirectory(const std::string &dir)
{
   return File_IsDirectory(dir.c_str()) || File_CreateDirectory(dir.c_str()) ||
          File_IsDirectory(dir.c_str());
}

/* The parent directories of a file that is about to be written. */
bool
MakeParents(const std::string &file)
{
   std::string parent = PolicyDirName(file.c_str());
   return parent.empty() || File_IsDirectory(parent.c_str()) ||
          File_CreateDirectoryHierarchy(parent.c_str());
}

bool
CopyNoOverwrite(const std::string &from, const std::string &to)
{
   Bool ok = File_Copy(from.c_str(), to.c_str(), FALSE);
   Msg_Reset(FALSE);
   return ok;
}

void
Enumerate(const std::string &dir, const std::string &fsRel, const std::string &bsRel,
          PolicyFileList **list)
{
   char **names = NULL;
   int n = File_ListDirectory(dir.c_str(), &names);
   for (int i = 0; i < n; i++) {
      std::string name = names[i];
      free(names[i]);
      std::string path = dir + "/" + name;
      std::string fs = fsRel.empty() ? name : fsRel + "/" + name;
      std::string bs = bsRel.empty() ? name : bsRel + "\\" + name;
      if (File_IsSymLink(path.c_str())) {
         continue;
      }
      if (File_IsDirectory(path.c_str())) {
         Enumerate(path, fs, bs, list);
         continue;
      }
      PolicyFileList *entry = (PolicyFileList *)Util_SafeCalloc(1, sizeof *entry);
      entry->fsPath = Util_SafeStrdup(fs.c_str());
      entry->bsPath = Util_SafeStrdup(bs.c_str());
      entry->next = *list;
      *list = entry;
   }
   free(names);
}

} // namespace

void
PolicyPackageMessage(char **message, const char *literal, ...)
{
   if (message == NULL || *message != NULL) {
      return;
   }
   va_list ap;
   va_start(ap, literal);
   PolicySetMessage(message, Msg_VFormat(literal, ap));
   va_end(ap);
}

std::string
PolicyDirName(const char *path)
{
   std::string p = path != NULL ? path : "";
   size_t slash = p.find_last_of('/');
   if (slash == std::string::npos) {
      return ".";
   }
   std::string dir = p.substr(0, slash);
   return dir.empty() && p[0] == '/' ? "/" : dir;
}

std::string
PolicyStripTrailingSlashes(const char *path)
{
   std::string p = path != NULL ? path : "";
   while (!p.empty() && p.back() == '/') {
      p.pop_back();
   }
   return p;
}

std::string
PolicyGetResourcesDir(const char *dir, Bool full)
{
   return PolicyStripTrailingSlashes(dir) + "/" + kResourcesDir + (full ? "" : "-update") +
          "/";
}

/* ---- Options and the master data file ------------------------------------------------ */

Dictionary *
PolicyLoadMasterData(const char *templateConfigPath)
{
   std::string path = PolicyDirName(templateConfigPath) + "/" + kMasterDataFile;
   Dictionary *d = Dictionary_Create();
   if (!File_IsFile(path.c_str()) || !Dictionary_Load(d, path.c_str(), DICT_LEVEL_FILE)) {
      Msg_Reset(FALSE);
      Dictionary_Free(d);
      return NULL;
   }
   return d;
}

int
PolicyPackagingGetDeployedDiskType(Dictionary *master)
{
   char *text = master != NULL ? Dict_GetString(master, NULL, "deployedDiskType") : NULL;
   int kind = POLICY_DISK_COMPRESSED;
   if (text == NULL) {
      kind = POLICY_DISK_COMPRESSED;
   } else if (strcasecmp(text, "flat") == 0) {
      kind = POLICY_DISK_FLAT;
   } else if (strcasecmp(text, "sparse") == 0) {
      kind = POLICY_DISK_SPARSE;
   } else if (strcasecmp(text, "sparseCompressed") != 0) {
      Log("PolicyPackagingGetDeployedDiskType: option 'deployedDiskType' set, but to an "
          "invalid value: '%s'. Ignoring.\n", text);
   }
   free(text);
   return kind;
}

Bool
PolicyPackageIsCompressed(const PolicyPackageOptions *options)
{
   switch (options->type) {
   case POLICY_PACKAGE_PORTABLE:
      return options->u.portable.compress != 0;
   case POLICY_PACKAGE_FULL:
      return options->u.full.compress != 0;
   default:
      return FALSE;
   }
}

PolicyError
PolicyAdjustPackagingOptions(const char *templateConfigPath, const PolicyPackageOptions *options,
                             PolicyPackageOptions **adjusted)
{
   if (templateConfigPath == NULL || options == NULL || adjusted == NULL) {
      Log("PolicyAdjustPackagingOptions: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *adjusted = NULL;
   Dictionary *master = PolicyLoadMasterData(templateConfigPath);
   if (master == NULL) {
      Log("PolicyAdjustPackagingOptions: failed to load master data file.\n");
      return POLICY_ERROR_FILE;
   }
   PolicyPackageOptions *copy = (PolicyPackageOptions *)Util_SafeMalloc(sizeof *copy);
   *copy = *options;
   if (copy->type == POLICY_PACKAGE_PORTABLE && options->u.portable.deploymentPassword != NULL) {
      copy->u.portable.deploymentPassword =
         Util_SafeStrdup(options->u.portable.deploymentPassword);
   }
   if (Dict_GetLong(master, 0, "uncompressedPackages") == 1) {
      if (copy->type == POLICY_PACKAGE_PORTABLE) {
         copy->u.portable.compress = 0;
      } else if (copy->type == POLICY_PACKAGE_FULL) {
         copy->u.full.compress = 0;
      }
   }
   Dictionary_Free(master);
   *adjusted = copy;
   return 0;
}

void
PolicyFreePackagingOptions(PolicyPackageOptions *options)
{
   if (options == NULL) {
      return;
   }
   if (options->type == POLICY_PACKAGE_PORTABLE && options->u.portable.deploymentPassword != NULL) {
      Crypto_FreeString(options->u.portable.deploymentPassword);
   }
   free(options);
}

/* ---- Enumeration ----------------------------------------------------------------------- */

extern "C" Bool
Policy_EnumerateFilesInDirectory(const char *dir, PolicyFileList **outList)
{
   if (dir == NULL || outList == NULL) {
      Log("Policy_EnumerateFilesInDirectory: invalide arguments to function.\n");
      return FALSE;
   }
   *outList = NULL;
   Enumerate(PolicyStripTrailingSlashes(dir), "", "", outList);
   return TRUE;
}

extern "C" void
PolicyFreeFileList(PolicyFileList *list)
{
   while (list != NULL) {
      PolicyFileList *next = list->next;
      free(list->fsPath);
      free(list->bsPath);
      free(list);
      list = next;
   }
}

/* ---- Keys -------------------------------------------------------------------------------- */

extern "C" PolicyError
PolicyGetPocketQuvPasswordRing(const char *password, KeySafeUserRing **outRing)
{
   static const char fn[] = "PolicyGetPocketQuvPasswordRing";
   if (outRing == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   *outRing = NULL;
   KeySafeUserRing *ring = NULL;
   KeySafeError kerr = KeySafeUserRing_Create(&ring);
   if (kerr != 0) {
      Log("%s: failed to create key ring for pocket Quv password: %s.\n", fn,
          KeySafe_Err2String(kerr));
      return POLICY_ERROR_CRYPTO;
   }
   char *implicit = NULL;
   if (password == NULL) {
      implicit = Config_GetString(kImplicitPassphraseDefault, "%s", kImplicitPassphraseSetting);
      if (implicit == NULL || implicit[0] == '\0') {
         /* An empty setting would seal the package under no secret at all. */
         free(implicit);
         implicit = Util_SafeStrdup(kImplicitPassphraseDefault);
      }
   }
   kerr = KeySafeUserRing_AddPassphrase(ring, password != NULL ? password : implicit);
   if (implicit != NULL) {
      Crypto_FreeString(implicit);
   }
   if (kerr != 0) {
      Log("%s: failed to add password to key pocket Quv password ring: %s.\n", fn,
          KeySafe_Err2String(kerr));
      KeySafeUserRing_Destroy(ring);
      return POLICY_ERROR_CRYPTO;
   }
   *outRing = ring;
   return 0;
}

extern "C" PolicyError
PolicyPackageObfuscationKey(const char *sourcePath, const char *targetPath, char **outMessage)
{
   static const char fn[] = "PolicyPackageObfuscationKey";
   if (sourcePath == NULL || targetPath == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   CryptoKey *key = NULL;
   if (!Obfuskey_LoadPackageKey(sourcePath, &key)) {
      Log("%s: error copying obfuscation key. Couldn't find key.\n", fn);
      return POLICY_ERROR_FILE;
   }
   Bool saved = Obfuskey_SavePackageKey(targetPath, key);
   CryptoKey_Free(key);
   if (!saved) {
      Log("%s: error copying obfuscation key. Couldn't hide key.\n", fn);
      std::string file = PolicyDirName(targetPath) + "/quv.dat";
      PolicyPackageMessage(outMessage, POLICY_MSG_WRITE_FAILED, file.c_str());
      return POLICY_ERROR_FILE;
   }
   return 0;
}

extern "C" PolicyError
Policy_GetPocketQuvDeploymentProperties(const char *configPath, Bool *outHasPassword,
                                        uint64 *outSpaceNeeded)
{
   static const char fn[] = "Policy_GetPocketQuvDeploymentProperties";
   if (configPath == NULL || outHasPassword == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   Ring ring;
   if (!Obfuskey_CreateObfusRing(configPath, &ring.r)) {
      ring.r = NULL;
      Log("%s: couldn't create obfuscation key ring.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   Str policyPath;
   policyPath.p = File_ReplaceExtension(configPath, ".vmpl", 0);
   if (policyPath.p == NULL) {
      Log("%s: couldn't compute policy file path.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   Dict dict;
   Bool loaded = Dictionary_LoadAndUnlock(dict.d, policyPath.p, NULL, ring.r, DICT_LEVEL_FILE);
   Msg_Reset(FALSE);
   if (!loaded) {
      Log("%s: couldn't load policy file.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   *outHasPassword =
      Dict_GetLong(dict.d, 0, "metadata.currentAuthentication.hasPocketQuvDeploymentPassword") == 1;
   if (outSpaceNeeded != NULL) {
      Str text;
      text.p = Dict_GetString(dict.d, "0", "metadata.spaceNeededToDeploy");
      const char *t = text.p != NULL ? text.p : "";
      char *end = NULL;
      errno = 0;
      unsigned long long v = strtoull(t, &end, 10);
      if (t[0] == '\0' || t[0] == '-' || t[0] == '+' || errno != 0 || *end != '\0') {
         Log("%s: error converting  '%s' into an unsigned 64-bit int.\n", fn, t);
         return POLICY_ERROR_BAD_STATE;
      }
      *outSpaceNeeded = v;
   }
   return 0;
}

/* ---- Components -------------------------------------------------------------------------- */

namespace {

PolicyError
PolicyPackageServerCertificate(const char *templateConfigPath, const std::string &target,
                               Bool full, Bool hostPolicies, KeySafeUserRing *ring,
                               char **message)
{
   static const char fn[] = "PolicyPackageServerCertificate";
   std::string dir = PolicyDirName(templateConfigPath);
   std::string cert = dir + "/" + kResourcesDir + "/quv.crt";
   if (!File_IsFile(cert.c_str())) {
      return POLICY_ERROR_FILE;
   }
   Str hash;
   PolicyError err = PolicyGenerateSignature(dir.c_str(), "Quv Resources/quv.crt", &hash.p);
   if (err != 0) {
      Log("%s: error signing cert: %d.\n", fn, err);
      return err;
   }
   Dict dict;
   /* A host policy file comes sealed under the package key: the ring opens it. */
   Bool loaded = Dictionary_LoadAndUnlock(dict.d, target.c_str(), NULL, ring, DICT_LEVEL_FILE);
   Msg_Reset(FALSE);
   if (!loaded) {
      Log("%s: unable to load and unlock '%s'.\n", fn, target.c_str());
      return POLICY_ERROR_FILE;
   }
   if (full || hostPolicies) {
      Dict_SetString(dict.d, hash.p, "header.policyServer.certHash");
   } else {
      Dict_SetString(dict.d, hash.p, "policyServer.certHash");
   }
   if (hostPolicies) {
      Dict_SetString(dict.d, hash.p, "policySet.policyServer.certHash");
   }
   Bool written = Dictionary_Write(dict.d, target.c_str());
   Msg_Reset(FALSE);
   if (!written) {
      Log("%s: unable to write dictionary to '%s'.\n", fn, target.c_str());
      return POLICY_ERROR_FILE;
   }
   if (hostPolicies && !full) {
      std::string copy = PolicyDirName(target.c_str()) + "/quv.crt";
      if (!CopyNoOverwrite(cert, copy)) {
         Log("PolicyPackageComponentInternal: error copying '%s' to '%s'.\n", cert.c_str(),
             copy.c_str());
         PolicyPackageMessage(message, POLICY_MSG_COPY_FAILED, cert.c_str(), copy.c_str());
         return POLICY_ERROR_FILE;
      }
   }
   return 0;
}

/* The policy set of an update, or the whole policy of a package, into target. */
PolicyError
PolicyPackagePolicyFile(PolicyState *state, Bool full, const std::string &target,
                        char **message)
{
   static const char fn[] = "PolicyPackagePolicyFile";
   if (File_Exists(target.c_str()) && File_Unlink(target.c_str()) != 0) {
      Log("%s: could not unlink: '%s'.\n", fn, target.c_str());
      PolicyPackageMessage(message,
                           "@&!*@*@(msg.policy.policyUnlinkFailed)Could not delete file '%s'.",
                           target.c_str());
      return POLICY_ERROR_FILE;
   }
   std::string root = state->rootPath;
   if (state->useServer &&
       Vmdb_CopyTreeIfChanged(state->ctx, state->ctx, (root + "header/policyServer").c_str(),
                              (root + "policySet/policyServer").c_str()) < 0) {
      Log("%s: could not copy server info.\n", fn);
      return POLICY_ERROR_VMDB;
   }
   if (full) {
      char *id = UUID_CreateRandom();
      PolicyError err = id != NULL ? Policy_SetProperties(state, POLICY_PROP_MD_PACKAGEID, id,
                                                          POLICY_PROP_END)
                                   : POLICY_ERROR_CREATE;
      free(id);
      /* The instance made from this package still has its keys to set up. */
      if (err == 0) {
         err = PolicySetFirstRunSetupPending(state, TRUE);
      }
      if (err != 0) {
         Log("%s: could not set metadata properties: %d.\n", fn, err);
         return err;
      }
   }
   /* The signatures loaded from the template's signature file are not policy. */
   static const char *const skip[] = {"resourceSignatures/", "tmpResourceSignatures/", NULL};
   std::string from = full ? root : root + "policySet/";
   VmdbError verr = VmdbVmCfgUtil_WriteFile(state->ctx, from.c_str(), target.c_str(), FALSE,
                                            NULL, NULL, TRUE, skip);
   if (verr < 0) {
      Log("%s: call to VmdbVmCfgUtil_WriteFile failed: %d.\n", fn, verr);
      return POLICY_ERROR_VMDB;
   }
   return 0;
}

} // namespace

PolicyError
PolicyPackageComponentInternal(PolicyState *state, Bool full, int component,
                               const char *templateConfigPath, const char *outputDir,
                               char **message)
{
   static const char fn[] = "PolicyPackageComponentInternal";
   if (state == NULL || templateConfigPath == NULL || outputDir == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   Bool secure = FALSE;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_HDR_SERVER_SECURE, &secure,
                                          POLICY_PROP_END);
   if (err != 0) {
      PolicyPackageMessage(message, "@&!*@*@(msg.policy.packageInternal)An internal error "
                                    "while creating this package.");
      return err;
   }
   Bool withCert = state->useServer && secure;
   std::string outDir = PolicyStripTrailingSlashes(outputDir);
   std::string source, target;
   if (component == 1) {
      source = PolicyDirName(templateConfigPath) + "/host.vmpl";
      target = outDir + "/host.vmpl";
      if (!File_IsFile(source.c_str())) {
         Log("%s: master file '%s' does not exist.\n", fn, source.c_str());
         PolicyPackageMessage(message, "@&!*@*@(msg.policy.packageSourceFileMissing)Could not "
                                       "package file '%s', the file does not exist.",
                              source.c_str());
         return POLICY_ERROR_INVALID_ARGS;
      }
   } else if (component == 0) {
      Str policyPath, base;
      policyPath.p = File_ReplaceExtension(templateConfigPath, ".vmpl", 0);
      File_GetPathName(policyPath.p, NULL, &base.p);
      target = outDir + "/" + base.p;
      if (!full) {
         Str update;
         if (!Policy_GetUpdateFileNames(target.c_str(), &update.p, NULL)) {
            Log("%s: could not compute upgrade filename for file '%s'.\n", fn, target.c_str());
            return POLICY_ERROR_INVALID_ARGS;
         }
         target = update.p;
      }
   } else {
      Log("%s: invalid component: %d.\n", fn, component);
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (!MakeDirectory(outDir)) {
      Log("%s: could not create target directory '%s'.\n", fn, outDir.c_str());
      PolicyPackageMessage(message, POLICY_MSG_CREATE_DIR_FAILED, outDir.c_str());
      return POLICY_ERROR_FILE;
   }
   if (component == 1) {
      if (!CopyNoOverwrite(source, target)) {
         Log("%s: error copying '%s' to '%s'.\n", fn, source.c_str(), target.c_str());
         PolicyPackageMessage(message, POLICY_MSG_COPY_FAILED, source.c_str(), target.c_str());
         return POLICY_ERROR_FILE;
      }
   } else {
      err = PolicyPackagePolicyFile(state, full, target, message);
      if (err == 0 && withCert) {
         err = PolicyPackageServerCertificate(templateConfigPath, target, full, FALSE, NULL,
                                             message);
      }
      if (err != 0) {
         Log("%s: error packaging policy file %d.\n", fn, err);
         return err;
      }
   }
   Ring obfus;
   if (!Obfuskey_CreateObfusRing(templateConfigPath, &obfus.r)) {
      obfus.r = NULL;
      Log("%s: error getting obfuscation key.\n", fn);
      return POLICY_ERROR_CRYPTO;
   }
   int level = POLICY_CRYPTO_ENCRYPTED;
   if (component == 1) {
      if (!full) {
         err = PolicyPackageObfuscationKey(templateConfigPath, target.c_str(), message);
         if (err != 0) {
            Log("%s: error packaging obfuscation key: %d.\n", fn, err);
            return err;
         }
      }
      if (withCert) {
         err = PolicyPackageServerCertificate(templateConfigPath, target, full, TRUE, obfus.r,
                                             message);
         if (err != 0) {
            Log("%s: error packaging server certificate: %d.\n", fn, err);
            return err;
         }
      }
   } else if (full) {
      err = PolicyGetCurrentCryptoLevels(state, NULL, &level);
      if (err != 0) {
         Log("%s: could not get current crypto level: %d.\n", fn, err);
         return err;
      }
   }
   err = PolicyEncryptComponentToLevel(level, obfus.r, target.c_str());
   if (err != 0) {
      Log("%s: failed to apply package protection to '%s': %d.\n", fn, target.c_str(), err);
   }
   return err;
}

PolicyError
PolicyPackageResourcesInternal(PolicyState *state, Bool full, const char *sourceDir,
                               const char *outputDir, char **message)
{
   static const char fn[] = "PolicyPackageResourcesInternal";
   if (state == NULL || sourceDir == NULL || outputDir == NULL) {
      Log("%s: Could not compute directory namesfor Quv resources directories.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   std::string source = PolicyGetResourcesDir(sourceDir, TRUE);
   std::string outDir = PolicyStripTrailingSlashes(outputDir);
   std::string target = PolicyGetResourcesDir(outputDir, full);
   for (const std::string &dir : {outDir, target}) {
      if (!dir.empty() && !MakeDirectory(PolicyStripTrailingSlashes(dir.c_str()))) {
         Log("%s: unable to create directory: '%s'.\n", fn, dir.c_str());
         PolicyPackageMessage(message, POLICY_MSG_CREATE_DIR_FAILED, dir.c_str());
         return POLICY_ERROR_FILE;
      }
   }
   PolicyFileList *list = NULL;
   if (!Policy_EnumerateFilesInDirectory(source.c_str(), &list)) {
      Log("%s: error enumerating resources.\n", fn);
      return POLICY_ERROR_FILE;
   }
   Dict sig;
   PolicyError err = 0;
   int n = 0;
   for (PolicyFileList *e = list; e != NULL && err == 0; e = e->next) {
      /* The template's own signature file is what this step writes anew, not a resource. */
      if (strcmp(e->fsPath, kSignatureFile) == 0) {
         continue;
      }
      Str hash;
      err = PolicyGenerateSignature(PolicyStripTrailingSlashes(source.c_str()).c_str(),
                                    e->fsPath, &hash.p);
      if (err != 0) {
         Log("%s: error signing file '%s' in '%s': %d.\n", fn, e->fsPath, source.c_str(), err);
         break;
      }
      std::string from = source + e->fsPath;
      std::string to = target + e->fsPath;
      if (!MakeParents(to)) {
         Log("%s: couldn't create parent dirs of '%s'.\n", fn, to.c_str());
         PolicyPackageMessage(message, POLICY_MSG_CREATE_DIR_FAILED, to.c_str());
         err = POLICY_ERROR_FILE;
      } else if (!CopyNoOverwrite(from, to)) {
         Log("%s: couldn't copy file '%s' to '%s'.\n", fn, from.c_str(), to.c_str());
         PolicyPackageMessage(message, POLICY_MSG_COPY_FAILED, from.c_str(), to.c_str());
         err = POLICY_ERROR_FILE;
      } else {
         Dict_SetString(sig.d, e->fsPath, "sig.%d.fsPath", n);
         Dict_SetString(sig.d, e->bsPath, "sig.%d.bsPath", n);
         Dict_SetString(sig.d, hash.p, "sig.%d.filehash", n);
         n++;
      }
   }
   PolicyFreeFileList(list);
   if (err != 0) {
      return err;
   }
   Bool protect = TRUE;
   if (full) {
      int level = 0;
      err = PolicyGetCurrentCryptoLevels(state, NULL, &level);
      if (err != 0) {
         Log("%s: unable to get current crypto level: %d.\n", fn, err);
         return POLICY_ERROR_BAD_STATE;
      }
      protect = level != POLICY_CRYPTO_CLEAR;
   }
   if (protect) {
      Ring obfus;
      std::string keyBeside = PolicyStripTrailingSlashes(sourceDir) + "/quv.dat";
      if (!Obfuskey_CreateObfusRing(keyBeside.c_str(), &obfus.r)) {
         obfus.r = NULL;
         Log("%s: could not create obfuscation key.\n", fn);
         return POLICY_ERROR_CRYPTO;
      }
      Bool ok = Dictionary_Rekey(sig.d, obfus.r);
      Msg_Reset(FALSE);
      if (!ok) {
         Log("%s: unable to protect signature file.\n", fn);
         return POLICY_ERROR_CRYPTO;
      }
   }
   std::string sigPath = target + kSignatureFile;
   Bool written = Dictionary_Write(sig.d, sigPath.c_str());
   Msg_Reset(FALSE);
   if (!written) {
      Log("%s: error writing out signature file.\n", fn);
      PolicyPackageMessage(message, POLICY_MSG_WRITE_FAILED, sigPath.c_str());
      return POLICY_ERROR_FILE;
   }
   return 0;
}

extern "C" PolicyError
Policy_PackageComponent(PolicyState *state, int component, const char *templateConfigPath,
                        const char *outputDir, char **outMessage)
{
   PolicyError err = PolicyPackageComponentInternal(state, FALSE, component, templateConfigPath,
                                                    outputDir, outMessage);
   if (err != 0) {
      PolicyPackageMessage(outMessage, POLICY_MSG_PACKAGING_INTERNAL);
   }
   return err;
}

extern "C" PolicyError
Policy_PackageResources(PolicyState *state, const char *templateDir, const char *outputDir,
                        char **outMessage)
{
   PolicyError err = PolicyPackageResourcesInternal(state, FALSE, templateDir, outputDir,
                                                    outMessage);
   if (err != 0) {
      PolicyPackageMessage(outMessage, POLICY_MSG_PACKAGING_INTERNAL);
   }
   return err;
}
