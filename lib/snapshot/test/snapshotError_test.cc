// Snapshot results: the constructor's rules for lower-layer codes and the texts.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>

#include "diskLib.h"
#include "fileIO.h"
#include "snapshotError.h"

namespace {

// Checks how snapshot results are built from lower-layer codes, and which text each result gives,
// without needing a VM. The first test compares type and detail for a table of inputs; the second
// covers unknown codes, the snapshot layer's own texts, texts passed through from below, and
// cancellation.
TEST(SnapshotErrorTest, MakeKeepsLowerLayerCodesOnlyForDiskAndFile)
{
   // A disk library code counts as success when its low byte is zero: 0x1200 becomes plain
   // success, while 0x1219 is kept whole. Other types drop the detail, so ENCFILE with 5 ends with
   // 0. EROFS and EPERM share file code 7, and EIO becomes NOPERM with no detail.
   struct Case {
      SnapshotError got;
      int32 type;
      uint32 detail;
   } cases[] = {
      {SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, 0x1200u), SNAPSHOT_ERROR_SUCCESS, 0},
      {SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, 0x1219u), SNAPSHOT_ERROR_DISKLIB, 0x1219u},
      {SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, 0u), SNAPSHOT_ERROR_SUCCESS, 0},
      {SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, 7u), SNAPSHOT_ERROR_FILEIO, 7},
      {SnapshotError_Make(SNAPSHOT_ERROR_ENCFILE, 5), SNAPSHOT_ERROR_ENCFILE, 0},
      {SnapshotError_Make(SNAPSHOT_ERROR_CONFIG), SNAPSHOT_ERROR_CONFIG, 0},
      {SnapshotErrorFromErrno(EROFS), SNAPSHOT_ERROR_FILEIO, 7},
      {SnapshotErrorFromErrno(EPERM), SNAPSHOT_ERROR_FILEIO, 7},
      {SnapshotErrorFromErrno(ENOENT), SNAPSHOT_ERROR_FILEIO, 6},
      {SnapshotErrorFromErrno(ENAMETOOLONG), SNAPSHOT_ERROR_FILEIO, 8},
      {SnapshotErrorFromErrno(EIO), SNAPSHOT_ERROR_NOPERM, 0},
   };
   for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      EXPECT_EQ(cases[i].got.type, cases[i].type) << i;
      EXPECT_EQ(cases[i].got.detail, cases[i].detail) << i;
   }
}

TEST(SnapshotErrorTest, Texts)
{
   // The message form puts a marker and a key in parentheses before the text; Snapshot_Err2String
   // returns only the text after them.
   const char *invalid = "@&!*@*@(msg.snapshot.error.invalid)Invalid snapshot error";
   for (int32 t : {35, -1, 1000}) {
      SnapshotError e = {t, 0};
      EXPECT_STREQ(Snapshot_Err2MsgString(e), invalid) << t;
      EXPECT_STREQ(Snapshot_Err2String(e), "Invalid snapshot error") << t;
   }
   EXPECT_STREQ(Snapshot_Err2String(SnapshotError_Make(SNAPSHOT_ERROR_CARVOFILE)),
                "Cannot snapshot all metadata files");
   EXPECT_STREQ(Snapshot_Err2String(SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS)),
                "The operation completed successfully");
   EXPECT_STREQ(Snapshot_Err2MsgString(SnapshotError_Make(SNAPSHOT_ERROR_NOSPACE)),
                "@&!*@*@(msg.snapshot.error-NOSPACE)There is not enough available storage "
                "space to complete the requested operation");
   EXPECT_NE(strstr(Snapshot_Err2String(SnapshotError_Make(SNAPSHOT_ERROR_SYNCINPROGRESS)),
                    "session.  To avoid"), nullptr);
   // Lower-layer results show the lower layer's own text.
   SnapshotError noPerm = SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, 7u);
   EXPECT_STREQ(Snapshot_Err2MsgString(noPerm), FileIO_MsgError(7));
   EXPECT_STRNE(Snapshot_Err2String(noPerm), "File IO problem");
   // The plain text must be part of the file layer's message, so its wording is not repeated here.
   EXPECT_EQ(strstr(FileIO_MsgError(7), Snapshot_Err2String(noPerm)) != nullptr, true);
   SnapshotError disk = SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, 25u);
   EXPECT_STREQ(Snapshot_Err2MsgString(disk), DiskLib_Err2MsgString(25u));

   // Each lower layer has its own cancel code, so the type decides how the detail is read.
   EXPECT_TRUE(Snapshot_ErrorIsCancel(SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, 33u)));
   EXPECT_TRUE(Snapshot_ErrorIsCancel(SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, 1u)));
   EXPECT_FALSE(Snapshot_ErrorIsCancel(SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, 2u)));
}

}  // namespace
