/*
 * Packaging managed VMs and deploying portable packages: turning an administrator's
 * template (configuration, disks, policy state, "Quv Resources", "quv.dat", optionally
 * "host.vmpl" and "quvMaster.dat") into a full, portable or preview package, making the
 * pieces of an update package, estimating the space a package and its deployment take,
 * and deploying a portable package onto the user's own disk with flat disks.
 *
 * Ownership: options are copied before use (the caller keeps its record); strings, rings
 * and lists handed out are the caller's (free(), KeySafeUserRing_Destroy,
 * PolicyFreeFileList). Pass phrases are wiped before they are freed and never logged.
 * Messages go to an out-parameter the caller owns and that is filled only while empty.
 *
 * Packaging and deployment change the disk library's process-wide extent options for
 * their duration: one such call at a time per process, and no other disk creation meanwhile.
 *
 * The pass phrase that protects a portable package made without a deployment password is
 * the setting "policy.pocketQuv.implicitPassphrase" (11 lower-case letters by default);
 * packaging and deployment must agree on it.
 */
#ifndef POLICY_PACKAGE_H
#define POLICY_PACKAGE_H

#include "policy.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum PolicyPackageType {
   POLICY_PACKAGE_PORTABLE = 0,
   POLICY_PACKAGE_FULL = 1,
   POLICY_PACKAGE_PREVIEW = 2,
} PolicyPackageType;

/* The disk format of a package or a deployment. */
typedef enum PolicyDiskKind {
   POLICY_DISK_FLAT = 0,
   POLICY_DISK_SPARSE = 1,
   POLICY_DISK_COMPRESSED = 2,
} PolicyDiskKind;

typedef struct PolicyPackageOptions {
   uint32 type;                      /* PolicyPackageType */
   union {
      struct {
         char *deploymentPassword;   /* UTF-8, or NULL for a package without one */
         uint8 compress;             /* compressed sparse disks, else sparse */
      } portable;
      struct {
         uint64 mediaSize;           /* bytes; 0 for no limit */
         uint8 hostPolicies;         /* also package the template's "host.vmpl" */
         uint8 compress;
      } full;
      struct {
         uint32 snapshot;            /* UID of the template snapshot to clone at */
      } preview;
   } u;
} PolicyPackageOptions;

/* One file below a directory: its relative path with "/" and with "\" separators. */
typedef struct PolicyFileList {
   char *fsPath;
   char *bsPath;
   struct PolicyFileList *next;
} PolicyFileList;

typedef void (*PolicyPackageProgressFn)(void *data, char *message, int percent);

/* ---- Packages ---------------------------------------------------------------------- */

/*
 * Builds a package of any type from the template in outputDir. password: the packaging
 * password of a password-authenticated package. On success *outPackageId (new string),
 * *outProtectionKey (the exported protection key of a server-managed package, else NULL)
 * and *outReserve (bytes to keep free for the deployment).
 */
PolicyError PolicyPackageFullPackageInternal(PolicyState *state, const char *templateConfigPath,
                                             const char *outputDir, const char *password,
                                             const PolicyPackageOptions *options,
                                             PolicyPackageProgressFn progressFn,
                                             void *progressData, char **outProtectionKey,
                                             char **outPackageId, uint64 *outReserve,
                                             char **outMessage);
/* An update's component: 0 the policy file ("%s-update.vmpl"), 1 the host policy file. */
PolicyError Policy_PackageComponent(PolicyState *state, int component,
                                    const char *templateConfigPath, const char *outputDir,
                                    char **outMessage);
/* An update's resources: "Quv Resources-update" with its own signature file. */
PolicyError Policy_PackageResources(PolicyState *state, const char *templateDir,
                                    const char *outputDir, char **outMessage);

/* ---- Estimates (bytes) --------------------------------------------------------------- */

PolicyError Policy_EstimateFullPackageSize(const char *templateConfigPath,
                                           const PolicyPackageOptions *options,
                                           uint64 *outSize);
PolicyError Policy_EstimateDeploymentSize(PolicyState *state, const char *templateConfigPath,
                                          const PolicyPackageOptions *options,
                                          uint64 *outSize);
/* kind 0 the policy file, 1 "host.vmpl" and "quv.dat" of the template's directory. */
PolicyError Policy_ComputeComponentSize(const char *templateConfigPath, int kind,
                                        uint64 *outSize);
PolicyError Policy_ComputeQuvResourcesSize(const char *templateConfigPath, uint64 *outSize);

/* ---- Files, keys and portable packages ------------------------------------------------ */

/* TRUE and the regular files below dir (symbolic links skipped), last found first. */
Bool Policy_EnumerateFilesInDirectory(const char *dir, PolicyFileList **outList);
void PolicyFreeFileList(PolicyFileList *list);

/* A ring holding the password, or the implicit pass phrase when password is NULL. */
PolicyError PolicyGetPocketQuvPasswordRing(const char *password, KeySafeUserRing **outRing);
/* Copies the package key beside sourcePath to beside targetPath. */
PolicyError PolicyPackageObfuscationKey(const char *sourcePath, const char *targetPath,
                                        char **outMessage);
/* outSpaceNeeded may be NULL. */
PolicyError Policy_GetPocketQuvDeploymentProperties(const char *configPath,
                                                    Bool *outHasPassword,
                                                    uint64 *outSpaceNeeded);

/*
 * Deploys the portable package into targetDir/VM/ with flat disks; the VM directory must
 * not exist and is removed again when a later step fails.
 */
PolicyError Policy_PocketQuvDeploy(const char *packageConfigPath, const char *targetDir,
                                   const char *deploymentPassword,
                                   PolicyPackageProgressFn progressFn, void *progressData,
                                   char **outMessage);

/* ---- Pieces the package tool and the tests use ------------------------------------------ */

/* Whether the packaged VM takes its clock from the host; 1 when it cannot be read. */
PolicyError PolicyImcGetUseHostTimeZone(PolicyState *state, Bool *useHostTimeZone);

PolicyError PolicyPatchPackagedVMConfigFile(const char *templateConfigPath,
                                            const char *targetConfigPath,
                                            KeySafeUserRing *ring, Bool portable,
                                            Bool serverManaged, Bool syncTime);
/* Space a full copy of the template takes in diskKind, with its policy files and resources. */
PolicyError PolicyComputeSpaceRequirement(const char *templateConfigPath, int diskKind,
                                          Bool hostPolicies, uint64 *outSize);
PolicyError PolicyComputeDeploymentSize(PolicyState *state, const char *templateConfigPath,
                                        const PolicyPackageOptions *options,
                                        uint64 packageSize, uint64 *outSize);
PolicyError PolicyComputeDirectorySize(const char *dir, uint64 *outSize);

#ifdef __cplusplus
}
#endif

#endif /* POLICY_PACKAGE_H */
