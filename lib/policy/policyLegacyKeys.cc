/*
 * First-format managed VMs: their legacy policy fields, the legacy key locators their
 * configurations are sealed under, and the configuration backup of their undo point.
 */
#include <string.h>

#include <string>

#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "file.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "obfuskey.h"
#include "policyAuth.h"
#include "policyInt.h"
#include "policyLegacy.h"
#include "policyServerInt.h"
#include "quv.h"
#include "safeAlloc.h"
#include "util.h"
#include "vmEncryptor.h"
#include "vmldap.h"

namespace {

/* A raw-key locator of the key, as the text a key-locator callback hands back. */
bool
ExportRawKey(CryptoKey *key, const char *who, char **text, size_t *length)
{
   KeyLocator *leaf = NULL;
   if (KeyLocator_CreateRawKey(key, &leaf) != KEYLOCATOR_SUCCESS) {
      Log("%s: Could not create leaf keylocator.\n", who);
      return false;
   }
   char *out = NULL;
   KeyLocatorError e = KeyLocator_Export(leaf, &out);
   KeyLocator_Destroy(leaf);
   if (e != KEYLOCATOR_SUCCESS) {
      Log("%s: Could not export keylocator.\n", who);
      return false;
   }
   *text = out;
   if (length != NULL) {
      *length = strlen(out);
   }
   return true;
}

Bool
UnlockWith(Dictionary *dict, const char *path, KeyLocatorState *state, KeySafeUserRing *ring)
{
   return Dictionary_LoadAndUnlock(dict, path, state, ring, DICT_LEVEL_FILE);
}

}  // namespace

extern "C" {

PolicyError
PolicyLegacyGetPassphraseRing(const char *passPhrase, KeyLocatorState *keyLocator,
                              KeySafeUserRing **ringOut)
{
   if (passPhrase == NULL || (ringOut == NULL && keyLocator == NULL)) {
      Log("PolicyLegacyGetPassphraseRing: Invalid args.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   char *mangled = NULL;
   if (Crypto_ManglePassphrase(passPhrase, strlen(passPhrase), &mangled) != 0) {
      Log("PolicyLegacyGetPassphraseRing: Error mangling passphrase.\n");
      return POLICY_ERROR_CRYPTO;
   }
   PolicyError err = 0;
   KeySafeUserRing *ring = NULL;
   if (KeySafeUserRing_Create(&ring) != KEYSAFE_SUCCESS) {
      Log("PolicyLegacyGetPassphraseRing: Error creeating keyring.\n");
      err = POLICY_ERROR_CRYPTO;
   } else if (KeySafeUserRing_AddPassphraseEx(ring, mangled, keyLocator) != KEYSAFE_SUCCESS) {
      Log("PolicyLegacyGetPassphraseRing: Could not add passphrase to keyring.\n");
      err = POLICY_ERROR_CRYPTO;
   }
   Crypto_FreeString(mangled);
   if (err == 0 && ringOut != NULL) {
      *ringOut = ring;
   } else {
      KeySafeUserRing_Destroy(ring);
   }
   return err;
}

Bool
PolicyLegacyUpdateMasterID(PolicyState *state, Dictionary *dict, const char *path)
{
   char *id = NULL;
   if (Policy_GetProperties(state, POLICY_PROP_HDR_MVMTID, &id, POLICY_PROP_END) != 0 ||
       id == NULL) {
      Log("PolicyLegacyUpdateMasterID: Could not get master id.\n");
      free(id);
      return FALSE;
   }
   Dict_SetString(dict, id, "policy.vm.mvmtid");
   free(id);
   if (!Dictionary_Write(dict, path)) {
      Log("PolicyLegacyUpdateMasterID: Could not write the config file.\n");
      return FALSE;
   }
   return TRUE;
}

PolicyError
PolicyLegacyMigrateFields(PolicyState *state, const char *legacyPath,
                          KeyLocatorState *keyLocator, KeySafeUserRing *ring)
{
   if (state == NULL || legacyPath == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   Dictionary *legacy = Dictionary_Create();
   auto done = [&](PolicyError e) {
      Dictionary_Free(legacy);
      return e;
   };
   if (!Dictionary_Load(legacy, legacyPath, DICT_LEVEL_FILE)) {
      Log("PolicyLegacyMigrateFields: Could not load legacy policy file.\n");
      return done(POLICY_ERROR_FILE);
   }
   if (!Dictionary_IsEncrypted(legacy)) {
      Log("PolicyLegacyMigrateFields: Legacy policy file is in the clear!\n");
      return done(POLICY_ERROR_CRYPTO);
   }
   if (!Dictionary_Unlock(legacy, keyLocator, ring, DICT_LEVEL_FILE)) {
      Log("PolicyLegacyMigrateFields: Could not unlock legacy policy file.\n");
      return done(POLICY_ERROR_CRYPTO);
   }
   if (Dict_GetLong(legacy, 0, "support.version") != 1) {
      Log("PolicyLegacyMigrateFields: Legacy file was not Quv 1.x!\n");
      return done(POLICY_ERROR_BAD_STATE);
   }
   char *locator = Dict_GetString(legacy, NULL, "authentication.keyLocator");
   if (locator == NULL) {
      Log("PolicyLegacyMigrateFields: Could not get authentication type.\n");
      return done(POLICY_ERROR_BAD_STATE);
   }
   std::string kind = locator;
   free(locator);
   const char *type = "none";
   if ((Dict_GetBool(legacy, FALSE, "encryption.encrypted") ||
        Dict_GetBool(legacy, FALSE, "encryption.configProtected")) && !kind.empty()) {
      if (kind == "explicit") {
         type = "password";
      } else if (kind == "script") {
         type = "script";
      } else if (kind == "ldap") {
         type = "none";
      } else {
         Log("PolicyLegacyMigrateFields: Saw unknown legacy auth type!\n");
         return done(POLICY_ERROR_BAD_STATE);
      }
   }
   if (Policy_SetProperties(state, POLICY_PROP_MD_NEEDS_UPGRADE, TRUE,
                            POLICY_PROP_MD_CURRENT_AUTH, type,
                            POLICY_PROP_MD_POLICIES_FINALIZED, TRUE,
                            POLICY_PROP_PKG_REVERT_TO_INSTALL, FALSE,
                            POLICY_PROP_MD_COMPRESSED, FALSE,
                            POLICY_PROP_PKG_DEPLOYED_DISK_FORMAT, "flat",
                            POLICY_PROP_END) != 0) {
      Log("PolicyLegacyMigrateFields: Could not set the legacy fields.\n");
      return done(POLICY_ERROR_VMDB);
   }
   if (PolicyImcSetRequiredFlag(state, FALSE) != 0) {
      Log("PolicyLegacyMigrateFields: Could not unset instance cust flag.\n");
      return done(POLICY_ERROR_VMDB);
   }
   PolicyError err = Policy_SavePolicyFile(state);
   if (err != 0) {
      Log("PolicyLegacyMigrateFields: Could not save the policy file.\n");
   }
   return done(err);
}

PolicyError
PolicyLegacyGetLdapKey(PolicyState *state, const char *server, int32 port, const char *first,
                       Bool secure, const char *keyPath, char **locatorText)
{
   if (state == NULL || locatorText == NULL) {
      Log("PolicyLegacyGetLdapRing: Invalid args.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *locatorText = NULL;
   VMLdapConnection *conn = NULL;
   std::string portText = std::to_string(port);
   if (VMLdap_Connect(server, portText.c_str(), first, secure, NULL, NULL, &conn) !=
       VMLDAP_RESULT_SUCCESS) {
      Log("PolicyLegacyGetLdapKey: Could not connect to ldap server.\n");
      return POLICY_ERROR_LDAP;
   }
   char *key = NULL;
   PolicyError err = 0;
   if (VMLdap_GetKey(conn, keyPath, &key) != VMLDAP_RESULT_SUCCESS || key == NULL) {
      Log("PolicyLegacyGetLdapKey: Could not get key from ldap server.\n");
      err = POLICY_ERROR_LDAP;
   } else {
      *locatorText = key;
   }
   VMLdap_Disconnect(conn);
   return err;
}

Bool
PolicyLegacyGetObfuscationKey(KeyLocatorState *, void *clientData,
                              const KeyLocatorIndirect *indirect, char **text, size_t *length)
{
   PolicyState *state = (PolicyState *)clientData;
   *text = NULL;
   *length = 0;
   char *out = NULL;
   switch (indirect->type) {
   case KEYLOCATOR_TYPE_LDAP: {
      PolicyError e = PolicyLegacyGetLdapKey(state, indirect->ldapServer, indirect->ldapPort,
                                             indirect->ldapFirst, indirect->ldapSecure,
                                             indirect->ldapLast, &out);
      if (e != 0) {
         Log("PolicyLegacyKeyLocatorCallback: Could not get LDAP key, error = %d", e);
         return FALSE;
      }
      break;
   }
   case KEYLOCATOR_TYPE_SCRIPT: {
      std::string hash(indirect->scriptData != NULL ? (const char *)indirect->scriptData : "",
                       indirect->scriptData != NULL ? indirect->scriptDataSize : 0);
      PolicyError e = PolicyLegacyGetScriptKey(state, indirect->scriptCommand, hash.c_str(),
                                               &out);
      if (e != 0) {
         Log("PolicyLegacyKeyLocatorCallback: Could not get script key, error = %d", e);
         return FALSE;
      }
      break;
   }
   case KEYLOCATOR_TYPE_ROLE: {
      if (indirect->role != KEYLOCATOR_ROLE_OBFUSCATION) {
         Log("PolicyLegacyKeyLocatorCallback: Unsupported role %d seen\n", indirect->role);
         return FALSE;
      }
      char *primed = NULL;
      CryptoKey *key = NULL;
      bool ok = Quv_GetPrimedPath(0, &primed) && Obfuskey_LoadPackageKey(primed, &key);
      free(primed);
      if (!ok) {
         Log("PolicyLegacyGetObfuscationKey: Could not retrieve obfuskey.\n");
         return FALSE;
      }
      ok = ExportRawKey(key, "PolicyLegacyGetObfuscationKey", &out, NULL);
      CryptoKey_Free(key);
      if (!ok) {
         return FALSE;
      }
      break;
   }
   case KEYLOCATOR_TYPE_PHRASE:
      return FALSE;
   default:
      Log("PolicyLegacyKeyLocatorCallback: Unsupported key type %d seen\n", indirect->type);
      return FALSE;
   }
   *text = out;
   *length = strlen(out);
   return TRUE;
}

PolicyError
PolicyLegacyAuthenticateMVM(PolicyState *state, const char *configPath,
                            const PolicyAuthData *credentials, KeyLocatorState *callerState)
{
   if (state == NULL || configPath == NULL || credentials == NULL || callerState == NULL) {
      Log("PolicyLegacyAuthenticateMVM: Invalid args.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   KeyLocatorState *legacy = NULL;
   if (!KeyLocator_AllocState(PolicyLegacyGetObfuscationKey, state, &legacy)) {
      Log("PolicyLegacyAuthenticateMVM: Could not allocate keylocator state.\n");
      return POLICY_ERROR_CRYPTO;
   }
   KeyLocator_EnableKeyCache(legacy);
   Dictionary *dict = Dictionary_Create();
   KeySafeUserRing *ring = NULL;
   auto done = [&](PolicyError e) {
      KeySafeUserRing_Destroy(ring);
      Dictionary_Free(dict);
      KeyLocator_FreeState(legacy);
      return e;
   };
   if (!UnlockWith(dict, configPath, legacy, NULL)) {
      if (credentials->type != POLICY_AUTH_PASSWORD || credentials->password == NULL) {
         return done(POLICY_ERROR_CRYPTO);
      }
      PolicyError e = PolicyLegacyGetPassphraseRing(credentials->password, legacy, &ring);
      if (e != 0) {
         Log("PolicyLegacyAuthenticateMVM: Could not get passphrase ring.\n");
         return done(e);
      }
      if (!UnlockWith(dict, configPath, legacy, ring)) {
         return done(POLICY_ERROR_AUTH_FAILED);
      }
   }
   if (!PolicyLegacyUpdateMasterID(state, dict, configPath)) {
      Log("PolicyLegacyAuthenticateMVM: Could not update master ID.\n");
      return done(POLICY_ERROR_FILE);
   }
   char *cache = NULL;
   size_t cacheLength = 0;
   KeyLocatorError kle = KeyLocator_ExportCache(legacy, &cache, &cacheLength);
   if (kle != KEYLOCATOR_SUCCESS) {
      Log("PolicyLegacyAuthenticateMVM: Error exporting keycache, klError = %d", kle);
      return done(POLICY_ERROR_CRYPTO);
   }
   kle = KeyLocator_ImportCache(callerState, cache, cacheLength);
   Crypto_Free(cache, cacheLength);
   if (kle != KEYLOCATOR_SUCCESS) {
      Log("PolicyLegacyAuthenticateMVM: Error importing keycache, klError = %d", kle);
      return done(POLICY_ERROR_CRYPTO);
   }
   return done(0);
}

PolicyError
PolicyLegacyHandleBackupConfig(PolicyState *state, const char *configPath,
                               const char *backupPath, KeyLocatorState *keyLocator,
                               const PolicyAuthData *credentials,
                               const PolicyAuthData *firstTime, KeySafeUserRing **ringOut)
{
   if (backupPath == NULL || credentials == NULL || ringOut == NULL || keyLocator == NULL) {
      Log("PolicyLegacyHandleBackupConfig: Could not validate arguments.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *ringOut = NULL;
   if (!File_Exists(backupPath)) {
      return 0;
   }
   Dictionary *backup = Dictionary_Create();
   Dictionary *config = Dictionary_Create();
   KeySafeUserRing *ring = NULL, *firstRing = NULL;
   auto done = [&](PolicyError e) {
      KeySafeUserRing_Destroy(ring);
      KeySafeUserRing_Destroy(firstRing);
      Dictionary_Free(config);
      Dictionary_Free(backup);
      return e;
   };
   auto handOut = [&](KeySafeUserRing *which) {
      KeySafeError kse = KeySafeUserRing_Clone(which, ringOut);
      if (kse != KEYSAFE_SUCCESS) {
         Log("PolicyLegacyHandleBackupConfig: Error cloning keyring,ksError = %d\n", kse);
         *ringOut = NULL;
         return done(POLICY_ERROR_CRYPTO);
      }
      return done(0);
   };
   if (!Dictionary_Load(backup, backupPath, DICT_LEVEL_FILE)) {
      Log("PolicyLegacyHandleBackupConfig: Could not load %s", backupPath);
      return done(POLICY_ERROR_FILE);
   }
   if (Dictionary_Unlock(backup, keyLocator, NULL, DICT_LEVEL_FILE)) {
      if (!PolicyLegacyUpdateMasterID(state, backup, backupPath)) {
         Log("PolicyLegacyHandleBackupConfig: Could not update master ID in bkp config.\n");
         return done(POLICY_ERROR_FILE);
      }
      return done(0);
   }
   if (credentials->type != POLICY_AUTH_PASSWORD || credentials->password == NULL) {
      Log("PolicyLegacyHandleBackupConfig: Could not unlock bkp config.\n");
      return done(POLICY_ERROR_CRYPTO);
   }
   /*
    * Made through the caller's key locator, whose cache keeps the pass phrase's key: the
    * backup re-keyed to this ring below opens later with that locator alone, as the
    * upgrade's migration opens it.
    */
   PolicyError e = PolicyLegacyGetPassphraseRing(credentials->password, keyLocator, &ring);
   if (e != 0) {
      Log("PolicyLegacyHandleBackupConfig: Could not get passphrase ring.\n");
      return done(e);
   }
   if (configPath == NULL || !UnlockWith(config, configPath, keyLocator, ring)) {
      return done(POLICY_ERROR_AUTH_FAILED);
   }
   if (firstTime != NULL && firstTime->password != NULL) {
      e = PolicyLegacyGetPassphraseRing(firstTime->password, NULL, &firstRing);
      if (e != 0) {
         Log("PolicyLegacyHandleBackupConfig: Could not get passphrase ring.\n");
         return done(e);
      }
   }
   if (Dictionary_Unlock(backup, keyLocator, ring, DICT_LEVEL_FILE)) {
      if (!PolicyLegacyUpdateMasterID(state, backup, backupPath)) {
         Log("PolicyLegacyHandleBackupConfig: Could not update master ID in bkp config.\n");
         return done(POLICY_ERROR_FILE);
      }
      return handOut(ring);
   }
   if (firstRing == NULL || !Dictionary_Unlock(backup, keyLocator, firstRing, DICT_LEVEL_FILE)) {
      return done(POLICY_ERROR_NO_UNLOCK_KEY);
   }
   if (!PolicyLegacyUpdateMasterID(state, backup, backupPath)) {
      Log("PolicyLegacyHandleBackupConfig: Could not update master ID inbkp config.\n");
      return done(POLICY_ERROR_FILE);
   }
   if (VMEncryptor_SetAuthKeys(backupPath, keyLocator, firstRing, ring) != 0) {
      Log("PolicyLegacyHandleBackupConfig: Could not rekey the backup config file.\n");
      return done(POLICY_ERROR_CRYPTO);
   }
   return handOut(firstRing);
}

PolicyError
Policy_UnlockLegacyMVM(PolicyState *state, const char *configPath, KeyLocatorState *locator,
                       const PolicyAuthData *credentials, const PolicyAuthData *firstTime,
                       char **message)
{
   if (state == NULL || configPath == NULL || locator == NULL || credentials == NULL) {
      Log("Policy_UnlockLegacyMVM: Invalid args.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyError err = PolicyLegacyAuthenticateMVM(state, configPath, credentials, locator);
   if (err != 0) {
      Log("Policy_UnlockLegacyMVM: Could not unlock config file.\n");
   } else {
      char *backup = Util_DeriveFileName(configPath, NULL, "kyrn.sav");
      if (backup != NULL && File_Exists(backup)) {
         KeySafeUserRing *ring = NULL;
         err = PolicyLegacyHandleBackupConfig(state, configPath, backup, locator, credentials,
                                              firstTime, &ring);
         KeySafeUserRing_Destroy(ring);
         if (err == POLICY_ERROR_NO_UNLOCK_KEY) {
            Bool hasPassword = credentials->password != NULL;
            Policy_SetProperties(state, POLICY_PROP_EFFECT_LEGACY_PASSWORD, hasPassword,
                                 POLICY_PROP_EFFECT_NEEDS_FIRST_TIME_PW, TRUE,
                                 POLICY_PROP_END);
         }
      }
      free(backup);
      if (err == 0) {
         // Opened: whatever an earlier try said was missing is not missing any more, so
         // the next refused password is not taken for a missing first-time one.
         Policy_SetProperties(state, POLICY_PROP_EFFECT_LEGACY_PASSWORD, FALSE,
                              POLICY_PROP_EFFECT_NEEDS_FIRST_TIME_PW, FALSE, POLICY_PROP_END);
      }
   }
   if (err != 0 && message != NULL && *message == NULL) {
      char *mvm = PolicyGetMVMName();
      if (err == POLICY_ERROR_AUTH_FAILED) {
         *message = PolicyAuthFailureMessage(credentials->type);
      } else if (err == POLICY_ERROR_NO_UNLOCK_KEY) {
         // The wording (and its missing blanks) is what the message catalogues carry.
         *message = Msg_Format("@&!*@*@(msg.policy.needLegacyPassword)This %s instancehas a "
                               "snapshot that is protected by a different passwordthan the "
                               "current one. You need to provide the first timepassword "
                               "you used.", mvm);
      } else {
         *message = Msg_Format("@&!*@*@(msg.policy.authenticateMVM.failure)An internal error "
                               "occured while performing %s authentication.", mvm);
      }
      free(mvm);
   }
   return err;
}

}  // extern "C"
