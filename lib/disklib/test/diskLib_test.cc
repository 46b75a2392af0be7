// Results, their texts and the type tables of the disk library.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "aioMgr.h"
#include "diskLibInt.h"
#include "fileIO.h"

namespace {

// Checks the disk library's small helpers against known inputs and results, without opening a
// disk: packing and naming of errors, type lookups, counted start-up, I/O vector checks, progress
// reports and log names. Tests that only convert values need no set-up. Those that call
// DiskLib_Init share process-wide state, namely a use count and diskLibMiscOptions, so each has to
// bring the count back to zero before it ends or the next one starts from the wrong place.
TEST(DiskLibError, MakeErrorNormalisesEmbeddedDetails)
{
   struct Case {
      // Inside an IOMGR detail an errno starts at bit 8 and a FileIO code at bit 4. Packed above
      // the class byte they land at bits 16 and 12, the same places as in the SYSTEM and FILEIO
      // rows.
      uint32 cls, detail;
      // Either a general result that needs no detail, or a class with the detail kept above it.
      // The NBD detail has 24 bits, so 0x7ABCDEF0 loses its top byte and is kept as 0xBCDEF0.
      DiskLibError want;
   } cases[] = {
      {DISKLIBERR_SYSTEM, ENOENT, DISKLIBERR_FILENOTFOUND},
      {DISKLIBERR_SYSTEM, EACCES, DISKLIBERR_FILENOPERMISSION},
      {DISKLIBERR_SYSTEM, EEXIST, DISKLIBERR_FILEEXISTS},
      {DISKLIBERR_SYSTEM, EMFILE, DISKLIBERR_TOOMANYOPENFILES},
      {DISKLIBERR_SYSTEM, ENAMETOOLONG, DISKLIBERR_NAMETOOLONG},
      {DISKLIBERR_SYSTEM, EIO, DISKLIBERR_SYSTEM | (EIO << 16)},
      {DISKLIBERR_SYSTEM, 0, DISKLIBERR_SUCCESS},
      {DISKLIBERR_FILEIO, FILEIO_FILE_NOT_FOUND, DISKLIBERR_FILENOTFOUND},
      {DISKLIBERR_FILEIO, FILEIO_WRITE_ERROR_NOSPC, DISKLIBERR_FILEIO | (10 << 12)},
      {DISKLIBERR_IOMGR, 0, DISKLIBERR_SUCCESS},
      {DISKLIBERR_IOMGR, (ENOENT << 8) | AIOMGR_ERROR_ERRNO, DISKLIBERR_FILENOTFOUND},
      {DISKLIBERR_IOMGR, (7 << 4) | AIOMGR_ERROR_FILEIO, DISKLIBERR_FILENOPERMISSION},
      {DISKLIBERR_IOMGR, AIOMGR_ERROR_RDONLY, DISKLIBERR_RDONLY},
      {DISKLIBERR_IOMGR, AIOMGR_ERROR_EOF, DISKLIBERR_IOMGR | (AIOMGR_ERROR_EOF << 8)},
      {DISKLIBERR_IOMGR, 0x1234567, DISKLIBERR_NBD | (0x1234567 & 0xFFFFFF) << 8},
      {DISKLIBERR_NBD, 0x7ABCDEF0, DISKLIBERR_NBD | (0xBCDEF0u << 8)},
      {DISKLIBERR_CRYPTO, 3, DISKLIBERR_CRYPTO | (3 << 8)},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(DiskLib_MakeError(c.cls, c.detail), c.want) << c.cls << "/" << c.detail;
   }
}

TEST(DiskLibError, TextsComeFromTheEmbeddedLibrary)
{
   // A FileIO failure shows the FileIO text, never the placeholder of its class.
   DiskLibError e = DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_WRITE_ERROR_NOSPC);
   EXPECT_STREQ(DiskLib_Err2String(e), FileIO_ErrorEnglish(FILEIO_WRITE_ERROR_NOSPC));
   EXPECT_EQ(std::string(DiskLib_Err2String(e)).find("XXX"), std::string::npos);

   EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_SYSTEM, EIO)), strerror(EIO));
   EXPECT_STREQ(DiskLib_Err2String(DISKLIBERR_CID_MISMATCH),
                "The parent virtual disk has been modified since the child was created");
   // The Msg variant keeps the message identifier in front of the English text; DiskLib_Err2String
   // returns the text alone.
   EXPECT_STREQ(DiskLib_Err2MsgString(DISKLIBERR_NOTGRELT),
                "@&!*@*@(msg.disklib.NOTGRELT)File system isn't GRELT");
   EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_THIRDPARTY, 7)),
                "The source computer has more than one disk");
   EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_THIRDPARTY, 14)),
                "invalid V2IErr");
   // zlib codes are negative, so -3 (Z_DATA_ERROR) goes in as 0xFFFFFFFD and its sign has to
   // survive the packing for the right text to be found.
   EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_ZLIB, (uint32)-3)),
                "data error");
}

TEST(DiskLibError, ClassesBeyondTheTable)
{
   // A class number without a name still yields a printable string, not null, so callers can log
   // the result directly.
   EXPECT_STREQ(DiskLib_ErrorClassName(62), "UNKNOWN");
   EXPECT_STREQ(DiskLib_ErrorClassName(DISKLIBERR_ENCODING), "ENCODING");
   EXPECT_STREQ(DiskLib_Err2MsgString(62), "@&!*@*@(msg.disklib.invalid)Invalid Disklib error");
   EXPECT_STREQ(DiskLib_Err2String(62), "Invalid Disklib error");
}

TEST(DiskLibTypes, CreateTypesByName)
{
   // Names match without regard to case, and one that matches nothing gives CREATETYPE_UNKNOWN.
   EXPECT_EQ(DiskLib_CreateTypeFromString("MONOLITHICSPARSE"), (uint32)CREATETYPE_MONOLITHIC_SPARSE);
   EXPECT_EQ(DiskLib_CreateTypeFromString("twoGbMaxExtentFlat"), (uint32)CREATETYPE_TWOGBMAX_FLAT);
   EXPECT_EQ(DiskLib_CreateTypeFromString(""), (uint32)CREATETYPE_UNKNOWN);
   EXPECT_EQ(DiskLib_CreateTypeFromString("bogus"), (uint32)CREATETYPE_UNKNOWN);
   // The name is a heap copy that the caller frees. Numbers without a name give null instead,
   // CREATETYPE_UNKNOWN included, so unknown types do not survive a round trip.
   char *name = DiskLib_CreateTypeToString(CREATETYPE_STREAM_OPTIMIZED);
   EXPECT_STREQ(name, "streamOptimized");
   free(name);
   EXPECT_EQ(DiskLib_CreateTypeToString(15), nullptr);
   EXPECT_EQ(DiskLib_CreateTypeToString(CREATETYPE_UNKNOWN), nullptr);
}

TEST(DiskLibTypes, PropertyColumnsAfterInit)
{
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_TRUE(DiskLibTypeIsSparse(CREATETYPE_MONOLITHIC_SPARSE));
   EXPECT_TRUE(DiskLibTypeIsFlat(CREATETYPE_MONOLITHIC_FLAT));
   EXPECT_FALSE(DiskLibTypeCanHaveChild(CREATETYPE_GRELT_RAW));
   EXPECT_TRUE(DiskLibTypeIsLegacyPlain(CREATETYPE_LEGACY_SAFE_RAW));
   EXPECT_TRUE(DiskLibTypeIsStandardHosted(CREATETYPE_TWOGBMAX_FLAT));
   EXPECT_FALSE(DiskLibTypeIsStandardHosted(CREATETYPE_STREAM_OPTIMIZED));
   DiskLib_Exit();
}

TEST(DiskLibTypes, AdapterNamesFromFilesAreCheckedNotTrusted)
{
   // An adapter name that is not recognised becomes ADAPTER_NONE, and a number out of range
   // becomes null below, so callers have to check both directions.
   EXPECT_EQ(DiskLib_AdapterTypeFromString("LsiLogic"), (uint32)ADAPTER_LSILOGIC);
   EXPECT_EQ(DiskLib_AdapterTypeFromString("nvme"), (uint32)ADAPTER_NONE);
   EXPECT_EQ(DiskLib_AdapterTypeToString(9), nullptr);
   char *n = DiskLib_AdapterTypeToString(ADAPTER_IDE);
   EXPECT_STREQ(n, "ide");
   free(n);
   EXPECT_STREQ(DiskLib_AllocTypeName(7), "GRELT_SCRUBBED_PRE_ALLOCATE");
}

TEST(DiskLibInit, CountedAndKeepsTheEmbeddersOptions)
{
   ASSERT_TRUE(DiskLib_Init());
   // The count is 1 here. The second Init raises it to 2 and must leave this value alone; two
   // Exits bring it to 0, and the surplus one must not push it lower, or the next Init would not
   // count as the first and would not restore the default of 128.
   diskLibMiscOptions.copyChunk = 4096;
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_EQ(diskLibMiscOptions.copyChunk, 4096u);
   DiskLib_Exit();
   DiskLib_Exit();
   DiskLib_Exit();  // one too many: only a warning
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_EQ(diskLibMiscOptions.copyChunk, 128u);
   EXPECT_NE(diskLibZeroBufferPtr, nullptr);
   DiskLib_Exit();
}

TEST(DiskLibIOV, Validity)
{
   char a[600], b[400];
   struct iovec e[2] = {{a, 600}, {b, 400}};
   IOVector v = {};
   v.entries = e;
   v.numEntries = 2;
   v.numBytes = 1000;
   // 1000 bytes do not fill whole sectors: two sectors (1024 bytes) cover them, one (512) does
   // not.
   v.numSectors = 2;
   EXPECT_TRUE(DiskLib_IOVIsValid(&v));
   v.numSectors = 1;
   EXPECT_FALSE(DiskLib_IOVIsValid(&v));
   // Put back to the valid value, so that the next failure comes from the byte count alone: 999
   // against entries adding up to 1000.
   v.numSectors = 2;
   v.numBytes = 999;
   EXPECT_FALSE(DiskLib_IOVIsValid(&v));
   // An entry with this base carries no memory, so its length of 0 is not held against numBytes;
   // 51200 is simply 100 sectors of 512.
   struct iovec nodata = {IOV_NODATA_BASE, 0};
   IOVector nd = {};
   nd.entries = &nodata;
   nd.numEntries = 1;
   nd.numSectors = 100;
   nd.numBytes = 51200;
   EXPECT_TRUE(DiskLib_IOVIsValid(&nd));
   EXPECT_FALSE(DiskLib_IOVIsValid(nullptr));
}

TEST(DiskLibProgress, ReportsOncePerStepAndAtTheEnd)
{
   struct Calls {
      int n = 0;
      uint64 last = 0;
   } calls;
   auto cb = [](void *d, uint64 done, uint64 total) -> Bool {
      auto *c = (Calls *)d;
      c->n++;
      c->last = done;
      // Returning FALSE asks for cancellation, here once 3000 sectors or more are reported.
      return done < 3000;
   };
   DiskLibProgress *p = DiskLibProgressNew(cb, &calls, 4000);
   EXPECT_EQ(p->step, 4u);
   // Updates take bytes and add up as sectors. The callback runs when done / step changes: 1 / 4
   // is still 0, while 4 / 4 is 1.
   DiskLib_ProgressUpdate(p, 512);      // 1 sector: below one step, same quotient
   EXPECT_EQ(calls.n, 0);
   DiskLib_ProgressUpdate(p, 3 * 512);  // reaches 4: a step passed
   EXPECT_EQ(calls.n, 1);
   DiskLib_ProgressUpdate(p, 4000 * 512);
   EXPECT_TRUE(p->cancelled);
   // After cancellation further updates no longer reach the callback, so the count stays at 2.
   DiskLib_ProgressUpdate(p, 512);
   EXPECT_EQ(calls.n, 2);
   free(p);
}

// The second phase is scaled onto the first phase's total: exact for small figures, and
// still exact where done * total passes 64 bits (a 4 TiB byte count against a sector count).
TEST(DiskLibProgress, TwoPhaseScalesSecondPhaseWithoutOverflow)
{
   struct Seen {
      uint64 done = 0, total = 0;
   } seen;
   auto cb = [](void *d, uint64 done, uint64 total) -> Bool {
      auto *s = (Seen *)d;
      s->done = done;
      s->total = total;
      return TRUE;
   };
   struct Case {
      uint64 phaseOneTotal, done, total, wantDone;
   } cases[] = {
      {1000, 0, 10, 1000},
      {1000, 5, 10, 1500},
      {1000, 10, 10, 2000},
      {3, 1, 3, 4},
      {4ull << 40, 3ull << 31, 1ull << 33, (4ull << 40) + (3ull << 40)},
      {UINT64_MAX / 2, UINT64_MAX / 4, UINT64_MAX / 2, UINT64_MAX / 2 + UINT64_MAX / 4},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.done);
      DiskLibTwoPhaseProgress tp = {cb, &seen, TRUE, FALSE, 0};
      // Phase one has to report first, because its total is remembered: it is passed through
      // unscaled against twice that total, and phase two fills the other half.
      ASSERT_TRUE(DiskLib_TwoPhaseProgress(&tp, c.phaseOneTotal / 2, c.phaseOneTotal));
      EXPECT_EQ(seen.done, c.phaseOneTotal / 2);
      EXPECT_EQ(seen.total, 2 * c.phaseOneTotal);
      tp.phaseOne = FALSE;
      ASSERT_TRUE(DiskLib_TwoPhaseProgress(&tp, c.done, c.total));
      EXPECT_EQ(seen.done, c.wantDone);
      EXPECT_EQ(seen.total, 2 * c.phaseOneTotal);
   }
}

TEST(DiskLibNames, LogNamesHideQueryParts)
{
   struct Case {
      const char *in, *out;
   } cases[] = {
      {"rivur://user@host:902/vm/disk.ext?ticket=secret", "rivur://user@host:902/vm/disk.ext"},
      {"ZE-ZADSSL://u@h:1/d?x", "ZE-ZADSSL://u@h:1/d"},
      {"http://u@h:1/d?x", "http://u@h:1/d?x"},
      {"/plain/path?x", "/plain/path?x"},
   };
   for (const Case &c : cases) {
      char *n = DiskLibLogName(c.in);
      EXPECT_STREQ(n, c.out);
      free(n);
   }
   // The index counts from 0 but the name from 01. The number goes before the extension, and a
   // trailing .REDO stays behind it.
   char *m = DiskLib_SplitMemberName("/d/disk.ext", 0);
   EXPECT_STREQ(m, "/d/disk-01.ext");
   free(m);
   m = DiskLib_SplitMemberName("disk.ext.REDO", 2);
   EXPECT_STREQ(m, "disk-03.ext.REDO");
   free(m);
}

} // namespace
