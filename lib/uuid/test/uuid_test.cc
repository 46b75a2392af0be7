// UUIDs: text forms against python's uuid module, location UUIDs against an
// independent SHA-1, and the firmware UUID read from small SMBIOS fixture images through
// both sources (a physical-memory image and the kernel's exported tables).
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "uuid.h"
#include "uuidInt.h"

namespace {

std::string
RunPython(const std::string &script)
{
   std::string cmd = "python3 -c '" + script + "'";
   FILE *p = popen(cmd.c_str(), "r");
   EXPECT_NE(p, nullptr);
   std::string out;
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   EXPECT_EQ(pclose(p), 0);
   return out;
}

std::string
Hex(const uint8_t *b, size_t n)
{
   std::string s;
   char t[3];
   for (size_t i = 0; i < n; i++) {
      snprintf(t, sizeof t, "%02x", b[i]);
      s += t;
   }
   return s;
}

std::string
TakeString(char *s)
{
   EXPECT_NE(s, nullptr);
   std::string r = s ? s : "";
   free(s);
   return r;
}

// The expected location UUID: SHA-1 of host identifier text and path, stamped 56 4d.
std::string
ExpectedLocation(const std::string &host, const std::string &path)
{
   std::string data = host + path;
   uint8_t d[SHA_DIGEST_LENGTH];
   SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), d);
   d[0] = 0x56;
   d[1] = 0x4d;
   return TakeString(UUID_ConvertToText(d));
}

const uint8_t kFirmwareUuid[16] = {0x4c, 0x4c, 0x45, 0x44, 0x00, 0x31, 0x38, 0x10,
                                   0x80, 0x4b, 0xb7, 0xc0, 0x4f, 0x30, 0x33, 0x32};

// A structure table: a BIOS structure (type 0) with strings, then System Information
// (type 1) with the given UUID and strings, then the end marker.
std::vector<uint8_t>
SmbiosTable(const uint8_t uuid[16])
{
   std::vector<uint8_t> t = {0, 0x18, 0x00, 0x00, 1, 2, 0, 0xe0, 3, 0x7f,
                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
   for (char c : std::string("Fixture BIOS")) t.push_back(c);
   t.push_back(0);
   for (char c : std::string("1.0")) t.push_back(c);
   t.push_back(0);
   t.push_back(0);
   std::vector<uint8_t> sys = {1, 0x1b, 0x01, 0x00, 1, 2, 0, 0};
   sys.insert(sys.end(), uuid, uuid + 16);
   sys.insert(sys.end(), {6, 0, 0});
   t.insert(t.end(), sys.begin(), sys.end());
   for (char c : std::string("Maker")) t.push_back(c);
   t.push_back(0);
   for (char c : std::string("Box")) t.push_back(c);
   t.push_back(0);
   t.push_back(0);
   t.insert(t.end(), {127, 4, 0x02, 0x00, 0, 0});
   return t;
}

// The 15-byte legacy entry point "_DMI_" for a table at addr.
std::vector<uint8_t>
LegacyEntry(uint16_t len, uint32_t addr, uint16_t count)
{
   std::vector<uint8_t> e = {'_', 'D', 'M', 'I', '_', 0,
                             uint8_t(len), uint8_t(len >> 8),
                             uint8_t(addr), uint8_t(addr >> 8), uint8_t(addr >> 16),
                             uint8_t(addr >> 24), uint8_t(count), uint8_t(count >> 8),
                             0x26};
   uint8_t sum = 0;
   for (uint8_t b : e) sum += b;
   e[5] = uint8_t(-sum);
   return e;
}

class UUIDTest : public testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/uuidtestXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      UUIDSetFirmwareSources(nullptr, nullptr);
      UUIDSetHostIdFunc(ValidHostId);
   }
   void TearDown() override
   {
      UUIDResetFirmwareSources();
      UUIDSetHostIdFunc(nullptr);
      std::string cmd = "rm -rf '" + dir_ + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
   }

   static long ValidHostId() { return 0x1a2b3c4dL; }
   static long InvalidHostId() { return 0x007F0100L; }

   // A physical-memory image: the entry point in the BIOS area, the table above 1 MiB.
   std::string MemImage(const uint8_t uuid[16])
   {
      std::vector<uint8_t> table = SmbiosTable(uuid);
      const uint32_t tableAddr = 0x100123;   // deliberately not page aligned
      std::vector<uint8_t> image(tableAddr + table.size(), 0);
      std::vector<uint8_t> ep = LegacyEntry(uint16_t(table.size()), tableAddr, 3);
      std::copy(ep.begin(), ep.end(), image.begin() + 0xF5A30);
      // A false anchor with a bad checksum earlier in the area must be passed over.
      std::vector<uint8_t> bad = ep;
      bad[5] ^= 1;
      std::copy(bad.begin(), bad.end(), image.begin() + 0xF0100);
      std::copy(table.begin(), table.end(), image.begin() + tableAddr);
      std::string path = dir_ + "/mem";
      std::ofstream(path, std::ios::binary)
         .write(reinterpret_cast<const char *>(image.data()), image.size());
      return path;
   }

   // The kernel's exported form: a 31-byte "_SM_" entry point and the bare table.
   std::string DmiDir(const uint8_t uuid[16])
   {
      std::vector<uint8_t> table = SmbiosTable(uuid);
      std::vector<uint8_t> sm = {'_', 'S', 'M', '_', 0, 0x1f, 2, 8, 0, 0,
                                 0, 0, 0, 0, 0, 0};
      std::vector<uint8_t> ep = LegacyEntry(uint16_t(table.size()), 0xdeadbeef, 3);
      sm.insert(sm.end(), ep.begin(), ep.end());
      uint8_t sum = 0;
      for (int i = 0; i < 0x1f; i++) sum += sm[i];
      sm[4] = uint8_t(-sum);
      std::string d = dir_ + "/tables";
      mkdir(d.c_str(), 0755);
      std::ofstream(d + "/smbios_entry_point", std::ios::binary)
         .write(reinterpret_cast<const char *>(sm.data()), sm.size());
      std::ofstream(d + "/DMI", std::ios::binary)
         .write(reinterpret_cast<const char *>(table.data()), table.size());
      return d;
   }

   std::string dir_;
};

TEST_F(UUIDTest, TextFormsMatchPython)
{
   std::mt19937 gen(42);
   std::vector<std::string> cases;
   std::string script = "import uuid\nfor h in [";
   std::vector<std::vector<uint8_t>> bins = {
      std::vector<uint8_t>(16, 0), std::vector<uint8_t>(16, 0xff),
   };
   for (int i = 0; i < 30; i++) {
      std::vector<uint8_t> b(16);
      for (auto &x : b) x = uint8_t(gen());
      bins.push_back(b);
   }
   for (auto &b : bins) {
      script += "\"" + Hex(b.data(), 16) + "\",";
   }
   script += "]:\n u=uuid.UUID(hex=h)\n b=u.hex\n"
             " print(\" \".join(b[i:i+2] for i in range(0,16,2))+\"-\"+"
             "\" \".join(b[i:i+2] for i in range(16,32,2)), str(u), sep=\"|\")\n";
   std::istringstream py(RunPython(script));

   for (auto &b : bins) {
      std::string line;
      ASSERT_TRUE(std::getline(py, line));
      std::string spaced = line.substr(0, line.find('|'));
      std::string dashed = line.substr(line.find('|') + 1);

      std::string text = TakeString(UUID_ConvertToText(b.data()));
      EXPECT_EQ(text, spaced);
      EXPECT_EQ(text.size(), size_t(UUID_TEXT_LEN));

      char buf[UUID_DASHED_LEN + 1];
      ASSERT_EQ(UUID_ConvertToDashedText(text.c_str(), buf, sizeof buf), buf);
      EXPECT_EQ(std::string(buf), dashed);

      uint8_t back[16];
      ASSERT_TRUE(UUID_ConvertToBin(back, text.c_str()));
      EXPECT_EQ(0, memcmp(back, b.data(), 16));
   }
}

TEST_F(UUIDTest, ConvertToBinRejectsMalformedText)
{
   const char *good = "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";
   struct {
      const char *text;
      bool ok;
   } cases[] = {
      {good, true},
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee 100", false},
      {"00 11 22 100 44 55 66 77-88 99 aa bb cc dd ee ff", false},
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee", false},
      {"00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff", false},   // no dash
      {"", false},
      {nullptr, false},
   };
   for (auto &c : cases) {
      uint8_t b[16];
      EXPECT_EQ(bool(UUID_ConvertToBin(b, c.text)), c.ok) << (c.text ? c.text : "NULL");
      char buf[64];
      EXPECT_EQ(UUID_ConvertToDashedText(c.text, buf, sizeof buf) != nullptr, c.ok);
   }

   // The dashed form is cut to the buffer given.
   char small[9];
   ASSERT_NE(UUID_ConvertToDashedText(good, small, sizeof small), nullptr);
   EXPECT_STREQ(small, "00112233");
}

TEST_F(UUIDTest, LocationUUIDStableForPathAndHost)
{
   std::string a = dir_ + "/vm/a.kyrn";
   std::string b = dir_ + "/vm/b.kyrn";
   mkdir((dir_ + "/vm").c_str(), 0755);
   std::ofstream(a) << "x";
   std::ofstream(b) << "x";

   std::string ua = TakeString(UUID_Create(a.c_str(), 3));
   EXPECT_EQ(ua, TakeString(UUID_Create(a.c_str(), 3)));
   EXPECT_NE(ua, TakeString(UUID_Create(b.c_str(), 3)));
   EXPECT_EQ(ua.rfind("56 4d ", 0), 0u) << ua;

   // The canonical path counts, not its spelling; scheme 0 takes the spelling.
   std::string crooked = dir_ + "/vm/../vm/./a.kyrn";
   EXPECT_EQ(ua, TakeString(UUID_Create(crooked.c_str(), 1)));
   EXPECT_NE(ua, TakeString(UUID_Create(crooked.c_str(), 0)));

   EXPECT_EQ(ua, ExpectedLocation("1a2b3c4d", a));

   // Another process of this host derives the same UUID afresh.
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      UUIDSetHostIdFunc(ValidHostId);
      char *u = UUID_Create(a.c_str(), 3);
      ssize_t w = u ? write(fds[1], u, strlen(u)) : -1;
      _exit(w > 0 ? 0 : 1);
   }
   close(fds[1]);
   char buf[128] = {0};
   ssize_t n = read(fds[0], buf, sizeof buf - 1);
   close(fds[0]);
   int status;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_GT(n, 0);
   EXPECT_EQ(ua, std::string(buf, size_t(n)));

   EXPECT_EQ(UUID_Create(a.c_str(), 4), nullptr);
   EXPECT_EQ(UUID_Create(a.c_str(), -1), nullptr);
}

TEST_F(UUIDTest, FirmwareUUIDFromEitherSource)
{
   std::string expected = TakeString(UUID_ConvertToText(kFirmwareUuid));

   UUIDSetFirmwareSources(MemImage(kFirmwareUuid).c_str(), nullptr);
   EXPECT_EQ(TakeString(UUID_GetHostUUID()), expected);

   UUIDSetFirmwareSources(nullptr, DmiDir(kFirmwareUuid).c_str());
   EXPECT_EQ(TakeString(UUID_GetHostUUID()), expected);

   // Location UUIDs are built on the firmware UUID once it is there.
   std::string path = dir_ + "/tables/DMI";
   EXPECT_EQ(TakeString(UUID_Create(path.c_str(), 0)), ExpectedLocation(expected, path));

   // A missing physical-memory image falls through to the exported tables.
   UUIDSetFirmwareSources((dir_ + "/no-such-mem").c_str(),
                          (dir_ + "/tables").c_str());
   EXPECT_EQ(TakeString(UUID_GetHostUUID()), expected);
}

TEST_F(UUIDTest, UnsetFirmwareUUIDFallsBackToHostId)
{
   const uint8_t allFF[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
   const uint8_t zeros[16] = {0};
   for (const uint8_t *u : {allFF, zeros}) {
      UUIDSetFirmwareSources(MemImage(u).c_str(), DmiDir(u).c_str());
      EXPECT_EQ(TakeString(UUID_GetHostUUID()), "1a2b3c4d");
   }
}

TEST_F(UUIDTest, InvalidHostIdPerScheme)
{
   UUIDSetHostIdFunc(InvalidHostId);
   std::string path = dir_;

   // Schemes 0 and 1 keep the host id text even when it is unusable.
   EXPECT_EQ(TakeString(UUID_Create(path.c_str(), 0)), ExpectedLocation("007f0100", path));

   // Schemes 2 and 3 derive an identifier from the machine instead, stamped "R".
   std::string host = TakeString(UUID_GetHostUUID());
   EXPECT_EQ(host.size(), size_t(UUID_TEXT_LEN));
   EXPECT_EQ(host.rfind("52 ", 0), 0u) << host;
   EXPECT_EQ(TakeString(UUID_Create(path.c_str(), 2)), ExpectedLocation(host, path));
}

TEST_F(UUIDTest, RandomUUIDsAreStampedAndDistinct)
{
   std::string r1 = TakeString(UUID_CreateRandom());
   std::string r2 = TakeString(UUID_CreateRandom());
   EXPECT_NE(r1, r2);
   uint8_t b[16];
   ASSERT_TRUE(UUID_ConvertToBin(b, r1.c_str()));
   EXPECT_EQ(b[0], 0x52);

   std::string k = TakeString(UUID_CreateRandomOfKind(0x07));
   ASSERT_TRUE(UUID_ConvertToBin(b, k.c_str()));
   EXPECT_EQ(b[0], 0x50);
   EXPECT_EQ(b[1], 0x07);

   uint8_t hash[20];
   EXPECT_FALSE(UUID_GenerateRandomHash(hash, 19));
   EXPECT_TRUE(UUID_GenerateRandomHash(hash, 20));

   EXPECT_EQ(TakeString(UUID_HexString(0xabc)), "00000abc");
}

TEST_F(UUIDTest, SmbiosWalkStaysInsideTheTable)
{
   std::vector<uint8_t> t = SmbiosTable(kFirmwareUuid);
   uint8_t u[16];
   ASSERT_TRUE(UUIDSMBIOSSystemUUID(t.data(), t.size(), 3, u));
   EXPECT_EQ(0, memcmp(u, kFirmwareUuid, 16));

   // The structure count is honoured: the system structure is the second one.
   EXPECT_FALSE(UUIDSMBIOSSystemUUID(t.data(), t.size(), 1, u));
   // Every truncation of the table is refused or read correctly, never overrun.
   for (size_t n = 0; n < t.size(); n++) {
      std::vector<uint8_t> cut(t.begin(), t.begin() + n);
      if (UUIDSMBIOSSystemUUID(cut.data(), cut.size(), 0xffffffff, u)) {
         EXPECT_EQ(0, memcmp(u, kFirmwareUuid, 16));
      }
   }
   // A structure shorter than 24 bytes holds no UUID.
   t[24 + 18 + 1] = 0x10;   // the length byte of the system structure
   EXPECT_FALSE(UUIDSMBIOSSystemUUID(t.data(), t.size(), 3, u));
}

} // namespace
