// What a running VM does with its own files beside the snapshot record: it keeps guest
// memory in a main-memory disk and reads and writes it in pages, takes snapshots that
// branch that disk with the others and carry a record/replay position, and works on the
// rolling tiers of its process-wide record.
//
//   mainmem <bytes>                    a new memory disk (a child of the open one, if any)
//   mainmem-open <name>                an existing memory disk, read-only
//   page read|write <first> <count> <file>
//                                      pages to or from a file of count * 4096 bytes
//   run-take <type> <name> [<newLog> <nameAfterLog> <sourceUID> [touch]]
//                                      a take that branches the memory disk with the
//                                      others; with the three words, a record/replay
//                                      record too, answered "ok <uid> <log file> <log
//                                      path>"; touch: the new log's name is taken by a
//                                      file that appears during the take
//   replo-file <uid>                   the log file of a snapshot (it must exist)
//   tier add <interval> <max> | remove <uid> | join <uid> <tier> | list
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diskLib.h"
#include "dumper.h"
#include "file.h"
#include "snapshotInt.h"
#include "snapshotRunning.h"
#include "standin.h"

namespace standin {

namespace {

DiskHandle gMem = NULL;
std::string gMemName;

std::string Failed(SnapshotError e)
{
   return "error " + std::to_string(e.type) + " " + std::to_string(e.detail) + " " +
          Snapshot_Err2String(e);
}

bool Number(const std::string &s, unsigned long long *v)
{
   char *end = NULL;
   *v = strtoull(s.c_str(), &end, 0);
   return !s.empty() && *end == '\0';
}

std::string MainMem(Process &p, const std::vector<std::string> &args)
{
   unsigned long long bytes = 0;
   if (args.size() != 1 || !Number(args[0], &bytes)) {
      return "error usage";
   }
   char *name = NULL;
   SnapshotError e = Snapshot_BranchMainMem(p.cfgPath.c_str(), bytes, &gMem, &name);
   if (!Snapshot_IsSuccess(e)) {
      return Failed(e);
   }
   gMemName = name;
   free(name);
   return "ok " + gMemName;
}

std::string MainMemOpen(Process &p, const std::vector<std::string> &args)
{
   if (args.size() != 1) {
      return "error usage";
   }
   DiskHandle h = NULL;
   SnapshotError e = Snapshot_MainMemOpen(p.cfgPath.c_str(), args[0].c_str(), NULL, &h);
   if (!Snapshot_IsSuccess(e)) {
      return Failed(e);
   }
   if (gMem != NULL) {
      Snapshot_MainMemClose(gMem);
   }
   gMem = h;
   gMemName = args[0];
   return "ok";
}

std::string Page(Process &, const std::vector<std::string> &args)
{
   unsigned long long first = 0, count = 0;
   if (args.size() != 4 || (args[0] != "read" && args[0] != "write") ||
       !Number(args[1], &first) || !Number(args[2], &count) || count > 4096) {
      return "error usage";
   }
   if (gMem == NULL) {
      return "error no memory disk";
   }
   std::string buf(count * 4096, '\0');
   SnapshotError e;
   if (args[0] == "write") {
      std::ifstream in(args[3], std::ios::binary);
      in.read(&buf[0], (std::streamsize)buf.size());
      if (in.gcount() != (std::streamsize)buf.size()) {
         return "error short file";
      }
      e = Snapshot_MainMemWrite(gMem, (uint32)first, (uint32)count, buf.data());
   } else {
      e = Snapshot_MainMemRead(gMem, (uint32)first, (uint32)count, &buf[0]);
      if (Snapshot_IsSuccess(e)) {
         std::ofstream out(args[3], std::ios::binary | std::ios::trunc);
         out.write(buf.data(), (std::streamsize)buf.size());
         if (!out) {
            return "error write";
         }
      }
   }
   return Snapshot_IsSuccess(e) ? "ok" : Failed(e);
}

std::string RunTake(Process &p, const std::vector<std::string> &args)
{
   if (args.size() != 2 && args.size() != 5 && !(args.size() == 6 && args[5] == "touch")) {
      return "error usage";
   }
   int32 type = atoi(args[0].c_str());
   char *path = NULL;
   SnapshotTakeContext *ctx = NULL;
   SnapshotError e = Snapshot_TakeBegin(p.cfgPath.c_str(), NULL, NULL, args[1].c_str(), NULL,
                                        type, 0, &path, &ctx);
   if (!Snapshot_IsSuccess(e)) {
      return Failed(e);
   }
   std::string reply;
   uint32 uid = ctx->node->uid;
   if (args.size() == 6) {
      char *log = NULL;
      SnapshotMakeFileNames(ctx->info, (int)uid, NULL, NULL, &log);
      char *full = log != NULL ? Snapshot_MakeFullPath(ctx->info->workingDir,
                                                        ctx->info->vmPath, log)
                               : NULL;
      FILE *f = full != NULL ? fopen(full, "w") : NULL;
      if (f != NULL) {
         fclose(f);
      }
      free(full);
      free(log);
   }
   if (args.size() >= 5) {
      e = Snapshot_TakeAddReplo(ctx, 1000, 2000, 0x1234, 0x5678, args[2] == "1", args[3] == "1",
                                (uint32)atoi(args[4].c_str()));
      char *file = NULL, *full = NULL;
      if (Snapshot_IsSuccess(e)) {
         // The log of the snapshot being taken need not exist yet.
         e = Snapshot_TakeGetReploFile(ctx, uid, &file, &full);
      }
      if (Snapshot_IsSuccess(e)) {
         reply = std::string(" ") + file + " " + full;
      }
      free(file);
      free(full);
   }
   // The memory disk is branched with the others: the snapshot keeps the old one.
   if (Snapshot_IsSuccess(e) && gMem != NULL) {
      char *name = NULL;
      e = Snapshot_BranchMainMem(p.cfgPath.c_str(), 0, &gMem, &name);
      if (Snapshot_IsSuccess(e)) {
         gMemName = name;
      }
      free(name);
   }
   if (!Snapshot_IsSuccess(e) || !WriteCheckpoint(p, path)) {
      File_UnlinkIfExists(path);
      free(path);
      Snapshot_TakeEnd(ctx, FALSE, NULL);
      return Snapshot_IsSuccess(e) ? "error checkpoint" : Failed(e);
   }
   free(path);
   e = Snapshot_TakeEnd(ctx, TRUE, &uid);
   if (!Snapshot_IsSuccess(e)) {
      Snapshot_TakeEnd(ctx, FALSE, NULL);
      return Failed(e);
   }
   return "ok " + std::to_string(uid) + reply;
}

std::string ReploFile(Process &p, const std::vector<std::string> &args)
{
   if (args.size() != 1) {
      return "error usage";
   }
   char *file = NULL, *full = NULL;
   SnapshotError e = Snapshot_GetReploFile(p.cfgPath.c_str(), NULL, NULL,
                                           (uint32)atoi(args[0].c_str()), &file, &full);
   std::string reply = Snapshot_IsSuccess(e) ? std::string("ok ") + file + " " + full : Failed(e);
   free(file);
   free(full);
   return reply;
}

std::string Tier(Process &p, const std::vector<std::string> &args)
{
   const char *cfg = p.cfgPath.c_str();
   SnapshotError e;
   if (args.size() == 3 && args[0] == "add") {
      uint32 uid = 0;
      e = Snapshot_AddRollingTier(cfg, NULL, NULL, atoi(args[1].c_str()), atoi(args[2].c_str()),
                                  0, FALSE, FALSE, FALSE, &uid);
      return Snapshot_IsSuccess(e) ? "ok " + std::to_string(uid) : Failed(e);
   }
   if (args.size() == 2 && args[0] == "remove") {
      e = Snapshot_RemoveRollingTier(cfg, NULL, NULL, (uint32)atoi(args[1].c_str()));
      return Snapshot_IsSuccess(e) ? "ok" : Failed(e);
   }
   if (args.size() == 3 && args[0] == "join") {
      e = Snapshot_AddSnapshotToTier(cfg, NULL, NULL, (uint32)atoi(args[1].c_str()),
                                     (uint32)atoi(args[2].c_str()));
      return Snapshot_IsSuccess(e) ? "ok" : Failed(e);
   }
   if (args.size() == 1 && args[0] == "list") {
      SnapshotRollingTierInfo *tiers = NULL;
      int32 n = 0;
      e = Snapshot_GetRollingTiers(cfg, NULL, NULL, &tiers, &n);
      if (!Snapshot_IsSuccess(e)) {
         return Failed(e);
      }
      std::string reply = "ok";
      for (int32 i = 0; i < n; i++) {
         reply += " " + std::to_string(tiers[i].uid);
      }
      Snapshot_FreeRollingTiers(tiers, n);
      return reply;
   }
   return "error usage";
}

} // namespace

void StopRunning()
{
   if (gMem != NULL) {
      Snapshot_MainMemClose(gMem);
      gMem = NULL;
   }
}

void RegisterRunningCommands()
{
   static const Command rows[] = {
      {"mainmem", "mainmem <bytes>", MainMem},
      {"mainmem-open", "mainmem-open <name>", MainMemOpen},
      {"page", "page read|write <first> <count> <file>", Page},
      {"run-take", "run-take <type> <name> [<newLog> <nameAfterLog> <sourceUID>]", RunTake},
      {"replo-file", "replo-file <uid>", ReploFile},
      {"tier", "tier add|remove|join|list ...", Tier},
   };
   AddCommands(rows, sizeof rows / sizeof rows[0]);
}

} // namespace standin
