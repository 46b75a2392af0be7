/*
 * What the snapshot library may remove on a VM's behalf. Every name it deletes comes from
 * the VM's own files (the configuration, the .vmsd, the disks' descriptors), which whoever
 * can write them may point anywhere: "../x", an absolute path, a directory that is a link
 * to somewhere else. So a name is resolved on disk first, and a file goes only when it
 * really lies in the VM directory; a disk only when every one of its files does.
 */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "log.h"
#include "snapshotInt.h"

namespace {

bool Real(const std::string &path, std::string *out)
{
   char *r = realpath(path.c_str(), NULL);
   if (r == NULL) {
      return false;
   }
   *out = r;
   free(r);
   return true;
}

/*
 * The name unlink would remove: the directory resolved, the last step kept as it is
 * (unlinking a link removes the link, never what it points to).
 */
bool RealEntry(const std::string &path, std::string *out)
{
   size_t slash = path.rfind('/');
   std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
   std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
   if (base.empty() || base == "." || base == "..") {
      return false;
   }
   std::string d;
   if (!Real(dir, &d)) {
      return false;
   }
   *out = (d == "/" ? "" : d) + "/" + base;
   return true;
}

bool Below(const std::string &root, const std::string &real, bool rootItself)
{
   if (real == root) {
      return rootItself;
   }
   std::string prefix = root == "/" ? root : root + "/";
   return real.compare(0, prefix.size(), prefix) == 0;
}

bool VmRoot(const SnapshotConfigInfo *info, std::string *root)
{
   return info->vmPath != NULL && *info->vmPath != '\0' && Real(info->vmPath, root);
}

struct DiskFiles {
   std::string dir;
   std::vector<std::string> names;
};

void AddDiskFile(void *data, const char *fileName, uint32, uint32)
{
   DiskFiles *f = static_cast<DiskFiles *>(data);
   if (fileName != NULL) {
      f->names.push_back(fileName[0] == '/' ? fileName : f->dir + "/" + fileName);
   }
}

} // namespace

Bool SnapshotMayRemoveFile(const SnapshotConfigInfo *info, const char *path)
{
   std::string root, real;
   bool ok = path != NULL && *path != '\0' && VmRoot(info, &root) && RealEntry(path, &real) &&
             Below(root, real, false);
   if (!ok) {
      Log("SNAPSHOT: Not deleting '%s' because it's outside '%s'.\n", path != NULL ? path : "",
          info->vmPath);
   }
   return ok;
}

Bool SnapshotMayRemoveDisk(const SnapshotConfigInfo *info, const char *path,
                           Bool directlyInVmDir, Bool orWorkingDir,
                           struct KeySafeUserRing *ring)
{
   std::string root, real;
   if (path == NULL || *path == '\0' || !VmRoot(info, &root) || !Real(path, &real)) {
      return FALSE;
   }
   std::vector<std::string> roots = {root};
   if (orWorkingDir && info->workingDir != NULL && *info->workingDir != '\0') {
      std::string wd = info->workingDir[0] == '/'
                          ? std::string(info->workingDir)
                          : std::string(info->vmPath) + "/" + info->workingDir;
      std::string w;
      if (Real(wd, &w)) {
         roots.push_back(w);
      }
   }
   auto inside = [&](const std::string &r) {
      for (const std::string &top : roots) {
         if (directlyInVmDir ? r.substr(0, r.rfind('/') == 0 ? 1 : r.rfind('/')) == top
                             : Below(top, r, false)) {
            return true;
         }
      }
      return false;
   };
   bool ok = inside(real);
   if (ok) {
      /* The descriptor names its extents, which are unlinked by those names. */
      DiskFiles files;
      files.dir = real.substr(0, real.rfind('/'));
      ok = DiskLib_IsSuccess(DiskLib_EnumerateFiles(path, ring, AddDiskFile, &files));
      for (const std::string &n : files.names) {
         std::string r;
         ok = ok && RealEntry(n, &r) && inside(r);
      }
   }
   if (!ok) {
      Log("SNAPSHOT: Not deleting disk '%s' because it's outside '%s'.\n", path,
          info->vmPath);
   }
   return ok;
}
