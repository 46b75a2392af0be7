/*
 * Inside the VM encryptor: the commit record. Before the first file of a re-encryption
 * is replaced, the new keys and every step still to do are written beside the
 * configuration (sealed for the ring the VM ends with, or the one it had when it ends in
 * the clear), so that a commit cut short is finished by the next VM-encryptor operation
 * on that VM that is given that ring.
 */
#ifndef VM_ENCRYPTOR_INT_H
#define VM_ENCRYPTOR_INT_H

#include <string>
#include <vector>

#include "vmEncryptor.h"

struct CryptoKey;
struct Dictionary;
struct DiskLibConversion;
struct EncFileRekey;
struct KeyLocatorState;
struct KeySafeUserRing;

enum VMEncryptorCommitKind {
   VMENCRYPTOR_COMMIT_FILE,       /* path <- tmp (a re-keyed data file) */
   VMENCRYPTOR_COMMIT_DISK,       /* tmp (a converted disk) or nothing; then its descriptor */
   VMENCRYPTOR_COMMIT_CONFIG,     /* the configuration with the new key, old state */
   VMENCRYPTOR_COMMIT_VMSD,       /* the snapshot metadata re-keyed */
   VMENCRYPTOR_COMMIT_SNAPCONFIG, /* a snapshot's stored configuration */
   VMENCRYPTOR_COMMIT_FINAL,      /* the configuration in its new state */
   VMENCRYPTOR_COMMIT_BACKUP,     /* the backup configuration (migration) */
};

struct VMEncryptorCommitStep {
   VMEncryptorCommitKind kind = VMENCRYPTOR_COMMIT_FILE;
   std::string path;
   std::string tmp;
   uint32 uid = 0;
   /* disk: re-key its data keys; snapshot configuration: store the new data-file key. */
   bool flag = false;
   /* disk: a key of its own that opens it (first-format disks), exported. */
   std::string key;
   /* Only in the operation that made the copies: its pending records. */
   struct EncFileRekey **liveRekey = nullptr;
   struct DiskLibConversion **liveConv = nullptr;
};

struct VMEncryptorCommitRecord {
   VMEncryptorCryptoState current = 0, target = 0;
   std::vector<VMEncryptorCommitStep> steps;
};

/* Where the record and the two prepared configurations live. */
std::string VMEncryptorCommitPath(const char *configPath, const char *what);

/*
 * The record as read from an unlocked dictionary; FALSE for anything malformed (an
 * unknown kind, a missing path, a copy not named as this encryptor names its copies).
 */
bool VMEncryptorCommitRecordFromDict(struct Dictionary *dict, VMEncryptorCommitRecord *out);

/*
 * Writes the record with its keys and the prepared configurations (mid: the new
 * data-file key under the seal ring; final: the new state under the user ring; the
 * backup configuration of a migration when given), then
 * runs every step in order and removes the record.
 */
VMEncryptorError VMEncryptorCommitRun(const char *configPath, struct KeyLocatorState *kl,
                                      VMEncryptorCommitRecord *rec, struct Dictionary *config,
                                      struct CryptoKey *oldKey,
                                      struct KeySafeUserRing *sealRing,
                                      struct KeySafeUserRing *userRing,
                                      struct Dictionary *backup);

/*
 * Finishes a commit that was cut short, opening its record with the first ring that
 * does (or none for a record in the clear). 0 when there was none or it was finished.
 */
VMEncryptorError VMEncryptorFinishCommit(const char *configPath, struct KeyLocatorState *kl,
                                         struct KeySafeUserRing *ring1,
                                         struct KeySafeUserRing *ring2);

/* A disk's information through the ring that opens it (the caller frees it). */
struct DiskLibInfo;
uint32 VMEncryptorGetDiskInfo(const char *path, struct KeySafeUserRing *ring,
                              struct DiskLibInfo **info);

/* A test seam: called before each commit step (0 on) with its index. */
extern "C" void VMEncryptorSetCommitHook(void (*hook)(int step));

#endif /* VM_ENCRYPTOR_INT_H */
