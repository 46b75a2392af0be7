/*
 * Managed-VM crypto: the first-start crypto set-up that moves a VM from its package's
 * protection level to the runtime level through the VM encryptor, the protection of the
 * two component files (policy file and signature file), the check before a start that
 * the components, the configuration and the VM files are protected as the policy says,
 * file hashes and signatures, the recovery key, and the key utilities the rest of the
 * engine shares. A level or disk format read from a damaged policy is an error here,
 * never a stop.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "base64.h"
#include "cryptoHash.h"
#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "fileIO.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "obfuskey.h"
#include "policyAuth.h"
#include "policyGuards.h"
#include "policyInt.h"
#include "policyLegacy.h"
#include "policyScript.h"
#include "quv.h"
#include "snapshotRoaming.h"
#include "str.h"
#include "vmEncryptor.h"

namespace {


/* A localised literal with the managed-VM name (and the administrator's) filled in. */
char *
NamedMessage(const char *literal, bool withAdmin = false)
{
   char *mvm = PolicyGetMVMName();
   char *admin = withAdmin ? PolicyGetAdminName() : NULL;
   char *text = withAdmin ? Msg_Format(literal, mvm, admin) : Msg_Format(literal, mvm);
   free(mvm);
   free(admin);
   return text;
}

using RingGuard = policyguard::Ring;
using DictGuard = policyguard::Dict;

const char kBadPolicyFile[] = "@&!*@*@(msg.policy.validateMVMEncryption.badPolicyFile)The "
                              "policy file appears to have been tampered with or corrupted";
const char kBadResourceFile[] = "@&!*@*@(msg.policy.validateMVMEncryption.badResourceFile)The "
                                "Quv Resources signature file appears to have been tampered "
                                "with or corrupted";
const char kBadConfigFile[] = "@&!*@*@(msg.policy.validateMVMEncryption.badConfigFile)The "
                              "config file appears to have been tampered with or corrupted";

/* The configuration of a desktop-manager client: encrypted, and open with the locator. */
PolicyError
ValidateMvdiConfig(const char *configPath, KeyLocatorState *locator)
{
   static const char fn[] = "PolicyValidateMVDIConfigFileEncryption";
   DictGuard d;
   PolicyError err = 0;
   if (!Dictionary_Load(d.d, configPath, DICT_LEVEL_FILE)) {
      Log("%s: could not load config file '%s'.\n", fn, configPath);
      err = POLICY_ERROR_FILE;
   } else if (!Dictionary_IsEncrypted(d.d)) {
      Log("%s: config file '%s' is not encrypted.\n", fn, configPath);
      err = POLICY_ERROR_FILE;
   } else if (!Dictionary_Unlock(d.d, locator, NULL, DICT_LEVEL_FILE)) {
      Log("%s: could not unlock config file '%s'.\n", fn, configPath);
      err = POLICY_ERROR_CRYPTO;
   }
   Msg_Reset(FALSE);
   if (err != 0) {
      Log("%s: failed to validate config file encryption for MVDI Quv: %d.\n", fn, err);
   }
   return err;
}

/*
 * The configuration of any other managed VM: a ring exactly when it is protected, and it
 * opens with that ring alone. *authMessage is set for the two authentication cases.
 */
PolicyError
ValidateConfig(PolicyState *state, const char *configPath, KeySafeUserRing *ring, int level,
               bool *authCase, char **message)
{
   static const char fn[] = "PolicyValidateMVMConfigFileEncryption";
   *authCase = false;
   if (level == POLICY_CRYPTO_CLEAR && ring != NULL) {
      Log("%s: passed keys for clear MVM.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (level != POLICY_CRYPTO_CLEAR && ring == NULL) {
      Log("%s: no keys passed for MVM not in the clear.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   DictGuard d;
   if (!Dictionary_Load(d.d, configPath, DICT_LEVEL_FILE)) {
      Msg_Reset(FALSE);
      Log("%s: could not load dictionary.\n", fn);
      return POLICY_ERROR_FILE;
   }
   Bool opened = Dictionary_Unlock(d.d, NULL, ring, DICT_LEVEL_FILE);
   Msg_Reset(FALSE);
   if (opened) {
      return 0;
   }
   if (level == POLICY_CRYPTO_CLEAR) {
      Log("%s: config file encrypted for clear MVM.\n", fn);
      return POLICY_ERROR_CRYPTO;
   }
   Log("%s: could not unlock encrypted MVM with input keys.\n", fn);
   int type = POLICY_AUTH_UNKNOWN;
   if (PolicyGetCurrentAuthType(state, &type) != 0) {
      return POLICY_ERROR_AUTH_FAILED;
   }
   if (type == POLICY_AUTH_PASSWORD && !state->useServer) {
      *authCase = true;
      PolicySetMessage(message, PolicyAuthFailureMessage(POLICY_AUTH_PASSWORD));
      return POLICY_ERROR_AUTH_FAILED;
   }
   if (type == POLICY_AUTH_SCRIPT) {
      *authCase = true;
      PolicySetMessage(message, PolicyAuthFailureMessage(POLICY_AUTH_SCRIPT));
      return POLICY_ERROR_CRYPTO;
   }
   Log("PolicyValidateMVMEncryption: marking unlock failure as fatal.\n");
   return POLICY_ERROR_CRYPTO;
}

} // namespace

extern "C" {

/* ---- Hashes, signatures and keys ---------------------------------------------------- */

PolicyError
Policy_SHA1HashOfFile(const char *path, uint8 **digest, size_t *length)
{
   static const char fn[] = "Policy_SHA1HashOfFile";
   if (path == NULL || digest == NULL || length == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   *digest = NULL;
   *length = 0;
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   FileIOResult fr = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (fr != FILEIO_SUCCESS) {
      Log("%s: unable to open file '%s': %u.\n", fn, path, fr);
      return POLICY_ERROR_FILE;
   }
   const CryptoHash *hash = NULL;
   PolicyError err = 0;
   CryptoHashState *hs = NULL;
   size_t size = 0;
   if (CryptoHash_FromString("SHA-1", &hash) != 0) {
      Log("%s: error getting crypto hash.\n", fn);
      err = POLICY_ERROR_CRYPTO;
   } else if ((size = CryptoHash_GetOutputSize(hash)) == 0) {
      Log("%s: error getting crypto hash size.\n", fn);
      err = POLICY_ERROR_CRYPTO;
   } else if ((hs = CryptoHash_Start(hash)) == NULL) {
      Log("%s: error creating hash state.\n", fn);
      err = POLICY_ERROR_CRYPTO;
   }
   /* Larger reads than a page: the check before every script may hash a gigabyte. */
   static const size_t kChunk = 64 * 1024;
   uint8 *buf = err == 0 ? (uint8 *)malloc(kChunk) : NULL;
   if (err == 0 && buf == NULL) {
      err = POLICY_ERROR_CRYPTO;
   }
   while (err == 0) {
      size_t got = 0;
      fr = FileIO_Read(&fd, buf, kChunk, &got);
      if (got > 0) {
         CryptoHash_Update(hs, buf, got);
      }
      if (fr == FILEIO_READ_ERROR_EOF) {
         break;
      }
      if (fr != FILEIO_SUCCESS) {
         Log("%s: read error reading file '%s'.\n", fn, path);
         err = POLICY_ERROR_FILE;
      }
   }
   free(buf);
   FileIO_Close(&fd);
   uint8 *out = NULL;
   if (hs != NULL) {
      out = err == 0 ? (uint8 *)malloc(size) : NULL;
      uint8 scratch[64];
      CryptoError cerr = CryptoHash_Finish(hs, out != NULL ? out : scratch,
                                           out != NULL ? size : sizeof scratch);
      if (err == 0 && (out == NULL || cerr != 0)) {
         Log("%s: error finishing hash calculation: %s.\n", fn, Crypto_Err2String(cerr));
         err = POLICY_ERROR_CRYPTO;
      }
   }
   if (err != 0) {
      free(out);
      return err;
   }
   *digest = out;
   *length = size;
   return 0;
}

PolicyError
PolicyGenerateSignature(const char *dir, const char *name, char **text)
{
   if (dir == NULL || name == NULL || text == NULL) {
      Log("PolicyGenerateSignature: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *text = NULL;
   char *path = Str_Asprintf(NULL, "%s/%s", dir, name);
   uint8 *digest = NULL;
   size_t length = 0;
   PolicyError err = Policy_SHA1HashOfFile(path, &digest, &length);
   free(path);
   if (err != 0) {
      Log("PolicyGenerateSignature: error computing hash: %d.\n", err);
      return err;
   }
   Bool ok = Base64_EasyEncode(digest, length, text);
   free(digest);
   if (!ok) {
      *text = NULL;
      Log("PolicyGenerateSignature: error encoding hash.\n");
      return POLICY_ERROR_CRYPTO;
   }
   return 0;
}

CryptoKey *
PolicyNewDataKey(void)
{
   const CryptoCipher *cipher = NULL;
   CryptoKey *key = NULL;
   if (CryptoCipher_FromString("AES-128", &cipher) != 0 ||
       CryptoKey_Generate(cipher, &key) != 0) {
      Log("PolicyNewDataKey: could not make a key.\n");
      return NULL;
   }
   return key;
}

PolicyError
PolicyImportKey(const char *text, size_t length, CryptoKey **key)
{
   if (text == NULL || length == 0 || key == NULL) {
      Log("PolicyImportKey: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (CryptoKey_Import(text, length, NULL, key) != 0) {
      *key = NULL;
      Log("PolicyImportKey: could not import key.\n");
      return POLICY_ERROR_CRYPTO;
   }
   return 0;
}

PolicyError
PolicyExportKeyString(CryptoKey *key, char **text, size_t *length)
{
   if (key == NULL || text == NULL || length == NULL) {
      Log("PolicyExportKeyString: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (CryptoKey_Export(key, NULL, text, length) != 0) {
      *text = NULL;
      *length = 0;
      Log("PolicyExportKeyString: could not export key.\n");
      return POLICY_ERROR_CRYPTO;
   }
   return 0;
}

PolicyError
PolicyAddRecoveryKeyToRuntimeRing(PolicyState *state, KeySafeUserRing *ring)
{
   static const char fn[] = "PolicyAddRecoveryKeyToRuntimeRing";
   if (state == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   char *runtime = NULL, *keyText = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PKG_RUNTIME_CRYPTO, &runtime,
                                          POLICY_PROP_PS_RECOVERY_KEY, &keyText,
                                          POLICY_PROP_END);
   int level = Policy_CryptoLevelFromString(runtime);
   free(runtime);
   if (err != 0) {
      Log("%s: error getting crypto and key properties.\n", fn);
      if (keyText != NULL) {
         Crypto_FreeString(keyText);
      }
      return err;
   }
   if (level == POLICY_CRYPTO_CLEAR || keyText == NULL || *keyText == '\0') {
      if (keyText != NULL) {
         Crypto_FreeString(keyText);
      }
      return 0;
   }
   if (ring == NULL) {
      Crypto_FreeString(keyText);
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   uint8 *bytes = NULL;
   size_t n = 0;
   if (!Base64_EasyDecode(keyText, &bytes, &n)) {
      Crypto_FreeString(keyText);
      Log("%s: could not decode key.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   Crypto_FreeString(keyText);
   CryptoKey *key = NULL;
   err = PolicyImportKey((const char *)bytes, n, &key);
   Crypto_Free(bytes, n);
   if (err != 0) {
      Log("%s: could not import key.\n", fn);
      return err;
   }
   KeySafeError kerr = KeySafeUserRing_AddKey(ring, key);
   CryptoKey_Free(key);
   if (kerr != 0) {
      Log("%s: Error adding recovery key to runtime ring: %s\n", fn, KeySafe_Err2String(kerr));
      return POLICY_ERROR_CRYPTO;
   }
   return 0;
}

/* ---- Levels, formats and components ------------------------------------------------- */

int
PolicyCryptoStateFromLevel(int level)
{
   switch (level) {
   case POLICY_CRYPTO_CLEAR:
      return VMENCRYPTOR_STATE_NONE;
   case POLICY_CRYPTO_PARTIAL:
      return VMENCRYPTOR_STATE_OBFUSCATED;
   case POLICY_CRYPTO_ENCRYPTED:
      return VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED;
   default:
      return -1;
   }
}

PolicyError
PolicyGetDeployedDiskType(PolicyState *state, int *type)
{
   if (state == NULL || type == NULL) {
      Log("PolicyGetDeployedDiskType: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   char *text = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PKG_DEPLOYED_DISK_FORMAT, &text,
                                          POLICY_PROP_END);
   if (err != 0) {
      return err;
   }
   if (text == NULL || *text == '\0' || strcasecmp(text, "sparseCompressed") == 0) {
      *type = 2;
   } else if (strcasecmp(text, "flat") == 0) {
      *type = 0;
   } else if (strcasecmp(text, "sparse") == 0) {
      *type = 1;
   } else {
      Log("PolicyGetDeployedDiskType: unknown disk type string: %s.\n", text);
      err = POLICY_ERROR_BAD_STATE;
   }
   free(text);
   return err;
}

PolicyError
PolicyCreateObfuscationRing(KeySafeUserRing **ring)
{
   char *policyPath = NULL;
   *ring = NULL;
   if (!Quv_GetPrimedPath(QUV_PATH_POLICY, &policyPath) || policyPath == NULL) {
      free(policyPath);
      return POLICY_ERROR_BAD_STATE;
   }
   Bool ok = Obfuskey_CreateObfusRing(policyPath, ring);
   free(policyPath);
   if (!ok) {
      *ring = NULL;
      return POLICY_ERROR_CRYPTO;
   }
   return 0;
}

PolicyError
PolicyEncryptComponentToLevel(int level, KeySafeUserRing *obfuscationRing, const char *path)
{
   static const char fn[] = "PolicyEncryptComponentToLevel";
   if (obfuscationRing == NULL || path == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   DictGuard d;
   if (!Dictionary_LoadAndUnlock(d.d, path, NULL, obfuscationRing, DICT_LEVEL_FILE)) {
      Msg_Reset(FALSE);
      Log("%s: unable to load and unlock '%s'.\n", fn, path);
      return POLICY_ERROR_FILE;
   }
   bool protect = level != POLICY_CRYPTO_CLEAR;
   if (!Dictionary_Rekey(d.d, protect ? obfuscationRing : NULL)) {
      Msg_Reset(FALSE);
      Log("%s: failed to %s obfuscation key from dictionary for '%s'.\n", fn,
          protect ? "add" : "remove", path);
      return POLICY_ERROR_CRYPTO;
   }
   if (!Dictionary_Write(d.d, path)) {
      Msg_Reset(FALSE);
      Log("%s: failed to write out dictionary for '%s'.\n", fn, path);
      return POLICY_ERROR_FILE;
   }
   return 0;
}

PolicyError
PolicySetComponentEncryptionForRuntime(PolicyState *state, int kind)
{
   static const char fn[] = "PolicySetComponentEncryptionForRuntime";
   if (state == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   RingGuard ring;
   PolicyError err = PolicyCreateObfuscationRing(&ring.r);
   if (err != 0) {
      Log("%s: could not create an obfuscation key ring %d.\n", fn, err);
      return POLICY_ERROR_BAD_STATE;
   }
   char *path = NULL;
   if (!Quv_GetPrimedPath(kind, &path) || path == NULL) {
      free(path);
      Log("%s: could not retreive MVM component file path.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   int level = 0;
   err = PolicyGetCurrentCryptoLevels(state, NULL, &level);
   if (err != 0) {
      Log("%s: could not get current crypto level: %d.\n", fn, err);
   } else if (PolicyValidateMVMComponentFileEncryption(kind, level) == 0) {
      /* Already in its runtime form: not rewritten (each write is a file sync). */
   } else {
      err = PolicyEncryptComponentToLevel(level, ring.r, path);
      if (err != 0) {
         Log("%s: error setting file '%s' upwith correct encryption setting.\n", fn, path);
      }
   }
   free(path);
   return err;
}

PolicyError
PolicyValidateMVMComponentFileEncryption(int kind, int level)
{
   static const char fn[] = "PolicyValidateMVMComponentFileEncryption";
   if (level < POLICY_CRYPTO_CLEAR || level > POLICY_CRYPTO_ENCRYPTED) {
      Log("%s: unknown crypto level %d.\n", fn, level);
      return POLICY_ERROR_BAD_STATE;
   }
   char *path = NULL;
   if (!Quv_GetPrimedPath(kind, &path)) {
      Log("%s: could not retreive MVM component file path.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   if (path == NULL) {
      Log("%s: MVM component file path not set.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   DictGuard d;
   Bool loaded = Dictionary_Load(d.d, path, DICT_LEVEL_FILE);
   free(path);
   if (!loaded) {
      Msg_Reset(FALSE);
      Log("%s: could not load dictionary.\n", fn);
      return POLICY_ERROR_FILE;
   }
   Bool encrypted = Dictionary_IsEncrypted(d.d);
   if (level == POLICY_CRYPTO_CLEAR) {
      if (encrypted) {
         Log("%s: file expected to be in the clear is encrypted.\n", fn);
         return POLICY_ERROR_CRYPTO;
      }
      return 0;
   }
   if (!encrypted) {
      Log("%s: file expected to be encrypted is in the clear.\n", fn);
      return POLICY_ERROR_CRYPTO;
   }
   RingGuard ring;
   PolicyError err = PolicyCreateObfuscationRing(&ring.r);
   if (err != 0) {
      Log("%s: could not create an obfuscation key ring %d.\n", fn, err);
      return POLICY_ERROR_BAD_STATE;
   }
   Bool opened = Dictionary_Unlock(d.d, NULL, ring.r, DICT_LEVEL_FILE);
   Msg_Reset(FALSE);
   if (!opened) {
      Log("%s: file expected to be obfuscated, but could not be unlocked with the obfuscation "
          "key.\n", fn);
      return POLICY_ERROR_CRYPTO;
   }
   return 0;
}

/* ---- Validation before a start ------------------------------------------------------ */

PolicyError
PolicyValidateMVMEncryption(PolicyState *state, const char *configPath, KeySafeUserRing *ring,
                            KeyLocatorState *locator, char **message)
{
   static const char fn[] = "PolicyValidateMVMEncryption";
   if (state == NULL || message == NULL || locator == NULL || configPath == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   Bool upgrade = FALSE;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_NEEDS_UPGRADE, &upgrade,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("%s: could not get upgrade field.\n", fn);
      PolicySetMessage(message, NamedMessage("@&!*@*@(msg.policy.validateMVMEncryption.internal)An "
                                       "error occured while checking this %s instance and its "
                                       "resources. Please contact your %s Administrator.",
                                       true));
      return err;
   }
   if (upgrade) {
      err = PolicyValidateMVMComponentFileEncryption(QUV_PATH_POLICY, POLICY_CRYPTO_PARTIAL);
      if (err != 0) {
         Log("%s: error validating MVM policy file: %d.\n", fn, err);
         PolicySetMessage(message, Msg_GetString(kBadPolicyFile));
      } else {
         err = PolicyValidateMVMComponentFileEncryption(QUV_PATH_RESOURCE_SIG,
                                                        POLICY_CRYPTO_PARTIAL);
         if (err != 0) {
            Log("PolicyValidateMVMEncryptionForUpgrade: error validating MVM signature file: "
                "%d.\n", err);
            PolicySetMessage(message, Msg_GetString(kBadResourceFile));
         }
      }
      if (err == 0) {
         err = PolicyCheckResourcesSignatures(state, locator, NULL, FALSE, message);
         if (err != 0) {
            Log("%s: failed to validate resources: %d.\n", fn, err);
         }
      }
   } else {
      int configLevel = 0, componentLevel = 0;
      bool mvdi = PolicyIsMvdi(state);
      err = PolicyGetCurrentCryptoLevels(state, &configLevel, &componentLevel);
      if (err != 0) {
         Log("%s: error getting current crypto settings: %d.\n", fn, err);
      } else if (PolicyFirstRunSetupPending(state)) {
         /* Until the first run's set-up the configuration keeps the package's level. */
         configLevel = componentLevel;
      }
      if (err == 0) {
         err = PolicyValidateMVMComponentFileEncryption(QUV_PATH_POLICY, componentLevel);
         if (err != 0) {
            Log("%s: error validating MVM policy file: %d.\n", fn, err);
            PolicySetMessage(message, Msg_GetString(kBadPolicyFile));
         }
      }
      if (err == 0 && !mvdi) {
         err = PolicyValidateMVMComponentFileEncryption(QUV_PATH_RESOURCE_SIG, componentLevel);
         if (err != 0) {
            Log("%s: error validating MVM policy file: %d.\n", fn, err);
            PolicySetMessage(message, Msg_GetString(kBadResourceFile));
         }
      }
      if (err == 0) {
         err = PolicyCheckResourcesSignatures(state, locator, NULL, FALSE, message);
         if (err != 0) {
            Log("%s: failed to validate resources: %d.\n", fn, err);
         }
      }
      if (err == 0) {
         if (mvdi) {
            err = ValidateMvdiConfig(configPath, locator);
         } else {
            bool authCase = false;
            err = ValidateConfig(state, configPath, ring, configLevel, &authCase, message);
            if (err != 0 && !authCase) {
               PolicySetMessage(message, Msg_GetString(kBadConfigFile));
               Log("%s: error validating MVM config file: %d.\n", fn, err);
            }
         }
      }
      if (err == 0) {
         RoamingVMCache *cache = NULL;
         SnapshotError serr = Snapshot_InitRoamingVMCache(configPath, FALSE, &cache);
         if (!Snapshot_IsSuccess(serr)) {
            Log("%s: failed roaming VM: %s\n", fn, Snapshot_Err2String(serr));
            err = POLICY_ERROR_CRYPTO;
         } else {
            uint32 level = cache != NULL ? Snapshot_GetShadowLevel(cache) : 0;
            if (cache != NULL && level >= 4) {
               Log("%s: roaming VM fully cached\n", fn);
            }
            VMEncryptorError verr =
               VMEncryptor_ValidateVMEncryptedFiles(configPath, ring, locator);
            Msg_Reset(FALSE);
            if (verr != 0) {
               if (cache != NULL && level < 4) {
                  Log("%s: waiting for roaming VM to cache\n", fn);
               } else if (verr == VMENCRYPTOR_ERROR_LEGACY_VM) {
                  Log("%s: encountered legacy VM.\n", fn);
               } else {
                  Log("%s: failed VMEncryptor validation: %s\n", fn,
                      VMEncryptor_Err2String(verr));
                  err = POLICY_ERROR_CRYPTO;
               }
            }
            Snapshot_FreeRoamingVMCache(cache);
         }
      }
   }
   if (err != 0) {
      PolicySetMessage(message, NamedMessage("@&!*@*@(msg.policy.validateMVMEncryption.failure)An "
                                       "error occurred while validating your %s's encryption "
                                       "settings."));
   }
   return err;
}

/* ---- The crypto set-up --------------------------------------------------------------- */

Bool
PolicyNumericalProgressFunc(void *progress, int percent)
{
   PolicyProgress *p = (PolicyProgress *)progress;
   if (p == NULL || p->fn == NULL) {
      return TRUE;
   }
   p->fn(p->data, NULL, percent);
   return TRUE;
}

PolicyError
PolicyDoMVMCrypto(PolicyState *state, const char *configPath, KeyLocatorState *locator,
                  KeySafeUserRing *ring,
                  void (*progressFn)(void *data, char *message, int percent),
                  void *progressData, char **message)
{
   static const char fn[] = "PolicyDoMVMCrypto";
   if (state == NULL || configPath == NULL || locator == NULL || message == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   Bool preview = FALSE, compressed = FALSE, upgrade = FALSE, due = FALSE;
   char *pkg = NULL, *runtime = NULL;
   VMEncryptorError verr = 0;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_PREVIEW_DEPLOYMENT, &preview,
                                          POLICY_PROP_MD_COMPRESSED, &compressed,
                                          POLICY_PROP_MD_NEEDS_UPGRADE, &upgrade,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("%s: could not get preview property: %d.\n", fn, err);
   } else {
      err = Policy_GetProperties(state, POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP, &due,
                                 POLICY_PROP_PKG_CRYPTO, &pkg, POLICY_PROP_PKG_RUNTIME_CRYPTO,
                                 &runtime, POLICY_PROP_END);
      if (err == 0 && !due) {
         err = POLICY_ERROR_INVALID_ARGS;
      }
      if (err != 0) {
         Log("%s: error getting encryption action. %d\n", fn, err);
      }
   }
   int c = -1, d = -1;
   if (err == 0) {
      c = PolicyCryptoStateFromLevel(Policy_CryptoLevelFromString(pkg));
      d = PolicyCryptoStateFromLevel(Policy_CryptoLevelFromString(runtime));
      if (c < 0 || d < 0) {
         Log("%s: unknown crypto level '%s' or '%s'.\n", fn, pkg != NULL ? pkg : "",
             runtime != NULL ? runtime : "");
         err = POLICY_ERROR_BAD_STATE;
      }
   }
   free(pkg);
   free(runtime);
   int action = 0;
   if (err == 0) {
      action = c == d ? (d != 0 ? 3 : 0) : (d == 0 ? 2 : 1);
   }
   int diskType = 2;
   if (err == 0) {
      err = PolicyGetDeployedDiskType(state, &diskType);
      if (err != 0) {
         Log("%s: error getting desired disk type: %d.\n", fn, err);
      }
   }
   VMEncryptorDiskOps diskOps = {0, TRUE};
   Bool reencryptData = TRUE;
   const char *literal = NULL;
   if (err == 0 && !preview && !upgrade) {
      switch (diskType) {
      case 0:
         diskOps.operation = 1;
         literal = "@&!*@*@(msg.policy.convertingToFlat)Converting your %s's disks...";
         break;
      case 1:
         if (compressed) {
            diskOps.operation = 2;
            literal = "@&!*@*@(msg.policy.uncompressingMVM)Uncompressing your %s...";
         }
         break;
      case 2:
         if (compressed) {
            reencryptData = FALSE;
         } else {
            diskOps.operation = 3;
            literal = "@&!*@*@(msg.policy.compressingMVM)Compressing your %s...";
         }
         break;
      default:
         Log("%s: invalid disk operation: %d.\n", fn, diskType);
         err = POLICY_ERROR_BAD_STATE;
      }
   }
   if (err == 0) {
      if (upgrade) {
         literal = "@&!*@*@(msg.policy.upgradingMVM)Upgrading your %s instance...";
      } else if (action == 2) {
         literal = "@&!*@*@(msg.policy.decryptingMVM)Decrypting your %s...";
      } else if (action == 1 || action == 3) {
         literal = "@&!*@*@(msg.policy.encryptingMVM)Encrypting your %s...";
      }
      if (literal != NULL && progressFn != NULL) {
         char *text = NamedMessage(literal);
         progressFn(progressData, text, -1);
         free(text);
      }
   }
   PolicyProgress progress = {progressFn, progressData};
   if (err == 0) {
      /*
       * The ring the VM is to be sealed for also opens it now where the caller's key
       * locator does not hold the package's keys.
       */
      if (upgrade) {
         verr = VMEncryptor_MigrateVM(configPath, d, locator, ring, ring,
                                      PolicyNumericalProgressFunc, &progress);
         if (verr != 0) {
            Log("%s: error while upgrading MVM: %s\n", fn, VMEncryptor_Err2String(verr));
            err = POLICY_ERROR_CRYPTO;
         } else {
            int32 uid = -1;
            err = PolicyLegacyUpgradeToMSNAP(configPath, locator, &uid);
            if (err != 0) {
               Log("%s: Could not upgrade to multiple snapshots.\n", fn);
            } else if (uid != -1) {
               err = Policy_SetProperties(state, POLICY_PROP_MD_REIMAGE_SNAPSHOT_UID, uid,
                                          POLICY_PROP_END);
            }
         }
      } else if (action == 3) {
         verr = VMEncryptor_ReencryptVM(configPath, reencryptData, &diskOps, locator, ring,
                                        PolicyNumericalProgressFunc, &progress);
         if (verr != 0) {
            Log("%s: error while re-encrypting MVM: %s\n", fn, VMEncryptor_Err2String(verr));
            err = POLICY_ERROR_CRYPTO;
         }
      } else if (action == 0 && diskOps.operation == 0) {
         /* Neither the protection nor the disks change: the files stay as they are. */
      } else {
         verr = VMEncryptor_SetVMCryptoState(configPath, d, &diskOps, locator, ring, ring,
                                             PolicyNumericalProgressFunc, &progress);
         if (verr != 0) {
            Log("%s: error while setting MVM crypto state: %s\n", fn,
                VMEncryptor_Err2String(verr));
            err = POLICY_ERROR_CRYPTO;
         }
      }
      Msg_Reset(FALSE);
   }
   if (err == 0) {
      Bool keepUpgrade = upgrade && PolicyFirstRunSetupPending(state);
      err = Policy_SetProperties(state, POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP, (Bool)FALSE,
                                 POLICY_PROP_MD_NEEDS_UPGRADE, keepUpgrade, POLICY_PROP_END);
      if (err != 0) {
         Log("%s: could not set crypto done property: %d.\n", fn, err);
      }
   }
   if (err == 0) {
      err = PolicySetComponentEncryptionForRuntime(state, QUV_PATH_RESOURCE_SIG);
      if (err != 0) {
         Log("%s: error setting MVM signature file up with runtime encryption setting: %d.\n",
             fn, err);
      }
   }
   if (err == 0) {
      err = PolicySetComponentEncryptionForRuntime(state, QUV_PATH_POLICY);
      if (err != 0) {
         Log("%s: error setting MVM policy file up with runtime encryption setting: %d.\n", fn,
             err);
      }
   }
   if (err == 0) {
      err = Policy_SavePolicyFile(state);
      if (err != 0) {
         Log("%s: could not save policies: %d.\n", fn, err);
      }
   }
   if (err != 0) {
      PolicySetMessage(message,
                 NamedMessage(err == POLICY_ERROR_CRYPTO && verr == VMENCRYPTOR_ERROR_NOSPACE
                                 ? "@&!*@*@(msg.policy.doMVMCrypto.lowDiskSpace)There is "
                                   "insufficient disk space to set up your %s's encryption "
                                   "policy."
                                 : "@&!*@*@(msg.policy.doMVMCrypto.failure)An error occured "
                                   "while setting up your %s's encryption policy."));
   }
   return err;
}

static const char kFirstRunPendingPath[] = "metadata/firstRunSetupPending";

Bool
PolicyFirstRunSetupPending(PolicyState *state)
{
   return state != NULL && PolicyGetBool(state, FALSE, kFirstRunPendingPath);
}

PolicyError
PolicySetFirstRunSetupPending(PolicyState *state, Bool pending)
{
   return PolicySetBool(state, pending, kFirstRunPendingPath);
}

} // extern "C"
