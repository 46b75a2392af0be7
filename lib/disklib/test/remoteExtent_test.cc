// Network-block-device and block-list extents: the client that answers not-implemented,
// the error tables, block-list URLs, and a block-list service of the test's own that
// serves a local file through the extent's callbacks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "blklst.h"
#include "diskLib.h"
#include "diskLink.h"
#include "nbdClient.h"

extern "C" {
Bool NbdExtentProbe(const char *name);
Bool BlklstExtentProbe(const char *name);
}

namespace {

TEST(NbdExtent, EveryNbdDiskFailsWithNotImplemented)
{
   ASSERT_TRUE(DiskLib_Init());
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open("disk@server:1234", 0, nullptr, &h);
   // An error holds its class in the low byte and the class's own code above it, so the NBD code
   // survives the way up through DiskLib_Open and the message functions can still name it.
   EXPECT_EQ((uint32)DISKLIBERR_NBD, err & 0xFF);
   EXPECT_EQ((uint32)NBD_ERR_NOT_IMPLEMENTED, err >> 8);
   EXPECT_STREQ("NBD_ERR_NOT_IMPLEMENTED", DiskLib_Err2String(err));
   EXPECT_STREQ("@&!*@*@(msg.nbd.NBD_ERR_NOT_IMPLEMENTED)NBD_ERR_NOT_IMPLEMENTED",
                DiskLib_Err2MsgString(err));

   DiskExtent *e = nullptr;
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_NBD, 18),
             nbdExtentInterface.open(0, EXTENT_ACCESS_RW, "d@h:1", "", DISKLINK_EXTENT_AREA_SIZE,
                                     0, 0, nullptr, &e));
   EXPECT_EQ(nullptr, e);
   // Only whole disks: a later position is refused before the client is asked.
   EXPECT_EQ((uint32)DISKLIBERR_NOTSUPPORTED,
             nbdExtentInterface.open(0, EXTENT_ACCESS_RW, "d@h:1", "",
                                     DISKLINK_EXTENT_AREA_SIZE, 8, 0, nullptr, &e) & 0xFF);
   DiskLib_Exit();
}

TEST(NbdExtent, ErrorTableAndProbe)
{
   struct {
      uint32 code;
      const char *text;
      const char *msg;
   } cases[] = {
      {0, "NBD_ERR_SUCCESS", "@&!*@*@(msg.nbd.NBD_ERR_SUCCESS)NBD_ERR_SUCCESS"},
      {9, "NBD_ERR_NETWORK_CONNECT", "@&!*@*@(msg.nbd.NBD_ERR_NETWORK_CONNECT)NBD_ERR_NETWORK_CONNECT"},
      {19, "NBD_ERR_DISKLIB", "@&!*@*@(msg.nbd.NBD_ERR_DISKLIB)NBD_ERR_DISKLIB"},
      {20, "invalid NBD error code", "@&!*@*@(msg.nbd.invalid)invalid NBD error code"},
   };
   // Code 20 is the first one past the table. It gets the fallback pair, whose message id is
   // "invalid" and does not repeat the text as the ids of known codes do.
   for (auto &c : cases) {
      EXPECT_STREQ(c.text, NbdClient_Err2String(c.code));
      EXPECT_STREQ(c.msg, NbdClient_Err2MsgString(c.code));
   }
   EXPECT_TRUE(NbdExtentProbe("disk@host:10809"));
   EXPECT_FALSE(NbdExtentProbe("disk:1@host"));
   EXPECT_FALSE(NbdExtentProbe("/path/disk.vmdk"));
}

TEST(BlklstExtent, UrlsAndProbe)
{
   // The path ends at '@', the host at '?' and the user at the next '/'. The rest is the password,
   // slashes included, so "alice/s3cret/x" gives "alice" and "s3cret/x". An absent user or
   // password comes back as an empty string, not null. Rows that stop after ok leave the remaining
   // pointers null, and the loop does not read them.
   struct {
      const char *url;
      bool ok;
      const char *path, *host, *user, *password;
   } cases[] = {
      {"blklst://vol/disk.vmdk@host", true, "vol/disk.vmdk", "host", "", ""},
      {"BLKLST://d@h?alice", true, "d", "h", "alice", ""},
      {"blklst://d@h?alice/s3cret/x", true, "d", "h", "alice", "s3cret/x"},
      {"blklst://disk-without-host", false},
      {"http://d@h", false},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.url);
      char *p = nullptr, *h = nullptr, *u = nullptr, *pw = nullptr;
      ASSERT_EQ(c.ok, (bool)Blklst_ParseURL(c.url, &p, &h, &u, &pw));
      EXPECT_EQ(c.ok, (bool)BlklstExtentProbe(c.url));
      if (c.ok) {
         EXPECT_STREQ(c.path, p);
         EXPECT_STREQ(c.host, h);
         EXPECT_STREQ(c.user, u);
         EXPECT_STREQ(c.password, pw);
         free(p);
         free(h);
         free(u);
         free(pw);
      }
   }
   EXPECT_STREQ("Backend is not initialized", BlklstServer_Err2String(23));
   EXPECT_STREQ("I/O Operation failed", BlklstServer_Err2String(27));
   EXPECT_STREQ("Unknown error code", BlklstServer_Err2String(28));
   std::string lun = BlklstServer_Err2String(18);
   EXPECT_NE(std::string::npos, lun.find("(Hint: Option \"-m ndb\" swtiches"));
   EXPECT_EQ(' ', lun.back());
}

// A block-list service of our own: one disk backed by one local file.
struct FakeService {
   // The service's operations are plain function pointers and cannot carry state, so they record
   // what they are given in this one global object. It has room for one open disk at a time.
   std::string file;
   std::string host, user, password, path;
   uint8 readOnly = 0;
   const FyrolCallbacks *cb = nullptr;
   AIOHandle *h = nullptr;
   bool geometry = false;
   int connects = 0, disconnects = 0, closes = 0;
   uint32 failOpenDisk = 0;
} fake;

} // namespace

// The service's own handle types (opaque to the extent).
struct FyrolConnection {};
// Both structs complete types that blklst.h declares, so they have to stand outside the unnamed
// namespace, where the same names would make new types.
struct FyrolDisk {};

namespace {

FyrolConnection theConn;
FyrolDisk theDisk;

// Entries are matched to the members of FyrolOps by position, so their order must follow that
// struct. The lambdas capture nothing, which is what lets them convert to function pointers.
const FyrolOps fakeOps = {
   [](const char *host, const char *user, const char *password, FyrolConnection **out) -> uint32 {
      fake.host = host;
      fake.user = user;
      fake.password = password;
      fake.connects++;
      *out = &theConn;
      return 0;
   },
   [](FyrolConnection *) { fake.disconnects++; },
   [](FyrolConnection *, const char *path, uint8 ro, uint32, const FyrolCallbacks *cb,
      FyrolDisk **out) -> uint32 {
      // Fails before cb is stored or the file is opened, so a refused open leaves nothing to close
      // but the connection.
      if (fake.failOpenDisk != 0) {
         return fake.failOpenDisk;
      }
      fake.path = path;
      fake.readOnly = ro;
      fake.cb = cb;
      AIOMgrError r = cb->openFile(&theDisk, nullptr, fake.file.c_str(), nullptr, &fake.h);
      if (!AIOMGR_IsSuccess(r)) {
         return 4;
      }
      *out = &theDisk;
      return 0;
   },
   [](FyrolDisk *) {
      fake.cb->closeFile(nullptr, nullptr, nullptr, fake.h);
      fake.closes++;
   },
   [](FyrolDisk *) -> uint32 { return 0; },
   [](FyrolDisk *) -> uint32 { return 0; },
   [](FyrolDisk *) -> uint64 { return 2097152ull * 512; },
   [](FyrolDisk *) -> uint32 { return 512; },
   [](FyrolDisk *) -> uint32 { return fake.cb->clientData; },
   [](FyrolDisk *, DiskLinkIOToken *req, IOVector *iov, uint64 *processed) -> uint32 {
      *processed = 0;
      // *processed stays 0, since the result is reported through the token. A callback failure
      // becomes 27, the code whose text is "I/O Operation failed".
      return (uint32)fake.cb->fileIO(fake.h, iov, req) == 0 ? 0 : 27;
   },
   [](FyrolDisk *) -> char ** { return nullptr; },
   [](FyrolDisk *, const char *key) -> char * {
      if (strcmp(key, "CID") == 0) {
         return strdup("fffffffe");
      }
      if (fake.geometry && strcmp(key, "ddb.geometry.cylinders") == 0) {
         return strdup("100");
      }
      return nullptr;
   },
};

TEST(BlklstExtent, OpensThroughAnInstalledService)
{
   ASSERT_TRUE(DiskLib_Init());
   char tmpl[] = "/tmp/zvblkXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   fake = FakeService();
   fake.file = std::string(tmpl) + "/backing";
   {
      // The inner block closes the stream, so the 4096 bytes are in the file before the service
      // opens it. The service reports 2097152 sectors, so reads in this test must stay within the
      // 8 that exist.
      std::ofstream f(fake.file, std::ios::binary);
      f << std::string(4096, 'q');
   }
   const char url[] = "blklst://vol/d.vmdk@server?bob/pa55";
   DiskExtent *e = nullptr;

   // Without a service every open fails with a block-list error; a bad URL too.
   ASSERT_EQ(nullptr, Fyrol);
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_BLKLST, 23),
             blklstExtentInterface.open(0, EXTENT_ACCESS_RW, url, "", DISKLINK_EXTENT_AREA_SIZE,
                                        0, 0, nullptr, &e));
   // Installed before the bad URL is tried, so that the 24 expected next cannot be confused with
   // the missing-service error 23.
   Fyrol = &fakeOps;
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_BLKLST, 24),
             blklstExtentInterface.open(0, EXTENT_ACCESS_RW, "blklst://nohost", "",
                                        DISKLINK_EXTENT_AREA_SIZE, 0, 0, nullptr, &e));
   fake.failOpenDisk = 5;
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_BLKLST, 5),
             blklstExtentInterface.open(0, EXTENT_ACCESS_RW, url, "", DISKLINK_EXTENT_AREA_SIZE,
                                        0, 0, nullptr, &e));
   EXPECT_EQ(fake.connects, fake.disconnects);   // the failed open undid its connect
   fake.failOpenDisk = 0;

   // The flags ask for read-only while the access argument says read-write, and the service must
   // be told read-only. 0x100 is an extra flag that must not reach the client data.
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             blklstExtentInterface.open(DISKLIB_OPEN_RDONLY | 0x100, EXTENT_ACCESS_RW, url, "",
                                        DISKLINK_EXTENT_AREA_SIZE, 0, 0, nullptr, &e));
   EXPECT_EQ("server", fake.host);
   EXPECT_EQ("bob", fake.user);
   EXPECT_EQ("pa55", fake.password);
   EXPECT_EQ("vol/d.vmdk", fake.path);
   EXPECT_EQ(1, fake.readOnly);
   EXPECT_EQ((uint32)DISKLIB_OPEN_RDONLY, fake.cb->clientData);   // bit 8 dropped

   DiskLibExtentInfo *info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, blklstExtentInterface.getInfo(e, &info));
   EXPECT_EQ(2097152u, info->capacity);
   EXPECT_EQ(nullptr, strstr(info->fileName, "pa55"));   // the kept name has no password
   EXPECT_STREQ("blklst://vol/d.vmdk@server?bob", info->fileName);
   DiskLibExtentInfo_Free(info);

   ExtentDescriptorParams *p = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, blklstExtentInterface.getDescriptorParams(e, &p));
   EXPECT_EQ(0xfffffffeu, p->cid);
   EXPECT_EQ(2u, p->adapterType);
   // The service returned null for the geometry keys, so these are the extent's own values: 4096 *
   // 8 * 64 = 2097152 sectors, exactly the capacity.
   EXPECT_EQ(4096u, p->u.geo.cylinders);
   EXPECT_EQ(8u, p->u.geo.heads);
   EXPECT_EQ(64u, p->u.geo.sectors);
   ExtentDescriptorParams_Free(p);

   // A read goes through the service to the file callback and completes the token.
   std::vector<char> buf(1024, 0);
   struct iovec v = {buf.data(), buf.size()};
   IOVector iov;
   // Two sectors of 512 bytes from sector 2 are bytes 1024 to 2047 of the backing file, enough to
   // fill the 1024-byte buffer.
   IOV_InitSingle(&iov, &v, 2, 2, 512, buf.data(), TRUE);
   struct Done {
      bool called = false;
      // Starts as an error, so the success checked below must have come from the callback.
      DiskLibError err = 1;
   } done;
   DiskLinkIOToken token = {};
   token.bytesRemaining = iov.numBytes;
   token.callback = [](void *d, DiskLibError err) {
      ((Done *)d)->called = true;
      ((Done *)d)->err = err;
   };
   token.callbackData = &done;
   EXPECT_EQ((DiskLibError)DISKLIBERR_ASYNC, blklstExtentInterface.rwv(e, nullptr, &iov, &token));
   // Checked without waiting: rwv answers DISKLIBERR_ASYNC, but with this service the callback has
   // to have run by the time it returns.
   EXPECT_TRUE(done.called);
   EXPECT_EQ((DiskLibError)DISKLIBERR_SUCCESS, done.err);
   EXPECT_EQ(std::vector<char>(1024, 'q'), buf);

   EXPECT_EQ((DiskLibError)DISKLIBERR_SUCCESS, blklstExtentInterface.close(e));
   // Two opens got as far as the service, but the one refused with 5 had no disk to close, so the
   // count is 1.
   EXPECT_EQ(1, fake.closes);
   EXPECT_EQ(fake.connects, fake.disconnects);

   // The descriptor opener of this platform refuses block-list names outright.
   DiskHandle h = nullptr;
   // The service is still installed here, so this refusal does not come from a missing one.
   EXPECT_EQ((uint32)DISKLIBERR_NOTSUPPORTED, DiskLib_Open(url, 0, nullptr, &h) & 0xFF);
   // Fyrol is global. Left set, it would send later opens to the fake, and a repeated run of this
   // test would stop at its check that no service is installed.
   Fyrol = nullptr;
   DiskLib_Exit();
   ASSERT_EQ(0, system(("rm -rf '" + std::string(tmpl) + "'").c_str()));
}

} // namespace
