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
#include "dumper.h"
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

// Shared set-up of the packaging tests. A test's Template is a local of the test body, so its
// policy state is destroyed before db, and the members go in reverse order, log and db before the
// directory they may be used with.
class PolicyPackage : public testing::Test {
protected:
   mgmtpeer::TempDir tmp;
   PolicyDb db;
   LogCapture log;

   // A failed ASSERT here makes gtest skip the test body, so no test runs on an uninitialised disk
   // library.
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override
   {
      // The captured log is printed for a failed test alone, which keeps passing runs quiet.
      if (HasFailure()) {
         printf("%s", log.text().c_str());
      }
      // The split size is global to the process. Packaging may change it for a clone but has to
      // put it back, or later clones in the same process would get the wrong extent size.
      EXPECT_EQ(defaultDiskLibMiscOptions.sparseSplitSize, diskLibMiscOptions.sparseSplitSize);
   }
   std::string Out(const std::string &name = "out") { return tmp.File(name); }
   // The base-64 SHA-1 of a file, from python.
   std::string Hash(const std::string &path)
   {
      std::string out;
      // The path is an argument of its own, so the space in "Quv Resources" needs no quoting, and
      // end='' leaves no newline, so the result compares directly with a dictionary entry.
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
   // The master data says "FLAT" in capitals, while the packaged policy is expected below to hold
   // the lower-case "flat".
   Template t(db, tmp.Path(), TemplatePolicy("clear", "clear", "password"),
              "deployedDiskType = \"FLAT\"\nskipTakingInitialReimage = \"1\"\n");
   PackageResult r = Package(t.state, t.config, Out(), FullOptions(false), "pw");
   ASSERT_EQ(0, r.err) << r.message;
   EXPECT_NE("", r.packageId);
   // Both levels are clear, so there is no key to hand out. Package() turns a null output into an
   // empty string.
   EXPECT_EQ("", r.protectionKey);

   std::string out = Out();
   for (const char *f : {"tmpl.kyrn", "tmpl.vmpl", "quv.dat", "Quv Resources/eula.txt",
                         "Quv Resources/scripts/linux/auth.sh", "Quv Resources/quv.sig"}) {
      EXPECT_TRUE(File_IsFile((out + "/" + f).c_str())) << f;
   }
   // The symbolic link is neither copied nor followed. The host policies are missing because the
   // options do not ask for them and the template has none.
   EXPECT_FALSE(File_Exists((out + "/Quv Resources/link").c_str()));
   EXPECT_FALSE(File_Exists((out + "/host.vmpl").c_str()));

   DictFile sig = ReadDict(out + "/Quv Resources/quv.sig", nullptr);
   ASSERT_TRUE(sig.loaded);
   EXPECT_FALSE(sig.encrypted);
   // Two regular files with three entries each (fsPath, bsPath, filehash) make six, so neither the
   // link nor quv.sig itself is listed.
   EXPECT_EQ(6u, sig.entries.size()) << Dump(sig);
   bool deep = false;
   // The order of the files in the signature file is not assumed: both indexes get the same
   // checks, and "deep" remembers whether either was the nested script.
   for (int n = 0; n < 2; n++) {
      std::string fs = Entry(sig, "sig." + std::to_string(n) + ".fsPath");
      std::string bs = Entry(sig, "sig." + std::to_string(n) + ".bsPath");
      std::string back = fs;
      // The bsPath entry has to be the same relative path with backslashes, so it is rebuilt from
      // fsPath; "eula.txt" has no separator and stays the same in both.
      for (char &c : back) {
         c = c == '/' ? '\\' : c;
      }
      EXPECT_EQ(back, bs);
      EXPECT_EQ(Hash(out + "/Quv Resources/" + fs), Entry(sig, "sig." + std::to_string(n) + ".filehash"))
         << fs;
      // The check above ties the recorded hash to the packaged file; this one ties the packaged
      // file to the template's, so a damaged copy with a matching hash would still fail.
      EXPECT_EQ(Hash(t.resources + "/" + fs), Hash(out + "/Quv Resources/" + fs));
      deep = deep || (fs == "scripts/linux/auth.sh" && bs == "scripts\\linux\\auth.sh");
   }
   EXPECT_TRUE(deep) << Dump(sig);

   DictFile cfg = ReadDict(out + "/tmpl.kyrn", nullptr);
   ASSERT_TRUE(cfg.loaded);
   // The disk's name is taken from the packaged configuration, so the test follows whatever name
   // the clone gave it and also proves that the configuration points at a usable disk.
   std::string disk = out + "/" + Entry(cfg, "scsi0:0.fileName");
   int status = -1;
   // qemu-img compare looks at the guest-visible contents and exits with 0 when they are
   // identical, so the differing layouts of the two files do not matter. Its error output is
   // merged in for the failure message.
   std::string cmp = oracle::Shell("qemu-img compare -f vmdk -F vmdk " + Q(t.disk) + " " +
                                   Q(disk) + " 2>&1", &status);
   EXPECT_EQ(0, status) << cmp;
   EXPECT_NE(std::string::npos, oracle::Shell("qemu-img info " + Q(disk)).find("twoGbMaxExtentSparse"))
      << oracle::Shell("qemu-img info " + Q(disk));

   EXPECT_FALSE(cfg.encrypted);
   // "<unset>" is what Entry returns for a name that is not there, so those rows demand that the
   // entry is gone. The static MAC address survives, while the generated one is dropped together
   // with its type. The template does not set roamingVM.enabled, so that row checks that packaging
   // does not add it.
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
   // Booleans are compared in lower case, as the spelling "TRUE" or "true" is not part of what is
   // tested.
   EXPECT_EQ("false", Lower(Entry(cfg, "policy.vm.managedVMTemplate")));
   // The schema's default: the packaged VM takes its clock from the host.
   EXPECT_EQ("true", Lower(Entry(cfg, "tools.syncTime")));
   EXPECT_EQ("1", Entry(cfg, "time.synchronize.tools.enable"));
   EXPECT_EQ("true", Lower(Entry(cfg, "nvramFileExists")));

   DictFile pol = ReadDict(out + "/tmpl.vmpl", nullptr);
   ASSERT_TRUE(pol.loaded);
   EXPECT_FALSE(pol.encrypted);
   // The package ID in the policy must be the one handed to the caller, the master name comes from
   // the configuration's displayName, and metadata.compressed is 0 because the options ask for no
   // compression.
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
   // Share of the available sectors that an extent may take. The casts below cut off the fraction:
   // 4192256 * f is about 3613527.06 and gives 3613527.
   const double f = 0.8619528619528619;
   // A medium size of 0 means no medium limit, so the cap is 4192256 sectors. For 512 MiB,
   // 536870912 / 512 = 1048576 sectors; less the margin of 1536 that leaves 1047040, and times f
   // it gives 902499. The last case is 1535 sectors, one short of the margin, so nothing is left
   // for an extent.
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
      // The disk has 2 GiB, or 4194304 sectors, more than the largest expected extent of 3613527.
      // With the default 4 MiB the first extent would end with the disk and show nothing about the
      // limit.
      Template t(db, dir.Path(), TemplatePolicy("clear", "clear"), c.master, "2G");
      PackageResult r = Package(t.state, t.config, dir.File("out"),
                                FullOptions(c.compress, c.mediaSize));
      // Checked before the failing case leaves the loop body, so a split size left changed by an
      // error path is reported under that case's name.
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
      // The first extent is the one that shows the limit, since the last may be shorter. A
      // descriptor line reads RW, sectors, SPARSE and a quoted file name; cutting at the last
      // space drops the name, which works as long as it holds no space.
      std::string first = oracle::Shell("grep -m1 '^RW ' " + Q(disk));
      EXPECT_EQ("RW " + std::to_string(c.extent) + " SPARSE", first.substr(0, first.rfind(' ')))
         << first;
      // The policy is clear here, so its text can be searched directly. The flag has to follow the
      // disk actually written: with uncompressedPackages set it is 0 although the options ask for
      // compression.
      std::string doc = oracle::ReadFile(dir.File("out/tmpl.vmpl"));
      EXPECT_NE(std::string::npos, doc.find(std::string("metadata.compressed = \"") +
                                            (c.compressed ? "1" : "0") + "\""))
         << doc;
   }
}

} // namespace

namespace {

// Passed as the extra text of TemplatePolicy to make a template server-managed. Names under
// .invalid are reserved and never resolve, so the tests cannot depend on a live server.
const char kServerPolicy[] = "header.policyServer.useServer = \"1\"\n"
                             "header.policyServer.secure = \"1\"\n"
                             "header.policyServer.hostname = \"mgmt.invalid\"\n"
                             "header.policyServer.port = \"8443\"\n";

// A server-managed, securely connected template: no package without the server's
// certificate; with it, the certificate's hash in the package and the protection key that
// opens the packaged configuration handed out.
TEST_F(PolicyPackage, ServerManagedPackageCarriesTheCertificateHash)
{
   Template t(db, tmp.Path(),
              TemplatePolicy("encrypted", "encrypted", "password",
                             std::string(kServerPolicy) +
                                "pkgSettings.imgCustSettings.options.useHostTimeZone = \"0\"\n"));
   // The refused attempt gets an output directory of its own, so anything it leaves behind cannot
   // affect the later package.
   PackageResult r = Package(t.state, t.config, Out("nocert"), FullOptions(true));
   EXPECT_EQ(POLICY_ERROR_FILE, r.err);
   EXPECT_EQ("An internal error was encountered while packaging.", r.message);

   // Only the hash of this file's bytes is compared below, so a short text stands for the
   // certificate.
   ASSERT_TRUE(oracle::WriteFile(t.resources + "/quv.crt", "-----BEGIN CERTIFICATE-----\nx\n"));
   // The same state is used again, so the refused call must have left it fit for another package.
   r = Package(t.state, t.config, Out(), FullOptions(true));
   ASSERT_EQ(0, r.err) << r.message;
   ASSERT_NE("", r.protectionKey);

   KeySafeUserRing *obfus = nullptr;
   // The ring for the packaged policy is derived from that file's own path, not from the
   // template's.
   ASSERT_TRUE(Obfuskey_CreateObfusRing(Out("out/tmpl.vmpl").c_str(), &obfus));
   DictFile pol = ReadDict(Out("out/tmpl.vmpl"), obfus);
   KeySafeUserRing_Destroy(obfus);
   ASSERT_TRUE(pol.loaded);
   EXPECT_TRUE(pol.encrypted);
   EXPECT_EQ(Hash(t.resources + "/quv.crt"), Entry(pol, "header.policyServer.certHash"));
   // The template names the server under "header." alone; the package must carry it under
   // "policySet." as well.
   EXPECT_EQ("mgmt.invalid", Entry(pol, "policySet.policyServer.hostname")) << Dump(pol);

   CryptoKey *key = nullptr;
   // The key string handed out is imported and put in a ring as a server role key, the way a
   // receiver of the key would open the configuration. The key is freed straight after it is
   // added, and the ring goes on being used without it.
   ASSERT_EQ(0, PolicyImportKey(r.protectionKey.c_str(), r.protectionKey.size(), &key));
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(0, KeySafeUserRing_Create(&ring));
   ASSERT_EQ(0, KeySafeUserRing_AddServerRoleKey(ring, key, nullptr));
   CryptoKey_Free(key);
   // Loading without a ring has to fail first; otherwise the successful load below would not show
   // that the protection key was needed.
   EXPECT_FALSE(ReadDict(Out("out/tmpl.kyrn"), nullptr).loaded);
   DictFile cfg = ReadDict(Out("out/tmpl.kyrn"), ring);
   KeySafeUserRing_Destroy(ring);
   ASSERT_TRUE(cfg.loaded);
   EXPECT_TRUE(cfg.encrypted);
   // The clear package expects "create" for this entry, this encrypted, server-managed one "keep".
   EXPECT_EQ("keep", Entry(cfg, "uuid.action"));
   // The template turns useHostTimeZone off, so the clock settings are the reverse of the clear
   // package's: no synchronisation, and no time.synchronize entry at all.
   EXPECT_EQ("false", Lower(Entry(cfg, "tools.syncTime")));
   EXPECT_EQ("<unset>", Entry(cfg, "time.synchronize.tools.enable"));
}

// Templates a package cannot be made from: what the call answers and says.
TEST_F(PolicyPackage, RefusedTemplates)
{
   const struct {
      const char *name;
      const char *pkg, *runtime, *auth;
      PolicyPackageOptions options;
      const char *password;
      PolicyError err;
   } cases[] = {
      // Without a server nothing hands out the keys of script or directory authentication.
      {"scriptWithoutServer", "encrypted", "encrypted", "script", FullOptions(true), nullptr,
       POLICY_ERROR_INVALID_ARGS},
      {"directoryWithoutServer", "clear", "clear", "ad", FullOptions(true), nullptr,
       POLICY_ERROR_INVALID_ARGS},
      {"passwordMissing", "encrypted", "encrypted", "password", FullOptions(true), nullptr,
       POLICY_ERROR_INVALID_ARGS},
      {"portableWithoutDeploymentPassword", "encrypted", "encrypted", "password",
       PortableOptions(nullptr, true), "pw", POLICY_ERROR_INVALID_ARGS},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      mgmtpeer::TempDir dir;
      // A new directory and template for each case, so a refusal cannot be caused by what an
      // earlier case left.
      Template t(db, dir.Path(), TemplatePolicy(c.pkg, c.runtime, c.auth));
      PackageResult r = Package(t.state, t.config, dir.File("out"), c.options, c.password);
      EXPECT_EQ(c.err, r.err);
      // The message is the same general one for all these cases; the error code is what tells the
      // kind of refusal.
      EXPECT_EQ("An internal error was encountered while packaging.", r.message);
      // The refusal must come before a configuration is written, so that no half-made package
      // looks usable.
      EXPECT_FALSE(File_Exists(dir.File("out/tmpl.kyrn").c_str()));
   }
   Template t(db, tmp.Path(), TemplatePolicy("clear", "clear"));
   // Without the master data file neither the package nor its size estimate can be made, and both
   // answer with the file error.
   unlink((t.dir + "/quvMaster.dat").c_str());
   PackageResult r = Package(t.state, t.config, Out(), FullOptions(true));
   EXPECT_EQ(POLICY_ERROR_FILE, r.err);
   uint64 size = 0;
   PolicyPackageOptions o = FullOptions(true);
   EXPECT_EQ(POLICY_ERROR_FILE, Policy_EstimateFullPackageSize(t.config.c_str(), &o, &size));
   char *message = nullptr;
   // A null output directory is an invalid argument. The other null pointers are outputs and
   // options the caller leaves out.
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS,
             PolicyPackageFullPackageInternal(t.state, t.config.c_str(), nullptr, nullptr, &o,
                                              nullptr, nullptr, nullptr, nullptr, nullptr,
                                              &message));
   free(message);
}

// An update: the policy set alone in "%s-update.vmpl", encrypted; the resources with
// their own signature file, encrypted even at clear levels; the host policies with the
// package key and the server's certificate beside them.
TEST_F(PolicyPackage, UpdatePackages)
{
   Template t(db, tmp.Path(), TemplatePolicy("clear", "clear", "password", kServerPolicy));
   ASSERT_TRUE(oracle::WriteFile(t.resources + "/quv.crt", "-----BEGIN CERTIFICATE-----\ny\n"));
   t.AddHostPolicies();
   std::string out = Out("update");
   char *message = nullptr;
   ASSERT_EQ(0, Policy_PackageComponent(t.state, 0, t.config.c_str(), out.c_str(), &message))
      << (message ? message : "");
   // The output directory is given here with a trailing slash and in the other calls without one;
   // the results must still land in the same directory.
   ASSERT_EQ(0, Policy_PackageResources(t.state, t.dir.c_str(), (out + "/").c_str(), &message));
   ASSERT_EQ(0, Policy_PackageComponent(t.state, 1, t.config.c_str(), out.c_str(), &message));
   // Checked once after the three calls: success must not leave a message, which the caller would
   // have to free.
   EXPECT_EQ(nullptr, message);

   KeySafeUserRing *obfus = nullptr;
   // The ring comes from the template's configuration path, unlike the full package, whose policy
   // is opened with a ring made from the packaged file. Updates have to be readable with the key
   // the template already has.
   ASSERT_TRUE(Obfuskey_CreateObfusRing(t.config.c_str(), &obfus));
   DictFile update = ReadDict(out + "/tmpl-update.vmpl", obfus);
   ASSERT_TRUE(update.loaded);
   EXPECT_TRUE(update.encrypted);
   // The update holds the policy set alone, so its names lose the "policySet." prefix:
   // policySet.authentication.auth becomes authentication.auth.
   EXPECT_EQ("password", Entry(update, "authentication.auth")) << Dump(update);
   EXPECT_EQ(Hash(t.resources + "/quv.crt"), Entry(update, "policyServer.certHash"));
   // The lengths 7 and 9 are those of "header." and "metadata.", so these are prefix tests without
   // regard to case.
   for (const auto &[k, v] : update.entries) {
      EXPECT_NE(0, strncasecmp(k.c_str(), "header.", 7)) << k;
      EXPECT_NE(0, strncasecmp(k.c_str(), "metadata.", 9)) << k;
   }
   DictFile sig = ReadDict(out + "/Quv Resources-update/quv.sig", obfus);
   ASSERT_TRUE(sig.loaded);
   EXPECT_TRUE(sig.encrypted);
   // eula.txt, the certificate and the script.
   EXPECT_EQ(9u, sig.entries.size()) << Dump(sig);
   DictFile host = ReadDict(out + "/host.vmpl", obfus);
   KeySafeUserRing_Destroy(obfus);
   ASSERT_TRUE(host.loaded);
   EXPECT_TRUE(host.encrypted);
   // The host policies need the hash in both places, in the header and in the policy set.
   EXPECT_EQ(Hash(t.resources + "/quv.crt"), Entry(host, "header.policyServer.certHash"));
   EXPECT_EQ(Hash(t.resources + "/quv.crt"), Entry(host, "policySet.policyServer.certHash"));
   EXPECT_EQ(oracle::ReadFile(t.resources + "/quv.crt"), oracle::ReadFile(out + "/quv.crt"));
   CryptoKey *a = nullptr, *b = nullptr;
   ASSERT_TRUE(Obfuskey_LoadPackageKey(t.config.c_str(), &a));
   // Loading by the path of the packaged host policies shows that a package key lies with the
   // update and not just with the template. The caller owns both keys.
   ASSERT_TRUE(Obfuskey_LoadPackageKey((out + "/host.vmpl").c_str(), &b));
   CryptoKey_Free(a);
   CryptoKey_Free(b);

   // Components that do not exist.
   unlink((t.dir + "/host.vmpl").c_str());
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS,
             Policy_PackageComponent(t.state, 1, t.config.c_str(), Out("u2").c_str(), &message));
   // The message names the full path of the missing source file, so an administrator can see what
   // to supply.
   EXPECT_EQ("Could not package file '" + t.dir + "/host.vmpl', the file does not exist.",
             std::string(message ? message : ""));
   free(message);
   // Cleared because the pointer is reused: if the next call set no message, the free at the end
   // would release the old one twice.
   message = nullptr;
   // 0 and 1 are the components used above; 7 is neither and gets the general message instead of
   // one about a file.
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS,
             Policy_PackageComponent(t.state, 7, t.config.c_str(), Out("u2").c_str(), &message));
   EXPECT_EQ("An internal error was encountered while packaging.",
             std::string(message ? message : ""));
   free(message);
}

// An empty or missing resources directory: a signature file without entries.
TEST_F(PolicyPackage, EmptyResourcesGiveAnEmptySignatureFile)
{
   Template t(db, tmp.Path(), TemplatePolicy("clear", "clear"));
   // The star stands outside the quotes so that the shell expands it, while the space in the
   // directory's name stays quoted. The directory itself remains.
   oracle::Shell("rm -rf " + Q(t.resources) + "/*");
   char *message = nullptr;
   ASSERT_EQ(0, Policy_PackageResources(t.state, t.dir.c_str(), Out().c_str(), &message));
   KeySafeUserRing *obfus = nullptr;
   ASSERT_TRUE(Obfuskey_CreateObfusRing(t.config.c_str(), &obfus));
   DictFile sig = ReadDict(Out("out/Quv Resources-update/quv.sig"), obfus);
   KeySafeUserRing_Destroy(obfus);
   // A loaded dictionary without entries is told apart from a file that was never written, which
   // would also show no entries.
   ASSERT_TRUE(sig.loaded);
   EXPECT_TRUE(sig.entries.empty()) << Dump(sig);
   // The list starts as a non-null dummy so that the check for null proves the call wrote it. A
   // missing directory counts as success with no files; a null path is a failure.
   PolicyFileList *list = reinterpret_cast<PolicyFileList *>(1);
   EXPECT_TRUE(Policy_EnumerateFilesInDirectory(tmp.File("missing").c_str(), &list));
   EXPECT_EQ(nullptr, list);
   EXPECT_FALSE(Policy_EnumerateFilesInDirectory(nullptr, &list));
}

} // namespace

namespace {

// Sizes measured on a template, from which the estimates' formulas are computed.
struct Sizes {
   uint64 clone[3] = {};   // by disk kind, as the snapshot library counts a full clone
   uint64 policy = 0, resources = 0, key = 0, host = 0;
   // Leaves out the host policies, which the formulas add themselves in the one case whose options
   // include them.
   uint64 Files() const { return policy + resources + key; }
};

// Takes the sizes by means other than the estimates under test. AddHostPolicies must have run
// first, as the size of host.vmpl is read here too.
Sizes
Measure(const Template &t)
{
   Sizes z;
   for (int kind = 0; kind < 3; kind++) {
      SnapshotCloneParams params = {};
      // The library's kinds start at 1 and the array at 0. The formulas below use index 0 for
      // flat, 1 for sparse and 2 for compressed sparse clones.
      params.cloneDiskType = (uint32)kind + 1;
      EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_GetSpaceRequiredForClone(
         t.config.c_str(), nullptr, nullptr, 0, &params, &z.clone[kind])));
   }
   z.policy = (uint64)File_GetSize(t.vm->policy.c_str());
   z.key = (uint64)File_GetSize((t.dir + "/quv.dat").c_str());
   z.host = (uint64)File_GetSize((t.dir + "/host.vmpl").c_str());
   std::string out;
   // Links are skipped because packages leave them out, and os.walk does not descend into linked
   // directories by default.
   oracle::Run({"python3", "-c",
                "import os,sys\n"
                "print(sum(os.path.getsize(os.path.join(d,f)) for d,_,fs in os.walk(sys.argv[1])"
                " for f in fs if not os.path.islink(os.path.join(d,f))), end='')",
                t.resources},
               &out);
   // std::stoull throws on empty output, so a failed python run fails the test instead of counting
   // as zero bytes.
   z.resources = std::stoull(out);
   return z;
}

// The package and deployment estimates against their formulas, for the disk kinds of the
// package and the deployment and the protection levels that decide a second copy.
TEST_F(PolicyPackage, EstimatesFollowTheirFormulas)
{
   // A writable array, since the options take a char pointer; it has to outlive the cases that
   // point at it.
   char pw[] = "deploy-pw";
   // A deployment needs no more than the package when nothing is converted, and a second clone
   // with its files when the disk kind changes. Where protection forces a second copy, the
   // resources count once: with a clone of 100, policy 2, resources 10 and key 1 the package is
   // 113 and the deployment 2 * 113 - 10 = 216. An unknown disk type counts as compressed, and a
   // portable deployment does not include the package.
   const struct {
      const char *name;
      const char *pkg, *runtime, *master;
      PolicyPackageOptions options;
      uint64 (*package)(const Sizes &);
      uint64 (*deployment)(const Sizes &, uint64 package);
   } cases[] = {
      {"compressedToDefault", "encrypted", "encrypted", "", FullOptions(true),
       [](const Sizes &z) { return z.clone[2] + z.Files(); },
       [](const Sizes &, uint64 p) { return p; }},
      {"uncompressedPackagesToDefault", "clear", "clear", "uncompressedPackages = \"1\"\n",
       FullOptions(true), [](const Sizes &z) { return z.clone[1] + z.Files(); },
       [](const Sizes &z, uint64 p) { return p + z.clone[2] + z.Files(); }},
      {"sparseToSparseBothEncrypted", "encrypted", "encrypted", "deployedDiskType = \"sparse\"\n",
       FullOptions(false), [](const Sizes &z) { return z.clone[1] + z.Files(); },
       [](const Sizes &z, uint64 p) { return 2 * p - z.resources; }},
      {"compressedOneLevelEncrypted", "clear", "encrypted", "", FullOptions(true),
       [](const Sizes &z) { return z.clone[2] + z.Files(); },
       [](const Sizes &z, uint64 p) { return 2 * p - z.resources; }},
      {"flatWithHostPolicies", "clear", "clear", "deployedDiskType = \"Flat\"\n",
       FullOptions(true, 0, true),
       [](const Sizes &z) { return z.clone[2] + z.policy + z.resources + z.host + z.key; },
       [](const Sizes &z, uint64 p) {
          // The host policies count twice here, once within the package size p and once among the
          // deployed files.
          return p + z.clone[0] + z.policy + z.resources + z.host + z.key;
       }},
      {"unknownDeployedTypeIsCompressed", "clear", "clear", "deployedDiskType = \"tape\"\n",
       FullOptions(true), [](const Sizes &z) { return z.clone[2] + z.Files(); },
       [](const Sizes &, uint64 p) { return p; }},
      {"portable", "encrypted", "encrypted", "", PortableOptions(pw, false),
       [](const Sizes &z) { return z.clone[1] + z.Files(); },
       [](const Sizes &z, uint64) { return z.clone[0] + z.Files(); }},
      {"preview", "clear", "clear", "", PolicyPackageOptions{POLICY_PACKAGE_PREVIEW, {}},
       [](const Sizes &) { return (uint64)0; }, [](const Sizes &, uint64) { return (uint64)0; }},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      mgmtpeer::TempDir dir;
      Template t(db, dir.Path(), TemplatePolicy(c.pkg, c.runtime), c.master);
      t.AddHostPolicies();
      Sizes z = Measure(t);
      // Starting at 1 shows that the calls really store the zeros expected for a preview.
      uint64 package = 1, deployment = 1;
      ASSERT_EQ(0, Policy_EstimateFullPackageSize(t.config.c_str(), &c.options, &package));
      ASSERT_EQ(0, Policy_EstimateDeploymentSize(t.state, t.config.c_str(), &c.options,
                                                 &deployment));
      EXPECT_EQ(c.package(z), package);
      // The formula takes the estimated package size, which the line above has just checked
      // against the measured sizes.
      EXPECT_EQ(c.deployment(z, package), deployment);
   }
}

} // namespace

namespace {

struct ProcessConfig {
   // There is no destructor, so the test that makes one has to free the dictionary.
   Dictionary *dict = Dictionary_Create();
   std::string path;
};

// The state file of a powered-off snapshot: the configuration data and no screen.
bool
WriteCheckpoint(const std::string &config, const char *path)
{
   Dumper *d = Dumper_Create();
   // Groups must be closed in the reverse order of opening. The first failure skips the remaining
   // steps, but the dumper is still freed below.
   bool ok = Dumper_BeginSave(d, 2, path, FALSE, 0, nullptr) && Dumper_BeginGroup(d, "Snapshot");
   ok = ok && Snapshot_IsSuccess(Snapshot_DumpConfigData(config.c_str(), nullptr, nullptr, d));
   ok = ok && Dumper_EndGroup(d) && Dumper_EndSave(d, 1);
   Dumper_Free(d);
   return ok;
}

// A preview: a linked clone of the template at one of its snapshots, finalised policies,
// nothing reserved.
TEST_F(PolicyPackage, PreviewIsALinkedCloneAtTheSnapshot)
{
   Template t(db, tmp.Path(), TemplatePolicy("clear", "clear"));
   // Snapshots are taken inside the VM process: the test stands in for it for this one,
   // with the template's configuration as the process's configuration.
   ProcessConfig pc;
   pc.path = t.config;
   ASSERT_TRUE(Dictionary_Load(pc.dict, t.config.c_str(), DICT_LEVEL_FILE));
   ConfigProcessSource source = {};
   source.name = "test";
   // The callbacks get clientData back as their argument, so pc must live until the previous
   // source is restored. Lambdas without captures are needed to convert to plain function
   // pointers.
   source.dictionary = [](void *d) { return ((ProcessConfig *)d)->dict; };
   source.write = [](void *d) {
      return Dictionary_Write(((ProcessConfig *)d)->dict, ((ProcessConfig *)d)->path.c_str());
   };
   source.clientData = &pc;
   const ConfigProcessSource *previous = Config_SetProcessSource(&source);
   char *statePath = nullptr;
   SnapshotTakeContext *ctx = nullptr;
   uint32 uid = 0;
   // Set only while the snapshot is taken, so that packaging below runs as it would outside the VM
   // process.
   isKYRN = TRUE;
   // The order matters: TakeBegin names the state file, the checkpoint is written there, and
   // TakeEnd then completes the snapshot and gives its ID. The outcome is kept in a flag and
   // asserted only after the globals are restored, because an early return would leave them
   // changed for later tests.
   bool taken = Snapshot_IsSuccess(Snapshot_TakeBegin(t.config.c_str(), nullptr, nullptr, "base",
                                                      nullptr, 0, 0, &statePath, &ctx)) &&
                WriteCheckpoint(t.config, statePath) &&
                Snapshot_IsSuccess(Snapshot_TakeEnd(ctx, TRUE, &uid));
   isKYRN = FALSE;
   Config_SetProcessSource(previous);
   Dictionary_Free(pc.dict);
   free(statePath);
   ASSERT_TRUE(taken);

   PolicyPackageOptions o = {};
   o.type = POLICY_PACKAGE_PREVIEW;
   o.u.preview.snapshot = uid;
   PackageResult r = Package(t.state, t.config, Out(), o);
   ASSERT_EQ(0, r.err) << r.message;
   EXPECT_EQ(0u, r.reserve);
   DictFile cfg = ReadDict(Out("out/tmpl.kyrn"), nullptr);
   std::string disk = Out("out/" + Entry(cfg, "scsi0:0.fileName"));
   // The backing chain is listed because a linked clone refers to its parent's disk, whereas a
   // full clone has no backing file.
   std::string info = oracle::Shell("qemu-img info --backing-chain " + Q(disk) + " 2>&1");
   EXPECT_NE(std::string::npos, info.find("backing file")) << info;
   DictFile pol = ReadDict(Out("out/tmpl.vmpl"), nullptr);
   // The disks are not compressed, yet the deployed format is still sparseCompressed: with empty
   // master data that is the default, and it does not depend on how the preview's disks are
   // stored.
   const std::pair<const char *, const char *> props[] = {
      {"metadata.previewDeployment", "1"}, {"metadata.policiesFinalized", "1"},
      {"pkgSettings.revertToInstall", "1"}, {"metadata.compressed", "0"},
      {"metadata.spaceNeededToDeploy", "0"}, {"pkgSettings.deployedDiskFormat", "sparseCompressed"},
   };
   for (const auto &[k, v] : props) {
      EXPECT_EQ(v, Entry(pol, k)) << k;
   }
}

} // namespace
