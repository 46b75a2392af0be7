/*
 * Policy scripts and managed-VM crypto: the host scripts a managed VM's policy names (the
 * power-on and power-off hooks, the guest-information script, the authentication script),
 * run through the shell in the VM's resources directory after its resource files were
 * checked against the signatures its package recorded; and the crypto side of a managed
 * VM: the first-start crypto set-up that turns the package's protection level into the
 * runtime level, the protection of its two component files (policy and signature file),
 * the check before a start that everything is protected as the policy says, file hashes
 * and signatures, and the recovery key.
 *
 * Ownership: strings, keys and lists handed out are the caller's (free(), CryptoKey_Free,
 * PolicyScriptFreeEnvironment); scripts' outputs that become keys are wiped before they
 * are freed. A script runs on the caller's thread and blocks it up to its time-out.
 * Results are PolicyError codes; user-visible texts go to message out-arguments that are
 * filled only while still empty.
 */
#ifndef POLICY_SCRIPT_H
#define POLICY_SCRIPT_H

#include "policy.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CryptoKey CryptoKey;

/* One variable of a script's environment; both strings owned by the list. */
typedef struct PolicyScriptEnvVar {
   char *name;
   char *value;
} PolicyScriptEnvVar;

/* How many resource files are checked before a script runs. */
typedef enum PolicySigCheckPolicy {
   POLICY_SIGCHECK_NONE = 0,
   POLICY_SIGCHECK_SCRIPTS = 1,
   POLICY_SIGCHECK_ALL = 2,
} PolicySigCheckPolicy;

/* A progress callback and its data, as the crypto set-up hands it to the VM encryptor. */
typedef struct PolicyProgress {
   void (*fn)(void *data, char *message, int percent);
   void *data;
} PolicyProgress;

/* ---- Running scripts --------------------------------------------------------------- */

/*
 * Runs command through "/bin/sh -c" with the environment added, in the primed VM's
 * resources directory: 0 and the standard output (exit status 0 only), 14 at the time-out
 * (whole seconds of timeoutMs, at least one; negative: none), 6 otherwise.
 */
PolicyError PolicyScriptHostRun(const char *command, int timeoutMs,
                                const PolicyScriptEnvVar *env, int count, char **output);
PolicyError PolicyScriptBuildEnvironment(PolicyState *state, PolicyScriptEnvVar **list,
                                         int *count);
void PolicyScriptFreeEnvironment(PolicyScriptEnvVar *list, int count);
/* baseDir NULL: the primed VM's resources directory. */
PolicyError PolicyScriptRun(PolicyState *state, KeyLocatorState *locator, int timeoutSeconds,
                            const char *baseDir, const char *scriptPath, const char *prefix,
                            const char *suffix, char **output, char **message);
/* The command line of a script: prefix, the path as one shell word, suffix. */
char *PolicyScriptCommandLine(const char *prefix, const char *fullPath, const char *suffix);
char *PolicyScriptErrorMessage(PolicyError err);

PolicyError Policy_RunPowerOnHook(PolicyState *state, Bool *allow, char **message);
PolicyError Policy_RunPowerOffHook(PolicyState *state, Bool *allow, char **message);
PolicyError Policy_RunGuestInfoScript(PolicyState *state, char **output, char **message);
/* mode 0 the current authentication's script, 1 the policy set's, 2 the update's. */
PolicyError PolicyRunAuthenticationScript(PolicyState *state, KeyLocatorState *locator,
                                          int mode, CryptoKey **key, char **message);
/* The key of a script's whole output (PBKDF2-HMAC-SHA-1, 16 rounds, the fixed salt). */
PolicyError PolicyAuthScriptOutputToKey(const char *output, size_t length, CryptoKey **key);

/* ---- Resource signatures ----------------------------------------------------------- */

PolicyError PolicyGetSigCheckPolicy(PolicyState *state, PolicySigCheckPolicy *policy);
PolicyError Policy_CheckSignature(PolicyState *state, const char *fileName, Bool isScript,
                                  char **message);
PolicyError PolicyCheckResourcesSignatures(PolicyState *state, KeyLocatorState *locator,
                                           const char *scriptPath, Bool useUpdateSignatures,
                                           char **message);
/* arrayPath: absolute path of a signature array's parent ("...resourceSignatures/"). */
PolicyError PolicyVerifyResources(PolicyState *state, const char *arrayPath,
                                  const char *fileName, const char *dir,
                                  PolicySigCheckPolicy policy, char **message);

/* ---- Hashes, signatures and keys --------------------------------------------------- */

PolicyError Policy_SHA1HashOfFile(const char *path, uint8 **digest, size_t *length);
PolicyError PolicyGenerateSignature(const char *dir, const char *name, char **text);
CryptoKey *PolicyNewDataKey(void);
PolicyError PolicyImportKey(const char *text, size_t length, CryptoKey **key);
PolicyError PolicyExportKeyString(CryptoKey *key, char **text, size_t *length);
PolicyError PolicyAddRecoveryKeyToRuntimeRing(PolicyState *state, KeySafeUserRing *ring);

/* ---- Managed-VM crypto ------------------------------------------------------------- */

/* 0 flat, 1 sparse, 2 sparseCompressed. */
PolicyError PolicyGetDeployedDiskType(PolicyState *state, int *type);
/* 0 none, 2 obfuscated, 3 encryptedObfuscated; -1 for a level outside the table. */
int PolicyCryptoStateFromLevel(int level);
PolicyError PolicyCreateObfuscationRing(KeySafeUserRing **ring);
/* kind: QUV_PATH_POLICY or QUV_PATH_RESOURCE_SIG of the primed VM. */
PolicyError PolicyValidateMVMComponentFileEncryption(int kind, int level);
PolicyError PolicySetComponentEncryptionForRuntime(PolicyState *state, int kind);
PolicyError PolicyEncryptComponentToLevel(int level, KeySafeUserRing *obfuscationRing,
                                          const char *path);
PolicyError PolicyValidateMVMEncryption(PolicyState *state, const char *configPath,
                                        KeySafeUserRing *ring, KeyLocatorState *locator,
                                        char **message);
/* progress is a PolicyProgress; TRUE (go on) when it has no function. */
Bool PolicyNumericalProgressFunc(void *progress, int percent);
PolicyError PolicyDoMVMCrypto(PolicyState *state, const char *configPath,
                              KeyLocatorState *locator, KeySafeUserRing *ring,
                              void (*progressFn)(void *data, char *message, int percent),
                              void *progressData, char **message);
/*
 * The marker of an instance whose keys have not been set up since it was packaged or
 * deployed. It lives in the policy file ("metadata/firstRunSetupPending"), so it travels
 * with the package and a copied VM keeps it; packaging and deployment set it, recording
 * the instance's authentication clears it. Setting it changes the in-memory policy only:
 * the caller writes the file.
 */
Bool PolicyFirstRunSetupPending(PolicyState *state);
PolicyError PolicySetFirstRunSetupPending(PolicyState *state, Bool pending);

#ifdef __cplusplus
}
#endif

#endif /* POLICY_SCRIPT_H */
