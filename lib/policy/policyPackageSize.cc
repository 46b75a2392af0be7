/*
 * How much space a package and its deployment take: the clone of the template in the
 * package's disk format plus the files the package carries, the deployment's extra copy
 * where its disk format or protection differs from the package's, and the reserve a full
 * package records for its deployment.
 */
#include <stdlib.h>

#include <string>

#include "dictionary.h"
#include "file.h"
#include "log.h"
#include "policyPackageInt.h"
#include "snapshot.h"
#include "snapshotInt.h"
#include "vm_assert.h"

namespace {

struct Options {
   PolicyPackageOptions *o = NULL;
   ~Options() { PolicyFreePackagingOptions(o); }
};

int
PackageDiskKind(const PolicyPackageOptions *options)
{
   return PolicyPackageIsCompressed(options) ? POLICY_DISK_COMPRESSED : POLICY_DISK_SPARSE;
}

PolicyError
FileSize(const std::string &path, const char *fn, uint64 *size)
{
   int64 n = File_GetSize(path.c_str());
   if (n < 0) {
      Log("%s: error getting size of '%s'.\n", fn, path.c_str());
      return POLICY_ERROR_FILE;
   }
   *size = (uint64)n;
   return 0;
}

/* The package size an estimate starts from (already adjusted options). */
PolicyError
EstimatePackageSize(const char *templateConfigPath, const PolicyPackageOptions *options,
                    uint64 *size)
{
   switch (options->type) {
   case POLICY_PACKAGE_FULL:
      return PolicyComputeSpaceRequirement(templateConfigPath, PackageDiskKind(options),
                                           options->u.full.hostPolicies != 0, size);
   case POLICY_PACKAGE_PORTABLE:
      return PolicyComputeSpaceRequirement(templateConfigPath, PackageDiskKind(options), FALSE,
                                           size);
   case POLICY_PACKAGE_PREVIEW:
      *size = 0;
      return 0;
   default:
      NOT_IMPLEMENTED();
   }
}

} // namespace

extern "C" PolicyError
PolicyComputeDirectorySize(const char *dir, uint64 *outSize)
{
   static const char fn[] = "PolicyComputeDirectorySize";
   if (dir == NULL || outSize == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyFileList *list = NULL;
   if (!Policy_EnumerateFilesInDirectory(dir, &list)) {
      Log("%s: error enumerating directory: '%s'.\n", fn, dir);
      return POLICY_ERROR_FILE;
   }
   std::string base = PolicyStripTrailingSlashes(dir);
   uint64 total = 0;
   PolicyError err = 0;
   for (PolicyFileList *e = list; e != NULL && err == 0; e = e->next) {
      uint64 size = 0;
      err = FileSize(base + "/" + e->fsPath, fn, &size);
      total += size;
   }
   PolicyFreeFileList(list);
   if (err == 0) {
      *outSize = total;
   }
   return err;
}

extern "C" PolicyError
Policy_ComputeComponentSize(const char *templateConfigPath, int kind, uint64 *outSize)
{
   static const char fn[] = "Policy_ComputeComponentSize";
   if (templateConfigPath == NULL || outSize == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (kind == 0) {
      char *policy = File_ReplaceExtension(templateConfigPath, ".vmpl", 0);
      PolicyError err = FileSize(policy, fn, outSize);
      free(policy);
      return err;
   }
   if (kind != 1) {
      NOT_IMPLEMENTED();
   }
   std::string dir = PolicyDirName(templateConfigPath);
   uint64 host = 0, key = 0;
   PolicyError err = FileSize(dir + "/host.vmpl", fn, &host);
   if (err == 0) {
      err = FileSize(dir + "/quv.dat", fn, &key);
   }
   if (err == 0) {
      *outSize = host + key;
   }
   return err;
}

extern "C" PolicyError
Policy_ComputeQuvResourcesSize(const char *templateConfigPath, uint64 *outSize)
{
   if (templateConfigPath == NULL || outSize == NULL) {
      Log("Policy_ComputeQuvResourcesSize: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   std::string dir = PolicyGetResourcesDir(PolicyDirName(templateConfigPath).c_str(), TRUE);
   return PolicyComputeDirectorySize(dir.c_str(), outSize);
}

extern "C" PolicyError
PolicyComputeSpaceRequirement(const char *templateConfigPath, int diskKind, Bool hostPolicies,
                              uint64 *outSize)
{
   static const char fn[] = "PolicyComputeSpaceRequirement";
   if (templateConfigPath == NULL || outSize == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (diskKind < POLICY_DISK_FLAT || diskKind > POLICY_DISK_COMPRESSED) {
      NOT_IMPLEMENTED();
   }
   SnapshotCloneParams params = {};
   params.cloneDiskType = (uint32)diskKind + 1;
   uint64 disks = 0;
   SnapshotError serr = Snapshot_GetSpaceRequiredForClone(templateConfigPath, NULL, NULL, 0,
                                                          &params, &disks);
   if (!Snapshot_IsSuccess(serr)) {
      Log("%s: failed call to get space required for clone: %d\n", fn, (int)serr.type);
      return POLICY_ERROR_FILE;
   }
   uint64 policy = 0, resources = 0, rest = 0;
   PolicyError err = Policy_ComputeComponentSize(templateConfigPath, 0, &policy);
   if (err != 0) {
      Log("%s: failed to compute size of the policy file: %d.\n", fn, err);
      return err;
   }
   err = Policy_ComputeQuvResourcesSize(templateConfigPath, &resources);
   if (err != 0) {
      Log("%s: failed to compute size of the Quv Resources: %d.\n", fn, err);
      return err;
   }
   if (hostPolicies) {
      err = Policy_ComputeComponentSize(templateConfigPath, 1, &rest);
      if (err != 0) {
         Log("%s: failed to compute size of the host policies: %d.\n", fn, err);
         return err;
      }
   } else {
      err = FileSize(PolicyDirName(templateConfigPath) + "/quv.dat", fn, &rest);
      if (err != 0) {
         return err;
      }
   }
   *outSize = disks + policy + resources + rest;
   return 0;
}

extern "C" PolicyError
PolicyComputeDeploymentSize(PolicyState *state, const char *templateConfigPath,
                            const PolicyPackageOptions *options, uint64 packageSize,
                            uint64 *outSize)
{
   static const char fn[] = "PolicyComputeDeploymentSize";
   if (state == NULL || templateConfigPath == NULL || options == NULL || outSize == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (options->type == POLICY_PACKAGE_PREVIEW) {
      *outSize = 0;
      return 0;
   }
   if (options->type == POLICY_PACKAGE_PORTABLE) {
      /* A portable package always deploys to flat disks. */
      PolicyError err = PolicyComputeSpaceRequirement(templateConfigPath, POLICY_DISK_FLAT,
                                                      FALSE, outSize);
      if (err != 0) {
         Log("%s: error computing space requirement for pocket Quv deployment size: %d.\n", fn,
             err);
      }
      return err;
   }
   if (options->type != POLICY_PACKAGE_FULL) {
      NOT_IMPLEMENTED();
   }
   Dictionary *master = PolicyLoadMasterData(templateConfigPath);
   if (master == NULL) {
      Log("%s: error getting deployed disk type: %d.\n", fn, POLICY_ERROR_FILE);
      return POLICY_ERROR_FILE;
   }
   int deployed = PolicyPackagingGetDeployedDiskType(master);
   Dictionary_Free(master);
   char *pkgText = NULL, *runtimeText = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PKG_CRYPTO, &pkgText,
                                          POLICY_PROP_PKG_RUNTIME_CRYPTO, &runtimeText,
                                          POLICY_PROP_END);
   bool pkgEncrypted = Policy_CryptoLevelFromString(pkgText) == POLICY_CRYPTO_ENCRYPTED;
   bool runtimeEncrypted = Policy_CryptoLevelFromString(runtimeText) == POLICY_CRYPTO_ENCRYPTED;
   free(pkgText);
   free(runtimeText);
   if (err != 0) {
      Log("%s: error getting crypto properties: %d.\n", fn, err);
      return err;
   }
   int kind = PackageDiskKind(options);
   if (deployed != kind) {
      uint64 extra = 0;
      err = PolicyComputeSpaceRequirement(templateConfigPath, deployed,
                                          options->u.full.hostPolicies != 0, &extra);
      if (err != 0) {
         Log("%s: error getting deployed size: %d.\n", fn, err);
         return err;
      }
      *outSize = packageSize + extra;
      return 0;
   }
   if (pkgEncrypted != runtimeEncrypted ||
       (kind == POLICY_DISK_SPARSE && pkgEncrypted && runtimeEncrypted)) {
      uint64 resources = 0;
      err = Policy_ComputeQuvResourcesSize(templateConfigPath, &resources);
      if (err != 0) {
         Log("%s: error getting resources size: %d.\n", fn, err);
         return err;
      }
      /* The resources are not copied a second time. */
      *outSize = 2 * packageSize > resources ? 2 * packageSize - resources : 0;
      return 0;
   }
   *outSize = packageSize;
   return 0;
}

extern "C" PolicyError
Policy_EstimateFullPackageSize(const char *templateConfigPath,
                               const PolicyPackageOptions *options, uint64 *outSize)
{
   if (templateConfigPath == NULL || options == NULL || outSize == NULL) {
      Log("Policy_EstimateFullPackageSize: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   Options adjusted;
   PolicyError err = PolicyAdjustPackagingOptions(templateConfigPath, options, &adjusted.o);
   if (err != 0) {
      return err;
   }
   return EstimatePackageSize(templateConfigPath, adjusted.o, outSize);
}

extern "C" PolicyError
Policy_EstimateDeploymentSize(PolicyState *state, const char *templateConfigPath,
                              const PolicyPackageOptions *options, uint64 *outSize)
{
   if (state == NULL || templateConfigPath == NULL || options == NULL || outSize == NULL) {
      Log("Policy_EstimateDeploymentSize: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   Options adjusted;
   PolicyError err = PolicyAdjustPackagingOptions(templateConfigPath, options, &adjusted.o);
   uint64 packageSize = 0;
   if (err == 0) {
      err = EstimatePackageSize(templateConfigPath, adjusted.o, &packageSize);
   }
   if (err == 0) {
      err = PolicyComputeDeploymentSize(state, templateConfigPath, adjusted.o, packageSize,
                                        outSize);
   }
   return err;
}

PolicyError
PolicyComputeReserveCost(PolicyState *state, const char *templateConfigPath,
                         const PolicyPackageOptions *options, const char *packageDir,
                         uint64 *reserve)
{
   static const char fn[] = "PolicyComputeReserveCost";
   uint64 stored = 0, result = 0;
   if (options->type == POLICY_PACKAGE_FULL) {
      uint64 real = 0, deployment = 0;
      PolicyError err = PolicyComputeDirectorySize(packageDir, &real);
      if (err != 0) {
         return err;
      }
      if (PolicyComputeDeploymentSize(state, templateConfigPath, options, real, &deployment) !=
          0) {
         deployment = real;
      }
      result = stored = deployment > real ? deployment - real : 0;
   } else if (options->type == POLICY_PACKAGE_PORTABLE) {
      PolicyError err = PolicyComputeDeploymentSize(state, templateConfigPath, options, 0,
                                                    &stored);
      if (err != 0) {
         Log("%s: error computing space requirement for pocket Quv deployment size: %d.\n", fn,
             err);
         stored = 0;
      }
   }
   PolicyError err = Policy_SetProperties(state, POLICY_PROP_MD_SPACE_NEEDED_TO_DEPLOY,
                                          (int64)stored, POLICY_PROP_END);
   if (err != 0) {
      Log("%s: error storing deployment size: %d.\n", fn, err);
      return err;
   }
   *reserve = result;
   return 0;
}
