/*
 * Inside packaging and deployment: the adjusted option record, the master data file, the
 * resource directories and the steps the package, update and estimate paths share.
 */
#ifndef POLICY_PACKAGE_INT_H
#define POLICY_PACKAGE_INT_H

#include <string>

#include "policyInt.h"
#include "policyPackage.h"

/* The messages every packaging failure may leave. */
#define POLICY_MSG_PACKAGING_INTERNAL                                                     \
   "@&!*@*@(msg.policy.packagingInternalError)An internal error was encountered while "  \
   "packaging."
#define POLICY_MSG_CREATE_DIR_FAILED                                                      \
   "@&!*@*@(msg.policy.packageCreateDirFailed)Could not create directory '%s'."
#define POLICY_MSG_COPY_FAILED                                                            \
   "@&!*@*@(msg.policy.packageComponentCopyFailed)Could not copy file '%s' to '%s'."
#define POLICY_MSG_WRITE_FAILED                                                           \
   "@&!*@*@(msg.policy.packageWriteFileFailed)Could not write file '%s'."

/* A copy of the caller's options (the password copied too); free with the function below. */
PolicyError PolicyAdjustPackagingOptions(const char *templateConfigPath,
                                         const PolicyPackageOptions *options,
                                         PolicyPackageOptions **adjusted);
void PolicyFreePackagingOptions(PolicyPackageOptions *options);

/* "quvMaster.dat" of the template's directory, or NULL when it does not load. */
Dictionary *PolicyLoadMasterData(const char *templateConfigPath);
int PolicyPackagingGetDeployedDiskType(Dictionary *master);
Bool PolicyPackageIsCompressed(const PolicyPackageOptions *options);

/* The directory of a path, without its trailing "/". */
std::string PolicyDirName(const char *path);
/* Trailing "/" dropped; a path of slashes only becomes "". */
std::string PolicyStripTrailingSlashes(const char *path);
/* "<dir>/Quv Resources/" (or "-update" for an update's target). */
std::string PolicyGetResourcesDir(const char *dir, Bool full);

PolicyError PolicyPackageComponentInternal(PolicyState *state, Bool full, int component,
                                           const char *templateConfigPath,
                                           const char *outputDir, char **message);
PolicyError PolicyPackageResourcesInternal(PolicyState *state, Bool full,
                                           const char *sourceDir, const char *outputDir,
                                           char **message);
PolicyError PolicyComputeReserveCost(PolicyState *state, const char *templateConfigPath,
                                     const PolicyPackageOptions *options,
                                     const char *packageDir, uint64 *reserve);

/* A formatted literal into the message slot (only while it is empty). */
void PolicyPackageMessage(char **message, const char *literal, ...);

#endif /* POLICY_PACKAGE_INT_H */
