/*
 * The whole-extent diagnostic dump of an open sparse extent: file size, the directory and
 * every table it names, and the redundant copies when the file keeps them. Read failures
 * are part of the report, never a reason to stop the caller.
 */
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "sparseExtentInt.h"
#include "sparseMem.h"

namespace {

/* Dumps one directory and its tables; FALSE when the directory could not be read. */
bool DumpCopy(SparseExtent *se, bool redundant)
{
   uint32 n = SparseExtentNumGDEs(se);
   uint32 per = SparseExtentGTEsPerGT(se);
   const char *dirName = redundant ? "RGD" : "GD";
   const char *tableName = redundant ? "RGT" : "GT";
   uint32 *gd = (uint32 *)SparseAlignedCalloc(MAX((uint64)n * 4, (uint64)512));
   if (DiskLib_IsFailure(SparseUtil_RWGD(se, FALSE, redundant, gd))) {
      Log("DISKLIB-SPUTIL:  Unable to read the %s.\n", dirName);
      SparseAlignedFree(gd);
      return false;
   }
   SparseUtil_DumpGD(gd, n);
   uint32 *gt = (uint32 *)SparseAlignedCalloc((uint64)per * 4);
   for (uint32 i = 0; i < n; i++) {
      if (gd[i] == 0) {
         continue;
      }
      if (DiskLib_IsFailure(SparseUtil_RWGT(se, FALSE, gd[i], 1, gt))) {
         Log("DISKLIB-SPUTIL:  Unable to read %s %u!\n", tableName, i);
         continue;
      }
      SparseUtil_DumpGT(i, gd[i], gt, per);
   }
   SparseAlignedFree(gt);
   SparseAlignedFree(gd);
   return true;
}

} // namespace

extern "C" void SparseUtil_DumpExtent(SparseExtent *se)
{
   Log("DISKLIB-SPUTIL: ===== Extent dump (%s) =====\n", se->path);
   uint64 size = 0;
   if (AIOMGR_IsSuccess(AIOMgr_GetSize(se->handle, &size))) {
      Log("DISKLIB-SPUTIL:  Filesize=%llu\n", (unsigned long long)size);
   } else {
      Log("DISKLIB-SPUTIL:  Unable to get filesize.\n");
   }
   if (DumpCopy(se, false) && se->hdr && (se->hdr->flags & SPARSEFLAG_REDUNDANT_GD)) {
      Log("DISKLIB-SPUTIL: = Redundant =\n");
      DumpCopy(se, true);
   }
   Log("DISKLIB-SPUTIL: ===== End of extent dump =====\n");
}
