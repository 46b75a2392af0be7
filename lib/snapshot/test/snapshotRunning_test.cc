// Screen images of checkpoints and screenshot entries, rolling tiers, the MRU list and a
// snapshot's information, on VMs on disk. Suspend files come from the independent
// checkpoint writer (tests/support/ckptfile.py), which also names the image's digest.
#include <openssl/sha.h>

#include <algorithm>

#include "snapshotRunning.h"
#include "vmFixture.h"

using namespace vmfix;

namespace {

// Returns 64 lowercase hex digits, the form the tests compare directly with the digest string that
// ImageDigest cuts out of the outside reader's output.
std::string Sha256(const void *data, size_t len)
{
   unsigned char md[SHA256_DIGEST_LENGTH];
   SHA256(static_cast<const unsigned char *>(data), len, md);
   // Two digits for each of the 32 digest bytes plus one terminator, 65 in all. Each snprintf
   // writes a NUL that the next one overwrites; the last NUL lands in hex[64].
   char hex[2 * SHA256_DIGEST_LENGTH + 1];
   for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
      snprintf(hex + 2 * i, 3, "%02x", md[i]);
   }
   return hex;
}

// Encodes bytes as hex digits so that configuration text with quotes, newlines and NUL bytes can
// stand inside a JSON string without escaping.
std::string Hex(const std::string &s)
{
   std::string out;
   char b[3];
   // The unsigned type matters: a negative char would be widened to int and print as ffffff..,
   // which the three-byte buffer would cut to "ff" whatever the byte was.
   for (unsigned char c : s) {
      snprintf(b, sizeof b, "%02x", c);
      out += b;
   }
   return out;
}

// WriteSuspend and ImageDigest both go through the outside tool, so an expected digest never comes
// from the library under test.
class SnapshotScreenshotTest : public VmTest {
protected:
   // A suspend file as the VM process leaves it, written by the outside writer: the
   // configuration group and the console's group with the screen image. magic 0: a
   // finished save; else the given magic (0xBED3BED3: a save that never ended).
   void WriteSuspend(const std::string &path, int imageLen, long magic = 0)
   {
      // The configuration is read at the time of the call. A test that adds checkpoint.vmState
      // must do so first if the embedded copy is to hold that line too.
      std::string cfg = ReadFile(Cfg()) + std::string(512, '\0');
      // The "magic" key is left out altogether when magic is 0. The image is a generated pattern,
      // so a test chooses its length and then asks ImageDigest for the digest.
      std::string spec = "{\"wide\": true, " +
                         (magic != 0 ? "\"magic\": " + std::to_string(magic) + ", " : "") +
                         "\"groups\": [{\"name\": \"Snapshot\", \"items\": [{\"name\": "
                         "\"cfgFile\", \"hex\": \"" + Hex(cfg) + "\"}]}, {\"name\": "
                         "\"MKSKYRN\", \"items\": [{\"name\": \"imageData\", \"pattern\": "
                         "{\"len\": " + std::to_string(imageLen) + ", \"seed\": 7}}]}]}";
      WriteFile(P("spec.json"), spec);
      // A failed ASSERT in this void helper returns from the helper only; the calling test is
      // marked failed but runs on to its next statement.
      ASSERT_EQ(0, Sh("python3 " ZV_SOURCE_DIR "/tests/support/ckptfile.py make " +
                      Q(P("spec.json")) + " " + Q(path)));
   }
   // The image digest the outside reader finds in a checkpoint.
   std::string ImageDigest(const std::string &path)
   {
      for (const std::string &l : oracle::Lines(Ckpt(path))) {
         // rfind with position 0 can match only at the start of the line, which makes this a
         // prefix test. The digest is the text after the line's last space.
         if (l.rfind("item imageData ", 0) == 0) {
            return l.substr(l.rfind(' ') + 1);
         }
      }
      // Empty means that no imageData item was listed. A caller that uses the result as its
      // reference should check the length first, or two missing images could look alike.
      return "";
   }
};

TEST_F(SnapshotScreenshotTest, ImagesOfSuspendFilesSnapshotsAndEntries)
{
   MakeVm({{"scsi0:0", "a.vmdk", "", ""}});
   // Deliberately wrong starting values: a bogus non-null pointer, never dereferenced, and a
   // length of -1. Null and 0 afterwards prove that the call sets both outputs even when there is
   // no image.
   void *data = reinterpret_cast<void *>(1);
   int64 len = -1;

   // Powered off: no image, and no screenshot entry can be made from it.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetSuspendedScreenshot(Cfg().c_str(), NULL, NULL,
                                                                  &data, &len)));
   EXPECT_EQ(nullptr, data);
   EXPECT_EQ(0, len);
   uint32 off = 0;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Create(Cfg().c_str(), NULL, NULL, "off", NULL, 0,
                                                  &off)));
   // Read after the "off" snapshot has been recorded, so the comparison below sees only what the
   // refused screenshot call might have written.
   std::string vmsd = ReadFile(P("vm.vmsd"));
   uint32 uid = 0;
   EXPECT_EQ(SNAPSHOT_ERROR_INVAL,
             Snapshot_CreateScreenshot(Cfg().c_str(), NULL, NULL, "s", NULL, 0, &uid).type);
   EXPECT_EQ(vmsd, ReadFile(P("vm.vmsd")));
   EXPECT_EQ(0u, uid);
   // A powered-off snapshot has no image either.
   data = reinterpret_cast<void *>(1);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetSnapshotScreenshot(Cfg().c_str(), NULL, NULL, off,
                                                                 &data, &len)));
   EXPECT_EQ(nullptr, data);

   // Suspended: the image is the checkpoint's bytes.
   std::ofstream(Cfg(), std::ios::app) << "checkpoint.vmState = \"vm.vmss\"\n";
   WriteSuspend(P("vm.vmss"), 5000);
   std::string want = ImageDigest(P("vm.vmss"));
   // Makes sure a real digest was found before it serves as the reference for every later
   // comparison in this test.
   ASSERT_EQ(64u, want.size());
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetSuspendedScreenshot(Cfg().c_str(), NULL, NULL,
                                                                  &data, &len)));
   ASSERT_EQ(5000, len);
   EXPECT_EQ(want, Sha256(data, (size_t)len));
   // The image buffer belongs to the caller and is released with free(). The next call overwrites
   // the pointer, so it has to be freed before that.
   free(data);

   // A screenshot entry holds those bytes in its own file, and hands them back.
   SnapshotError e = Snapshot_CreateScreenshot(Cfg().c_str(), NULL, NULL, "shot", "d", 5, &uid);
   ASSERT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
   // The image file's name is built from the new entry's UID, so the UID handed back must be the
   // one used on disk.
   std::string png = P("vm-Screenshot" + std::to_string(uid) + ".png");
   std::string bytes = ReadFile(png);
   EXPECT_EQ(want, Sha256(bytes.data(), bytes.size()));
   SnapshotTree *tree = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(Cfg().c_str(), NULL, NULL, &tree)));
   // Without this flag the type check in the loop would be skipped silently if the tree did not
   // list the entry at all.
   bool found = false;
   for (int i = 0; i < tree->numEntries; i++) {
      if (tree->entries[i].uid == uid) {
         found = true;
         EXPECT_EQ(3, tree->entries[i].type);
      }
   }
   Snapshot_FreeTree(tree);
   EXPECT_TRUE(found);
   // The same call serves screenshot entries and real snapshots: for this UID the bytes come from
   // the entry's own image, for the stateful one below from its state file.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetSnapshotScreenshot(Cfg().c_str(), NULL, NULL, uid,
                                                                 &data, &len)));
   EXPECT_EQ(want, Sha256(data, (size_t)len));
   free(data);

   // A stateful snapshot takes the suspend file: its image comes from the .vmsn.
   uint32 stateful = 0;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Create(Cfg().c_str(), NULL, NULL, "susp", NULL, 0,
                                                  &stateful)));
   std::string vmsn = P("vm-Snapshot" + std::to_string(stateful) + ".vmsn");
   ASSERT_TRUE(Exists(vmsn));
   EXPECT_EQ(want, ImageDigest(vmsn));
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetSnapshotScreenshot(Cfg().c_str(), NULL, NULL,
                                                                 stateful, &data, &len)));
   EXPECT_EQ(want, Sha256(data, (size_t)len));
   free(data);
   // The same from the two files' texts.
   std::string cfgText = ReadFile(Cfg()), vmsdText = ReadFile(P("vm.vmsd"));
   // The bare texts do not say where the VM lies, so its directory and base name are added as
   // entries; the .vmsn with the image still has to be found on disk.
   cfgText += "vmPath = \"" + dir_ + "\"\nvmName = \"vm\"\n";
   e = Snapshot_GetSnapshotScreenshotFromBuffers(cfgText.c_str(), vmsdText.c_str(), stateful,
                                                 &data, &len);
   ASSERT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
   EXPECT_EQ(want, Sha256(data, (size_t)len));
   free(data);

   // Arguments and missing snapshots.
   EXPECT_EQ(SNAPSHOT_ERROR_INVAL, Snapshot_GetSnapshotScreenshot(Cfg().c_str(), NULL, NULL, 0,
                                                                  &data, &len).type);
   // UID 0 is an invalid argument, while a well-formed UID that no snapshot has, such as 999, is
   // reported as not found.
   EXPECT_EQ(SNAPSHOT_ERROR_NOTFOUND, Snapshot_GetSnapshotScreenshot(Cfg().c_str(), NULL, NULL,
                                                                     999, &data, &len).type);
}

TEST_F(SnapshotScreenshotTest, UnfinishedAndBrokenCheckpoints)
{
   MakeVm({{"scsi0:0", "a.vmdk", "", ""}});
   std::ofstream(Cfg(), std::ios::app) << "checkpoint.vmState = \"vm.vmss\"\n";
   // A save that never ended still shows its screen.
   WriteSuspend(P("vm.vmss"), 300, 0xBED3BED3L);
   void *data = nullptr;
   int64 len = 0;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetSuspendedScreenshot(Cfg().c_str(), NULL, NULL,
                                                                  &data, &len)));
   // The expected digest is read from the same unfinished file, so the outside reader has to
   // accept the unusual magic as well.
   EXPECT_EQ(ImageDigest(P("vm.vmss")), Sha256(data, (size_t)len));
   free(data);
   // A file that is no checkpoint: the dumper's error, and no entry is made.
   WriteFile(P("vm.vmss"), "not a checkpoint at all");
   EXPECT_EQ(SNAPSHOT_ERROR_DUMPER, Snapshot_GetSuspendedScreenshot(Cfg().c_str(), NULL, NULL,
                                                                    &data, &len).type);
   // The variable still held the address freed above, so null here shows that the failing call
   // reset it and the caller cannot free it twice.
   EXPECT_EQ(nullptr, data);
   std::string vmsd = ReadFile(P("vm.vmsd"));
   uint32 uid = 0;
   EXPECT_EQ(SNAPSHOT_ERROR_DUMPER,
             Snapshot_CreateScreenshot(Cfg().c_str(), NULL, NULL, "s", NULL, 0, &uid).type);
   EXPECT_EQ(vmsd, ReadFile(P("vm.vmsd")));
}

// Shared ground for the tier and MRU tests: a powered-off VM with one disk, and helpers that read
// state back through the library on each call instead of caching it.
class SnapshotRollingTest : public VmTest {
protected:
   void SetUp() override
   {
      VmTest::SetUp();
      MakeVm({{"scsi0:0", "a.vmdk", "", ""}});
   }
   // Uses EXPECT because ASSERT returns without a value and will not compile in a function that
   // returns one. The test therefore goes on after a failed take.
   uint32 Take(const std::string &name)
   {
      uint32 uid = 0;
      EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_Create(Cfg().c_str(), NULL, NULL, name.c_str(),
                                                     NULL, 0, &uid)));
      return uid;
   }
   // Every tier made here has an interval of 60; a maximum of 0 means that the tier has no limit.
   uint32 AddTier(int32 maximum)
   {
      uint32 uid = 0;
      EXPECT_TRUE(Snapshot_IsSuccess(
         Snapshot_AddRollingTier(Cfg().c_str(), NULL, NULL, 60, maximum, 0, FALSE, FALSE,
                                 FALSE, &uid)));
      return uid;
   }
   void Join(uint32 uid, uint32 tier)
   {
      ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_AddSnapshotToTier(Cfg().c_str(), NULL, NULL, uid,
                                                                tier)));
   }
   // Gives the UIDs in the tree's entry order. A failed read yields an empty list without a test
   // failure of its own, so callers should check the size or contents.
   std::vector<uint32> Uids()
   {
      SnapshotTree *tree = nullptr;
      std::vector<uint32> out;
      if (Snapshot_IsSuccess(Snapshot_GetTree(Cfg().c_str(), NULL, NULL, &tree))) {
         for (int i = 0; i < tree->numEntries; i++) {
            out.push_back(tree->entries[i].uid);
         }
         Snapshot_FreeTree(tree);
      }
      return out;
   }
   std::string Name(uint32 uid)
   {
      char *name = nullptr;
      std::string out = "<none>";
      if (Snapshot_IsSuccess(Snapshot_GetInfo(Cfg().c_str(), NULL, NULL, uid, &name, NULL,
                                              NULL))) {
         out = name ? name : "";
      }
      free(name);
      return out;
   }
   std::vector<uint32> Mru()
   {
      SnapshotTree *tree = nullptr;
      std::vector<uint32> out;
      if (Snapshot_IsSuccess(Snapshot_GetTree(Cfg().c_str(), NULL, NULL, &tree))) {
         // Copies all mruCount slots, including zeros at the end, and must do so before the tree
         // that owns the array is freed.
         out.assign(tree->mru, tree->mru + tree->mruCount);
         Snapshot_FreeTree(tree);
      }
      return out;
   }
};

TEST_F(SnapshotRollingTest, TierUidsComeFromTheSnapshotCounterAndZeroIntervalIsRefused)
{
   uint32 a = AddTier(2);
   uint32 b = AddTier(0);
   // Tiers and snapshots draw on one counter. If a is 1, then b is 2, the snapshot 3 and c 4; with
   // separate counters the check after the take would fail.
   EXPECT_EQ(a + 1, b);
   uint32 s = Take("between");
   uint32 c = AddTier(3);
   EXPECT_EQ(s + 1, c);
   EXPECT_NE(s, a);

   // An interval of 0 would leave a configuration its own reader refuses.
   std::string before = ReadFile(Cfg());
   uint32 uid = 0;
   EXPECT_EQ(SNAPSHOT_ERROR_INVAL,
             Snapshot_AddRollingTier(Cfg().c_str(), NULL, NULL, 0, 2, 0, FALSE, FALSE, FALSE,
                                     &uid).type);
   // The refusal has to come before anything is written: the configuration must be the same byte
   // for byte.
   EXPECT_EQ(before, ReadFile(Cfg()));

   SnapshotRollingTierInfo *tiers = nullptr;
   int32 n = 0;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetRollingTiers(Cfg().c_str(), NULL, NULL, &tiers,
                                                           &n)));
   ASSERT_EQ(3, n);
   EXPECT_EQ(a, tiers[0].uid);
   EXPECT_EQ(2, tiers[0].maximum);
   EXPECT_EQ(60, tiers[2].interval);
   Snapshot_FreeRollingTiers(tiers, n);

   // The two arrays are paired by index: b gets 11 and c gets 22. Tier a is not listed.
   const uint32 ids[] = {b, c};
   const int32 times[] = {11, 22};
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_UpdateTierTimes(Cfg().c_str(), NULL, NULL, ids,
                                                           times, 2)));
   // Outside the VM process a removed tier is written out at once.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_RemoveRollingTier(Cfg().c_str(), NULL, NULL, a)));
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetRollingTiers(Cfg().c_str(), NULL, NULL, &tiers,
                                                           &n)));
   ASSERT_EQ(2, n);
   // With a removed, b moves from index 1 to 0 and c from 2 to 1. Their times must move with them,
   // which is why both are checked again.
   EXPECT_EQ(b, tiers[0].uid);
   EXPECT_EQ(11, tiers[0].timeSincelast);
   EXPECT_EQ(22, tiers[1].timeSincelast);
   Snapshot_FreeRollingTiers(tiers, n);
}

TEST_F(SnapshotRollingTest, CleanUpTrimsTheOldestAndDeletesOnlyThoseInNoOtherTier)
{
   uint32 s[4];
   for (int i = 0; i < 4; i++) {
      s[i] = Take("s" + std::to_string(i));
   }
   // Three different limits: 2 forces trimming of four members, 5 is never reached, and 0 means no
   // limit.
   uint32 tier = AddTier(2), other = AddTier(5), unlimited = AddTier(0);
   for (uint32 u : s) {
      Join(u, tier);
      Join(u, unlimited);
   }
   // Resulting membership: s0, s2 and s3 are in the trimmed and the unlimited tier, s1 in all
   // three. Joining in order of creation makes s0 the oldest.
   Join(s[1], other); // the second oldest stays for the other tier
   // Adding again is refused and changes nothing.
   std::string vmsd = ReadFile(P("vm.vmsd"));
   EXPECT_EQ(SNAPSHOT_ERROR_INVAL,
             Snapshot_AddSnapshotToTier(Cfg().c_str(), NULL, NULL, s[0], tier).type);
   EXPECT_EQ(vmsd, ReadFile(P("vm.vmsd")));

   // A tier without a maximum is never trimmed.
   int32 deleted = -1;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_CleanUpTier(Cfg().c_str(), NULL, NULL, unlimited,
                                                       TRUE, &deleted)));
   // The count started at -1, so 0 is a value the call really reported.
   EXPECT_EQ(0, deleted);
   EXPECT_EQ(4u, Uids().size());

   // With the unlimited tier gone from every snapshot, s0 is in the trimmed tier only.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_KillTier(Cfg().c_str(), NULL, NULL, unlimited)));
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_CleanUpTier(Cfg().c_str(), NULL, NULL, tier, TRUE,
                                                       &deleted)));
   // Four members against a maximum of 2 means that s0 and s1 leave. Only s0 is deleted, since s1
   // is still held by the other tier. Had the unlimited tier not been killed first, s0 would have
   // been held too.
   EXPECT_EQ(1, deleted);
   std::vector<uint32> left = Uids();
   EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), s[0]));
   EXPECT_NE(left.end(), std::find(left.begin(), left.end(), s[1]));
   EXPECT_NE(left.end(), std::find(left.begin(), left.end(), s[2]));
   // The oldest remaining members took over the names of those that left.
   EXPECT_EQ("s0", Name(s[1]));
   // The name travels in two steps: s0 leaves and passes "s0" to s1, then s1, now called "s0",
   // leaves and passes it on to s2. s3 is never the oldest member and keeps its own name.
   EXPECT_EQ("s0", Name(s[2]));
   EXPECT_EQ("s3", Name(s[3]));
   // Deleting s0 must not take the base disk away, because the remaining chain still rests on it.
   EXPECT_TRUE(Exists(P("a.vmdk")));
   std::string cur = Current("scsi0:0");
   // The current disk may be named by an absolute path or relative to the VM's directory; only the
   // latter needs P().
   EXPECT_TRUE(CheckClean(cur[0] == '/' ? cur : P(cur))) << cur;
}

TEST_F(SnapshotRollingTest, LeavingATierHandsNameDescriptionAndFlagsToTheOldestMember)
{
   uint32 a = Take("a"), b = Take("b"), c = Take("c");
   uint32 tier = AddTier(3);
   for (uint32 u : {a, b, c}) {
      Join(u, tier);
   }
   // Gives c values that differ from a's in all three fields, so that each can be recognised once
   // it has been handed over.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SetInfo(Cfg().c_str(), NULL, NULL, c, "latest",
                                                   "desc of c", 0x42, -1, NULL)));
   Bool last = FALSE;
   ASSERT_TRUE(Snapshot_IsSuccess(
      Snapshot_RemoveSnapshotFromTier(Cfg().c_str(), NULL, NULL, c, tier, &last)));
   // Set to FALSE beforehand, so TRUE must come from the call. c was the newest member and
   // belonged to no other tier.
   EXPECT_TRUE(last);
   char *name = nullptr, *desc = nullptr;
   uint32 flags = 0;
   // Reads a, not c: the information of the snapshot that left now belongs to the oldest one still
   // in the tier, while b in the middle stays as it was.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetInfo(Cfg().c_str(), NULL, NULL, a, &name, &desc,
                                                   &flags)));
   EXPECT_STREQ("latest", name);
   EXPECT_STREQ("desc of c", desc);
   EXPECT_EQ(0x42u, flags);
   free(name);
   free(desc);
   EXPECT_EQ("b", Name(b));
   EXPECT_EQ(SNAPSHOT_ERROR_NOTFOUND,
             Snapshot_GetInfo(Cfg().c_str(), NULL, NULL, 999, &name, NULL, NULL).type);
   // Unlike the lookup above, leaving a tier with an unknown UID counts as an invalid argument,
   // not as not found.
   EXPECT_EQ(SNAPSHOT_ERROR_INVAL,
             Snapshot_RemoveSnapshotFromTier(Cfg().c_str(), NULL, NULL, 999, tier, &last).type);
}

// Adds nothing to the rolling fixture; it borrows Take and Mru and gives the MRU tests a suite
// name of their own.
class SnapshotMRUTest : public SnapshotRollingTest {};

TEST_F(SnapshotMRUTest, PushMovesToTheFrontAndDropsDeletedSnapshots)
{
   uint32 s[5];
   for (int i = 0; i < 5; i++) {
      s[i] = Take("m" + std::to_string(i));
   }
   // Pushes only four of the five snapshots; s[4] is kept back for the step with the smaller
   // maximum.
   for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_PushMRU(Cfg().c_str(), NULL, NULL, s[i], 4)));
   }
   EXPECT_EQ((std::vector<uint32>{s[3], s[2], s[1], s[0]}), Mru());
   // A UID already there moves to the front once.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_PushMRU(Cfg().c_str(), NULL, NULL, s[1], 4)));
   EXPECT_EQ((std::vector<uint32>{s[1], s[3], s[2], s[0]}), Mru());
   // A smaller maximum lets the oldest fall off.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_PushMRU(Cfg().c_str(), NULL, NULL, s[4], 3)));
   // Pushing s[4] in front of s1, s3, s2, s0 makes five entries; the maximum of 3 cuts off s2 and
   // s0.
   EXPECT_EQ((std::vector<uint32>{s[4], s[1], s[3]}), Mru());
   // A deleted snapshot leaves the list at the next push.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Delete(Cfg().c_str(), NULL, NULL, &s[3], 1, FALSE,
                                                  TRUE)));
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_PushMRU(Cfg().c_str(), NULL, NULL, s[0], 4)));
   // The list was s4, s1, s3. The deleted s3 is dropped and s0 goes to the front, which leaves
   // three UIDs; the fourth slot up to the maximum of 4 is filled with 0.
   EXPECT_EQ((std::vector<uint32>{s[0], s[4], s[1], 0}), Mru());
   uint32 set[] = {s[2], 999, s[0]};
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SetMRU(Cfg().c_str(), NULL, NULL, 3, set)));
   // 999 names no snapshot and is left out; the others close up in the order given, and a 0 keeps
   // the list at the three slots asked for.
   EXPECT_EQ((std::vector<uint32>{s[2], s[0], 0}), Mru());
   // A count of 0 empties the list, and no array is needed for it.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SetMRU(Cfg().c_str(), NULL, NULL, 0, NULL)));
   EXPECT_TRUE(Mru().empty());
   // Neither UID 0 nor a maximum of 0 is accepted by a push; clearing the list is done through
   // Snapshot_SetMRU as above.
   EXPECT_EQ(SNAPSHOT_ERROR_INVAL, Snapshot_PushMRU(Cfg().c_str(), NULL, NULL, 0, 4).type);
   EXPECT_EQ(SNAPSHOT_ERROR_INVAL, Snapshot_PushMRU(Cfg().c_str(), NULL, NULL, s[0], 0).type);
}

} // namespace
