// The snapshot work a running VM does itself: taking a snapshot around its own
// checkpoint (the screen included), reverting to one (the screen stored with it shown
// again), abandoning one, and consolidating its disks one run at a time.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "dictionary.h"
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

// The layout of the screen's pixels in the console's group: 32 bits a pixel, little-endian,
// 8 bits a channel under these masks.
namespace {

const char *const kLayoutItems[] = {"width",        "height",  "bytesPerLine", "depth",
                                    "bitsPerPixel", "redMask", "greenMask",    "blueMask"};
enum { kWidthItem, kHeightItem, kPitchItem, kDepthItem, kBppItem, kRedItem, kGreenItem,
       kBlueItem, kLayoutCount };
const uint32 kMaxSide = 8192;

} // namespace

bool WriteCheckpoint(Process &p, const char *path)
{
   ScreenImage screen = CurrentScreen();
   std::string pixels(screen.rgb.size() * 4, '\0');
   for (size_t i = 0; i < screen.rgb.size(); i++) {
      for (int b = 0; b < 4; b++) {
         pixels[i * 4 + b] = char(screen.rgb[i] >> (8 * b));
      }
   }
   const uint32 layout[kLayoutCount] = {screen.width, screen.height, screen.width * 4, 24, 32,
                                        0xff0000,     0x00ff00,      0x0000ff};
   Dumper *d = Dumper_Create();
   struct CryptoKey *key = snapshotConfigInfo != NULL ? snapshotConfigInfo->dataFileKey : NULL;
   bool ok = Dumper_BeginSave(d, 2, path, FALSE, 0, key) && Dumper_BeginGroup(d, "Snapshot");
   ok = ok && Snapshot_IsSuccess(Snapshot_DumpConfigData(p.cfgPath.c_str(), NULL, NULL, d));
   ok = ok && Dumper_EndGroup(d) && Dumper_BeginGroup(d, "MKSKYRN");
   for (int i = 0; i < kLayoutCount; i++) {
      ok = ok && Dumper_WriteItem(d, kLayoutItems[i], -1, -1, &layout[i], sizeof layout[i]);
   }
   ok = ok && Dumper_BeginBlockItem(d, "imageData", -1, -1, pixels.size(), 0) &&
        Dumper_WriteBlockData(d, pixels.data(), pixels.size()) == pixels.size() &&
        Dumper_EndBlockItem(d);
   ok = ok && Dumper_EndGroup(d) && Dumper_EndSave(d, 2);
   Dumper_Free(d);
   return ok;
}

bool ReadCheckpointScreen(const char *path, ScreenImage *image)
{
   Dumper *d = Dumper_Create();
   struct CryptoKey *key = snapshotConfigInfo != NULL ? snapshotConfigInfo->dataFileKey : NULL;
   bool restoring = Dumper_IsSuccess(Dumper_BeginRestore(d, path, FALSE, key));
   bool group = restoring && Dumper_BeginRestoreGroup(d, "MKSKYRN");
   uint32 v[kLayoutCount] = {};
   bool ok = group;
   for (int i = 0; i < kLayoutCount; i++) {
      ok = ok && Dumper_ReadItem(d, kLayoutItems[i], -1, -1, &v[i], sizeof v[i]);
   }
   // Only the layout this process writes; anything else is no screen it can show.
   ok = ok && v[kWidthItem] > 0 && v[kWidthItem] <= kMaxSide && v[kHeightItem] > 0 &&
        v[kHeightItem] <= kMaxSide && v[kPitchItem] == v[kWidthItem] * 4 &&
        v[kDepthItem] == 24 && v[kBppItem] == 32 && v[kRedItem] == 0xff0000 &&
        v[kGreenItem] == 0x00ff00 && v[kBlueItem] == 0x0000ff;
   uint64 size = ok ? uint64(v[kPitchItem]) * v[kHeightItem] : 0;
   std::string pixels;
   if (ok && Dumper_BeginRestoreBlockItem(d, "imageData", -1, -1, &size)) {
      pixels.resize(size);
      ok = Dumper_ReadBlockData(d, &pixels[0], pixels.size()) == pixels.size();
      ok = Dumper_EndRestoreBlockItem(d) && ok;
   } else {
      ok = false;
   }
   if (group) {
      Dumper_EndRestoreGroup(d, "MKSKYRN");
   }
   if (restoring) {
      Dumper_EndRestore(d, FALSE);
   }
   Dumper_Free(d);
   if (!ok) {
      return false;
   }
   image->width = v[kWidthItem];
   image->height = v[kHeightItem];
   image->rgb.assign(size_t(image->width) * image->height, 0);
   for (size_t i = 0; i < image->rgb.size(); i++) {
      const uint8 *b = reinterpret_cast<const uint8 *>(&pixels[i * 4]);
      image->rgb[i] = (uint32(b[2]) << 16 | uint32(b[1]) << 8 | b[0]) & 0xffffff;
   }
   return true;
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
   if (!p.snapshots) {
      return "error 0 0 The virtual machine process keeps no snapshot record.";
   }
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
   if (!p.snapshots) {
      return "error 0 0 The virtual machine process keeps no snapshot record.";
   }
   // The revert replaces the configuration and rewrites the metadata file beside it: the
   // process lets go of its record and the metadata lock, reverts as for a VM that is not
   // running, and takes its record again from the files as they are now.
   Snapshot_KyrnExit();
   Snapshot_SetInKyrnProcess(FALSE);
   SnapshotError e = Snapshot_Revert(p.cfgPath.c_str(), NULL, NULL, uid, type);
   // The process configuration is the file's (the reverted one) from here on.
   Dictionary_Clear(p.config);
   bool loaded = Dictionary_Load(p.config, p.cfgPath.c_str(), 0);
   SnapshotError again = Snapshot_KyrnInit(p.cfgPath.c_str(), NULL, NULL, TRUE);
   p.snapshots = loaded && Snapshot_IsSuccess(again);
   if (!Snapshot_IsSuccess(e)) {
      return Failed(e);
   }
   if (!p.snapshots) {
      return loaded ? Failed(again) : "error 0 0 The reverted configuration cannot be read.";
   }
   // A snapshot of the running guest: its screen is the one stored with it.
   ScreenImage screen;
   if (*type != 0 && snapshotConfigInfo->vmState != NULL &&
       ReadCheckpointScreen(snapshotConfigInfo->vmState, &screen)) {
      ShowScreen(screen);
   }
   return "ok";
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

// revert <uid>: the VM continues from the snapshot, as the tree's revertToSnapshot;
// "ok <type>".
static std::string Revert(Process &p, const std::vector<std::string> &args)
{
   char *end = NULL;
   unsigned long uid = args.size() == 1 ? strtoul(args[0].c_str(), &end, 10) : 0;
   if (args.size() != 1 || args[0].empty() || *end != '\0' || uid == 0 || uid > 0x7fffffff) {
      return "error usage revert <uid>";
   }
   int32 type = -1;
   std::string reply = RevertSnapshot(p, (uint32)uid, &type);
   return reply == "ok" ? "ok " + std::to_string(type) : reply;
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
      {"revert", "revert <uid>", Revert},
      {"abandon", "abandon [<type> <name>]", Abandon},
      {"consolidate", "consolidate", Consolidate},
      {"quit", "quit", Quit},
   };
   AddCommands(rows, sizeof rows / sizeof rows[0]);
}

} // namespace standin
