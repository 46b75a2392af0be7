/*
 * The VM encryptor: how the files of one VM are protected. A VM's crypto state (stored
 * by name under "cryptoState" in its configuration) says which of its files are
 * encrypted; its data-file key ("dataFileKey") encrypts the nvram, suspend and snapshot
 * files and protects the .vmsd and the disk descriptors. Results are VMEncryptorError
 * codes (0 success). Keys, rings and messages handed out belong to the caller.
 */
#ifndef VM_ENCRYPTOR_H
#define VM_ENCRYPTOR_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CryptoKey;
struct Dictionary;
struct KeyLocatorState;
struct KeySafeUserRing;
struct SnapshotCloneParams;

typedef int32 VMEncryptorError;
typedef int32 VMEncryptorCryptoState;

enum {
   VMENCRYPTOR_STATE_NONE = 0,
   VMENCRYPTOR_STATE_ENCRYPTED = 1,
   VMENCRYPTOR_STATE_OBFUSCATED = 2,
   VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED = 3,
};

enum {
   VMENCRYPTOR_SUCCESS = 0,
   VMENCRYPTOR_ERROR_MEM = 1,
   VMENCRYPTOR_ERROR_UNKNOWN = 2,
   VMENCRYPTOR_ERROR_DICTIONARY = 3,
   VMENCRYPTOR_ERROR_KEYLOCATOR = 4,
   VMENCRYPTOR_ERROR_KEYSAFE = 5,
   VMENCRYPTOR_ERROR_FILEIO = 6,
   VMENCRYPTOR_ERROR_UNRECOVERABLE = 7,
   VMENCRYPTOR_ERROR_NOT_ENCRYPTED = 8,
   VMENCRYPTOR_ERROR_BAD_PARAM = 9,
   VMENCRYPTOR_ERROR_CRYPTO = 10,
   VMENCRYPTOR_ERROR_DISKLIB = 11,
   VMENCRYPTOR_ERROR_NEED_AUTH_KEYS = 12,
   VMENCRYPTOR_ERROR_CANCELLED = 13,
   VMENCRYPTOR_ERROR_NOT_PASSWORD_PROTECTED = 14,
   VMENCRYPTOR_ERROR_HAS_CHECKPOINT = 15,
   VMENCRYPTOR_ERROR_NOT_PRIVATE_KEY = 16,
   VMENCRYPTOR_ERROR_KEY_DOES_NOT_WORK = 17,
   VMENCRYPTOR_ERROR_UNLOCK = 18,
   VMENCRYPTOR_ERROR_SNAPSHOT = 19,
   VMENCRYPTOR_ERROR_LINKED_CLONES = 20,
   VMENCRYPTOR_ERROR_NOSPACE = 21,
   VMENCRYPTOR_ERROR_LEGACY_VM = 22, /* no text of its own */
};

const char *VMEncryptor_Err2String(VMEncryptorError code);
const char *VMEncryptor_CryptoStateName(VMEncryptorCryptoState state);
VMEncryptorCryptoState VMEncryptor_CryptoStateFromString(const char *text);
VMEncryptorCryptoState VMEncryptor_GetCryptoState(struct Dictionary *config);
void VMEncryptorSetCryptoStateKey(struct Dictionary *config, VMEncryptorCryptoState state);
Bool VMEncryptor_IsEncryptedState(VMEncryptorCryptoState state);

/* Data-file keys: either output may be NULL, not both. */
VMEncryptorError VMEncryptorGetDataFileKey(struct Dictionary *config, struct CryptoKey **key,
                                           struct KeySafeUserRing **ring);
VMEncryptorError VMEncryptorCreateDataFileKey(struct CryptoKey **key,
                                              struct KeySafeUserRing **ring);
VMEncryptorError VMEncryptorSetDataFileKey(struct Dictionary *config, struct CryptoKey *key);
VMEncryptorError VMEncryptorGetAncestorDataFileRing(struct Dictionary *config,
                                                    struct KeySafeUserRing **ancestors,
                                                    struct KeySafeUserRing **withAncestors);

/* 0 when every file of the VM is protected as its state says; 22 for a legacy VM. */
VMEncryptorError VMEncryptor_ValidateVMEncryptedFiles(const char *configPath,
                                                      struct KeySafeUserRing *ring,
                                                      struct KeyLocatorState *keyLocator);
/*
 * Clones a VM (uid 0: its current state) into targetPath with targetCryptoState, then
 * seals the clone's configuration for newAuthRing (none: in the clear). On failure a
 * message for the user may be put in *message (the caller frees it). A clone that
 * fails after the copy stays on disk: the caller deletes it (Snapshot_DeleteVM).
 */
VMEncryptorError VMEncryptor_CloneVM(const char *sourcePath, struct KeyLocatorState *keyLocator,
                                     struct KeySafeUserRing *ring, uint32 snapshotUID,
                                     Bool linked, const char *targetPath,
                                     const char *targetName,
                                     VMEncryptorCryptoState targetCryptoState,
                                     const struct SnapshotCloneParams *cloneParams,
                                     struct KeySafeUserRing *newAuthRing,
                                     Bool (*progressFn)(void *data, int percent),
                                     void *progressData, char **message);
VMEncryptorError VMEncryptor_SetAuthKeys(const char *configPath,
                                         struct KeyLocatorState *keyLocator,
                                         struct KeySafeUserRing *ring,
                                         struct KeySafeUserRing *newRing);
/* The private key of a recovery key file and/or a ring holding it. */
VMEncryptorError VMEncryptor_GetRecoveryKey(const char *keyFilePath, const char *password,
                                            struct CryptoKey **key,
                                            struct KeySafeUserRing **ring);
/*
 * Unlocks the configuration with the recovery key of the file and seals it for the new
 * password and the recovery key (under the administrator-recovery role). 0 on success;
 * 17 when the recovery key does not open the configuration.
 */
VMEncryptorError VMEncryptor_ResetPassword(const char *configPath,
                                           const char *recoveryKeyFilePath,
                                           const char *recoveryPassword,
                                           const char *newPassword);
VMEncryptorError VMEncryptor_SetDictionaryObfuscation(const char *path,
                                                      struct CryptoKey *obfuscationKey,
                                                      Bool obfuscate);

/* A disk conversion asked with a change of protection. */
typedef struct VMEncryptorDiskOps {
   int32 operation; /* 0 none, 1 convert to flat, 2 uncompress, 3 compress */
   Bool keepIndependentUncompressed;
} VMEncryptorDiskOps;

/*
 * Rewrites the files of a VM that is not running. Copies are made beside the files and
 * renamed in only once every copy exists; a failure before that leaves the VM unchanged
 * with no copy behind. Then a commit record ("<configuration>-commit", sealed for the
 * ring the VM ends with, or the old one when it ends in the clear) lists what is left to
 * do: a commit cut short is finished by the next VM-encryptor operation on the VM that
 * is given that ring. SetVMCryptoState: a target of 1 to 3 needs newRing (the ring the
 * configuration is sealed for); unlockRing opens it now. ReencryptVM: a new data-file
 * key for a protected VM, the state kept.
 */
VMEncryptorError VMEncryptor_SetVMCryptoState(const char *configPath,
                                              VMEncryptorCryptoState targetState,
                                              const VMEncryptorDiskOps *diskOps,
                                              struct KeyLocatorState *keyLocatorState,
                                              struct KeySafeUserRing *unlockRing,
                                              struct KeySafeUserRing *newRing,
                                              Bool (*progressFn)(void *data, int percent),
                                              void *progressData);
VMEncryptorError VMEncryptor_ReencryptVM(const char *configPath, Bool reencryptData,
                                         const VMEncryptorDiskOps *diskOps,
                                         struct KeyLocatorState *keyLocatorState,
                                         struct KeySafeUserRing *ring,
                                         Bool (*progressFn)(void *data, int percent),
                                         void *progressData);

/*
 * A VM of the first managed-VM format (configuration version 7, virtual hardware version
 * 3, disks with keys of their own, data files under "ancillaryFiles.key") gets a
 * data-file key and targetState; 9 for any other VM. A target of 1 to 3 needs newRing.
 */
VMEncryptorError VMEncryptor_MigrateVM(const char *configPath,
                                       VMEncryptorCryptoState targetState,
                                       struct KeyLocatorState *keyLocatorState,
                                       struct KeySafeUserRing *unlockRing,
                                       struct KeySafeUserRing *newRing,
                                       Bool (*progressFn)(void *data, int percent),
                                       void *progressData);

#ifdef __cplusplus
}
#endif

#endif /* VM_ENCRYPTOR_H */
