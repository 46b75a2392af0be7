// The snapshot tree is read from two dictionary texts that any program (or a damaged
// disk) may have written: any pair must give a tree or fail cleanly. The input is the
// configuration text and the metadata text separated by the first NUL byte.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "log.h"
#include "msg.h"
#include "snapshot.h"

namespace {
void Quiet(const char *, va_list) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Msg_Reset(FALSE);
   static bool quiet = [] {
      MsgCallback cb = {};
      cb.post = [](int, const char *, const char *) {};
      Msg_SetCallback(&cb);
      logState.logFunc = Quiet;
      logState.warningFunc = Quiet;
      return true;
   }();
   (void)quiet;
   std::string in(reinterpret_cast<const char *>(data), size);
   size_t nul = in.find('\0');
   std::string cfg = nul == std::string::npos ? in : in.substr(0, nul);
   std::string vmsd = nul == std::string::npos ? "" : in.substr(nul + 1);
   vmsd = vmsd.substr(0, vmsd.find('\0'));

   SnapshotTree *tree = NULL;
   SnapshotError e = Snapshot_GetTreeFromBuffers(cfg.c_str(), vmsd.c_str(), &tree);
   if (Snapshot_IsSuccess(e)) {
      // Every link must name an entry of the tree.
      for (int i = 0; i < tree->numEntries; i++) {
         const SnapshotTreeEntry *t = &tree->entries[i];
         for (int32 link : {t->parentIndex, t->nextSiblingIndex, t->firstChildIndex}) {
            if (link < -1 || link >= tree->numEntries) {
               __builtin_trap();
            }
         }
      }
      if (tree->currentIndex < -1 || tree->currentIndex >= tree->numEntries) {
         __builtin_trap();
      }
   }
   Snapshot_FreeTree(tree);
   return 0;
}
