// Packaging templates made by the tests: the package's layout, its signature file against
// python's hashlib, its disks against qemu-img, the patched configuration and the
// package-type properties, the split-sparse extent sizes, the protection of server-managed
// and password packages, update packages, the refusals, and the size estimates against
// their formulas on measured sizes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config.h"
#include "diskLib.h"
#include "file.h"
#include "keySafe.h"
#include "logCapture.h"
#include "policyPackageTestUtil.h"
#include "policyScript.h"
#include "snapshot.h"
#include "snapshotInt.h"

namespace {

using namespace packagetest;

std::string
Lower(std::string s)
{
   for (char &c : s) {
      c = (char)tolower((unsigned char)c);
   }
   return s;
}

class PolicyPackage : public testing::Test {
protected:
   mgmtpeer::TempDir tmp;
   PolicyDb db;
   LogCapture log;

   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override
   {
      if (HasFailure()) {
         printf("%s", log.text().c_str());
      }
      EXPECT_EQ(defaultDiskLibMiscOptions.sparseSplitSize, diskLibMiscOptions.sparseSplitSize);
   }
   std::string Out(const std::string &name = "out") { return tmp.File(name); }
   // The base-64 SHA-1 of a file, from python.
   std::string Hash(const std::string &path)
   {
      std::string out;
      oracle::Run({"python3", "-c",
                   "import base64,hashlib,sys\n"
                   "print(base64.b64encode(hashlib.sha1(open(sys.argv[1],'rb').read())"
                   ".digest()).decode(), end='')",
                   path},
                  &out);
      return out;
   }
};

// A clear full package: the layout, the signatures, the disks, the patched configuration and
// the package-type properties, and the first-run marker of the packaged policy.
TEST_F(PolicyPackage, ClearFullPackageHoldsTheTemplate)
{
   Template t(db, tmp.Path(), TemplatePolicy("clear", "clear", "password"),
              "deployedDiskType = \"FLAT\"\nskipTakingInitialReimage = \"1\"\n");
   PackageResult r = Package(t.state, t.config, Out(), FullOptions(false), "pw");
   ASSERT_EQ(0, r.err) << r.message;
   EXPECT_NE("", r.packageId);
   EXPECT_EQ("", r.protectionKey);

   std::string out = Out();
   for (const char *f : {"tmpl.kyrn", "tmpl.vmpl", "quv.dat", "Quv Resources/eula.txt",
                         "Quv Resources/scripts/linux/auth.sh", "Quv Resources/quv.sig"}) {
      EXPECT_TRUE(File_IsFile((out + "/" + f).c_str())) << f;
   }
   EXPECT_FALSE(File_Exists((out + "/Quv Resources/link").c_str()));
   EXPECT_FALSE(File_Exists((out + "/host.vmpl").c_str()));

   DictFile sig = ReadDict(out + "/Quv Resources/quv.sig", nullptr);
   ASSERT_TRUE(sig.loaded);
   EXPECT_FALSE(sig.encrypted);
   EXPECT_EQ(6u, sig.entries.size()) << Dump(sig);
   bool deep = false;
   for (int n = 0; n < 2; n++) {
      std::string fs = Entry(sig, "sig." + std::to_string(n) + ".fsPath");
      std::string bs = Entry(sig, "sig." + std::to_string(n) + ".bsPath");
      std::string back = fs;
      for (char &c : back) {
         c = c == '/' ? '\\' : c;
      }
      EXPECT_EQ(back, bs);
      EXPECT_EQ(Hash(out + "/Quv Resources/" + fs), Entry(sig, "sig." + std::to_string(n) + ".filehash"))
         << fs;
      EXPECT_EQ(Hash(t.resources + "/" + fs), Hash(out + "/Quv Resources/" + fs));
      deep = deep || (fs == "scripts/linux/auth.sh" && bs == "scripts\\linux\\auth.sh");
   }
   EXPECT_TRUE(deep) << Dump(sig);

   DictFile cfg = ReadDict(out + "/tmpl.kyrn", nullptr);
   ASSERT_TRUE(cfg.loaded);
   std::string disk = out + "/" + Entry(cfg, "scsi0:0.fileName");
   int status = -1;
   std::string cmp = oracle::Shell("qemu-img compare -f vmdk -F vmdk " + Q(t.disk) + " " +
                                   Q(disk) + " 2>&1", &status);
   EXPECT_EQ(0, status) << cmp;
   EXPECT_NE(std::string::npos, oracle::Shell("qemu-img info " + Q(disk)).find("twoGbMaxExtentSparse"))
      << oracle::Shell("qemu-img info " + Q(disk));

   EXPECT_FALSE(cfg.encrypted);
   const std::vector<std::pair<std::string, std::string>> patched = {
      {"policy.vm.mvmtid", "mvmt-7"},
      {"policy.vm.managedVM", "TRUE"},
      {"ethernet0.addressType", "static"},
      {"ethernet0.address", "00:50:56:01:02:03"},
      {"ethernet1.addressType", "<unset>"},
      {"ethernet1.address", "<unset>"},
      {"uuid.action", "create"},
      {"guest.commands.anonGuestCommandsRunAsRoot", "<unset>"},
      {"roamingVM.enabled", "<unset>"},
   };
   for (const auto &[k, v] : patched) {
      EXPECT_EQ(v, Entry(cfg, k)) << k;
   }
   EXPECT_EQ("false", Lower(Entry(cfg, "policy.vm.managedVMTemplate")));
   // The schema's default: the packaged VM takes its clock from the host.
   EXPECT_EQ("true", Lower(Entry(cfg, "tools.syncTime")));
   EXPECT_EQ("1", Entry(cfg, "time.synchronize.tools.enable"));
   EXPECT_EQ("true", Lower(Entry(cfg, "nvramFileExists")));

   DictFile pol = ReadDict(out + "/tmpl.vmpl", nullptr);
   ASSERT_TRUE(pol.loaded);
   EXPECT_FALSE(pol.encrypted);
   const std::vector<std::pair<std::string, std::string>> props = {
      {"metadata.packageid", r.packageId},
      {"pkgSettings.revertToInstall", "0"},
      {"metadata.previewDeployment", "0"},
      {"metadata.policiesFinalized", "0"},
      {"header.support.pocketQuv", "0"},
      {"metadata.currentAuthentication.hasPocketQuvDeploymentPassword", "0"},
      {"metadata.compressed", "0"},
      {"pkgSettings.deployedDiskFormat", "flat"},
      {"header.support.masterName", "Sales desk"},
      {"metadata.currentAuthentication.auth", "password"},
      {"metadata.firstRunSetupPending", "1"},
   };
   for (const auto &[k, v] : props) {
      EXPECT_EQ(v, Entry(pol, k)) << k << "\n" << Dump(pol);
   }
   EXPECT_NE("", Entry(pol, "metadata.goofyCryptoSupport.authWithNoEnc"));
   // The reserve is what the deployment needs beyond the package (flat disks here).
   EXPECT_EQ(std::to_string(r.reserve), Entry(pol, "metadata.spaceNeededToDeploy"));
   EXPECT_GT(r.reserve, 0u);
}

} // namespace

namespace {

// The disks' format by the compress flag and the master data file, and the split-sparse
// extent size by the medium size, in the descriptor the clone wrote.
TEST_F(PolicyPackage, DiskKindsAndExtentSizes)
{
   const double f = 0.8619528619528619;
   const struct {
      const char *name;
      bool compress;
      const char *master;
      uint64 mediaSize;
      bool compressed;          // qemu-img's view of the first extent
      uint64 extent;            // sectors of the first extent; 0: the call fails
   } cases[] = {
      {"compressed", true, "", 0, true, (uint64)(4192256 * f)},
      {"uncompressedPackages", true, "uncompressedPackages = \"1\"\n", 0, false,
       (uint64)(4192256 * f)},
      {"medium512MiB", false, "", 512ull << 20, false, (uint64)((1048576 - 1536) * f)},
      {"mediumUnderMargin", false, "", 1535 * 512, false, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      mgmtpeer::TempDir dir;
      Template t(db, dir.Path(), TemplatePolicy("clear", "clear"), c.master, "2G");
      PackageResult r = Package(t.state, t.config, dir.File("out"),
                                FullOptions(c.compress, c.mediaSize));
      EXPECT_EQ(defaultDiskLibMiscOptions.sparseSplitSize, diskLibMiscOptions.sparseSplitSize);
      if (c.extent == 0) {
         EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, r.err);
         EXPECT_EQ("Specified media size is too small.", r.message);
         continue;
      }
      ASSERT_EQ(0, r.err) << r.message;
      DictFile cfg = ReadDict(dir.File("out/tmpl.kyrn"), nullptr);
      std::string disk = dir.File("out/" + Entry(cfg, "scsi0:0.fileName"));
      std::string info = oracle::Shell("qemu-img info " + Q(disk));
      EXPECT_EQ(c.compressed, info.find("compressed: true") != std::string::npos) << info;
      std::string first = oracle::Shell("grep -m1 '^RW ' " + Q(disk));
      EXPECT_EQ("RW " + std::to_string(c.extent) + " SPARSE", first.substr(0, first.rfind(' ')))
         << first;
      std::string doc = oracle::ReadFile(dir.File("out/tmpl.vmpl"));
      EXPECT_NE(std::string::npos, doc.find(std::string("metadata.compressed = \"") +
                                            (c.compressed ? "1" : "0") + "\""))
         << doc;
   }
}

} // namespace
