// The snapshot work a running VM does itself: taking a snapshot around its own
// checkpoint, abandoning one, and consolidating its disks one run at a time.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "diskLib.h"
#include "diskLibCombine.h"
#include "dumper.h"
#include "file.h"
#include "snapshotInt.h"
#include "standin.h"

namespace standin {

std::mutex &SnapshotLock()
{
   static std::mutex lock;
   return lock;
}

static std::string Failed(SnapshotError e)
{
   return "error " + std::to_string(e.type) + " " + std::to_string(e.detail) + " " +
          Snapshot_Err2String(e);
}

// The checkpoint a running VM writes: the snapshot's own group and the console's.
static bool WriteCheckpoint(Process &p, const char *path)
{
   Dumper *d = Dumper_Create();
   struct CryptoKey *key = snapshotConfigInfo != NULL ? snapshotConfigInfo->dataFileKey : NULL;
   bool ok = Dumper_BeginSave(d, 2, path, FALSE, 0, key) && Dumper_BeginGroup(d, "Snapshot");
   ok = ok && Snapshot_IsSuccess(Snapshot_DumpConfigData(p.cfgPath.c_str(), NULL, NULL, d));
   ok = ok && Dumper_EndGroup(d) && Dumper_BeginGroup(d, "MKSKYRN");
   static const char image[] = "stand-in screen image";
   ok = ok && Dumper_BeginBlockItem(d, "imageData", -1, -1, sizeof image, 0) &&
        Dumper_WriteBlockData(d, image, sizeof image) == sizeof image &&
        Dumper_EndBlockItem(d);
   ok = ok && Dumper_EndGroup(d) && Dumper_EndSave(d, 2);
   Dumper_Free(d);
   return ok;
}

static bool TypeArg(const std::vector<std::string> &args, int32 *type)
{
   if (args.empty()) {
      *type = 1;
      return true;
   }
   char *end = NULL;
   long t = strtol(args[0].c_str(), &end, 10);
   if (*end != '\0' || t < 0 || t > 3) {
      return false;
   }
   *type = (int32)t;
   return true;
}

std::string TakeSnapshot(Process &p, int32 type, const char *name, const char *description,
                         uint32 *uid)
{
   std::lock_guard<std::mutex> held(SnapshotLock());
   char *path = NULL;
   SnapshotTakeContext *ctx = NULL;
   SnapshotError e = Snapshot_TakeBegin(p.cfgPath.c_str(), NULL, NULL, name, description, type,
                                        0, &path, &ctx);
   if (!Snapshot_IsSuccess(e)) {
      return Failed(e);
   }
   if (!WriteCheckpoint(p, path)) {
      File_UnlinkIfExists(path);
      free(path);
      Snapshot_TakeEnd(ctx, FALSE, NULL);
      return "error checkpoint";
   }
   e = Snapshot_TakeEnd(ctx, TRUE, uid);
   if (!Snapshot_IsSuccess(e)) {
      Snapshot_TakeEnd(ctx, FALSE, NULL);
      File_UnlinkIfExists(path);
      free(path);
      return Failed(e);
   }
   free(path);
   return "ok " + std::to_string(*uid);
}

std::string RevertSnapshot(Process &p, uint32 uid, int32 *type)
{
   std::lock_guard<std::mutex> held(SnapshotLock());
   SnapshotError e = Snapshot_Revert(p.cfgPath.c_str(), NULL, NULL, uid, type);
   return Snapshot_IsSuccess(e) ? "ok" : Failed(e);
}

std::string RemoveSnapshots(Process &p, const std::vector<uint32> &uids)
{
   std::lock_guard<std::mutex> held(SnapshotLock());
   SnapshotError e = Snapshot_Delete(p.cfgPath.c_str(), NULL, NULL, uids.data(),
                                     (int32)uids.size(), FALSE, TRUE);
   return Snapshot_IsSuccess(e) ? "ok" : Failed(e);
}

// take <type> <name>: the snapshot with the process's checkpoint as its state file.
static std::string Take(Process &p, const std::vector<std::string> &args)
{
   int32 type;
   if (!TypeArg(args, &type)) {
      return "error bad type";
   }
   uint32 uid = 0;
   return TakeSnapshot(p, type, args.size() > 1 ? args[1].c_str() : NULL, NULL, &uid);
}

// abandon [<type> <name>]: a take given up after its checkpoint was begun.
static std::string Abandon(Process &p, const std::vector<std::string> &args)
{
   std::lock_guard<std::mutex> held(SnapshotLock());
   int32 type;
   if (!TypeArg(args, &type)) {
      return "error bad type";
   }
   char *path = NULL;
   SnapshotTakeContext *ctx = NULL;
   SnapshotError e = Snapshot_TakeBegin(p.cfgPath.c_str(), NULL, NULL,
                                        args.size() > 1 ? args[1].c_str() : NULL, NULL, type,
                                        0, &path, &ctx);
   if (!Snapshot_IsSuccess(e)) {
      return Failed(e);
   }
   WriteCheckpoint(p, path);
   e = Snapshot_TakeEnd(ctx, FALSE, NULL);
   File_UnlinkIfExists(path);
   free(path);
   return Snapshot_IsSuccess(e) ? "ok" : Failed(e);
}

// consolidate: every run of the VM's disks, combined through the process's own chain.
static std::string Consolidate(Process &p, const std::vector<std::string> &args)
{
   std::lock_guard<std::mutex> held(SnapshotLock());
   int done = 0;
   for (int guard = 0; guard < 1000; guard++) {
      SnapshotConsolidateWorkItem *item = NULL;
      SnapshotError e = Snapshot_GetConsolidateList(p.cfgPath.c_str(), NULL, NULL, &item);
      if (!Snapshot_IsSuccess(e)) {
         return Failed(e);
      }
      if (!item->hasWork) {
         Snapshot_FreeConsolidateWorkItem(item);
         return "ok " + std::to_string(done);
      }
      DiskHandle h = NULL;
      DiskLibError de = SnapshotConsolidateOpenDisks(item, DISKLIB_OPEN_BUFFERED, &h);
      if (DiskLib_IsSuccess(de)) {
         de = DiskLib_Combine(h, item->fromIndex, (uint32)item->numChain - item->fromIndex,
                              NULL, NULL);
         DiskLib_Close(h);
      }
      if (DiskLib_IsFailure(de)) {
         Snapshot_FreeConsolidateWorkItem(item);
         return std::string("error disk ") + DiskLib_Err2String(de);
      }
      e = Snapshot_ConsolidateWorkItemDone(item);
      Snapshot_FreeConsolidateWorkItem(item);
      if (!Snapshot_IsSuccess(e)) {
         return Failed(e);
      }
      done++;
   }
   return "error too many runs";
}

static std::string Quit(Process &p, const std::vector<std::string> &)
{
   p.quit = true;
   return "ok";
}

void RegisterSnapshotCommands()
{
   static const Command rows[] = {
      {"take", "take <type> <name>", Take},
      {"abandon", "abandon [<type> <name>]", Abandon},
      {"consolidate", "consolidate", Consolidate},
      {"quit", "quit", Quit},
   };
   AddCommands(rows, sizeof rows / sizeof rows[0]);
}

} // namespace standin
