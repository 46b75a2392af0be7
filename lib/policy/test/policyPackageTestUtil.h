// Templates of managed VMs as an administrator prepares them for packaging: a
// configuration with a disk made by qemu-img, an nvram file and two NICs, the policy file
// read into a state on the policy schema, "Quv Resources" with nested files and a
// symbolic link, "quv.dat", "quvMaster.dat" and "host.vmpl".
#ifndef POLICY_PACKAGE_TEST_UTIL_H
#define POLICY_PACKAGE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "diskLib.h"
#include "oracle.h"
#include "policyPackage.h"
#include "policyTestUtil.h"

namespace packagetest {

using namespace policytest;

inline std::string
Lower(std::string s)
{
   for (char &c : s) {
      c = (char)tolower((unsigned char)c);
   }
   return s;
}

// A template's policy at the given package and runtime levels and authentication.
inline std::string
TemplatePolicy(const char *pkg, const char *runtime, const char *auth = "none",
               const std::string &extra = "")
{
   return std::string("header.support.version = \"4\"\n"
                      "pkgSettings.pkgCrypto = \"") + pkg + "\"\n" +
          "pkgSettings.runtimeCrypto = \"" + runtime + "\"\n" +
          "policySet.authentication.auth = \"" + auth + "\"\n"
          "policySet.version = \"4\"\n"
          "policySet.signatureChecking = \"none\"\n"
          "metadata.needsRuntimeCryptoSetup = \"1\"\n" + extra;
}

struct Template {
   std::unique_ptr<ManagedVM> vm;
   std::string dir, config, resources, disk;
   PolicyState *state = nullptr;

   // diskSize as qemu-img takes it; 1 MiB of data is written at its start.
   Template(PolicyDb &db, const std::string &root, const std::string &policy,
            const std::string &master = "", const std::string &diskSize = "4M")
   {
      vm = std::make_unique<ManagedVM>(root, "tmpl", policy, true);
      dir = vm->dir;
      config = vm->config;
      resources = dir + "/Quv Resources";
      disk = dir + "/a.vmdk";
      EXPECT_EQ(0, system(("qemu-img create -q -f vmdk " + Q(disk) + " " + diskSize).c_str()));
      EXPECT_EQ(0, system(("qemu-io -f vmdk -c 'write -P 0x5a 0 1M' " + Q(disk) + " >/dev/null")
                             .c_str()));
      EXPECT_TRUE(oracle::WriteFile(config, "config.version = \"8\"\n"
                                            "displayName = \"Sales desk\"\n"
                                            "policy.vm.mvmtid = \"mvmt-7\"\n"
                                            "policy.vm.managedVMTemplate = \"TRUE\"\n"
                                            "guest.commands.anonGuestCommandsRunAsRoot = \"TRUE\"\n"
                                            "scsi0.present = \"TRUE\"\n"
                                            "scsi0:0.present = \"TRUE\"\n"
                                            "scsi0:0.fileName = \"a.vmdk\"\n"
                                            "nvram = \"tmpl.nvram\"\n"
                                            "ethernet0.present = \"TRUE\"\n"
                                            "ethernet0.addressType = \"static\"\n"
                                            "ethernet0.address = \"00:50:56:01:02:03\"\n"
                                            "ethernet1.present = \"TRUE\"\n"
                                            "ethernet1.addressType = \"generated\"\n"
                                            "ethernet1.address = \"00:0c:29:aa:bb:cc\"\n"));
      EXPECT_TRUE(oracle::WriteFile(dir + "/tmpl.nvram", std::string(8192, 'n')));
      EXPECT_TRUE(oracle::WriteFile(dir + "/quvMaster.dat", master));
      mkdir((resources + "/scripts").c_str(), 0700);
      mkdir((resources + "/scripts/linux").c_str(), 0700);
      EXPECT_TRUE(oracle::WriteFile(resources + "/scripts/linux/auth.sh", "#!/bin/sh\necho k\n"));
      EXPECT_TRUE(oracle::WriteFile(resources + "/eula.txt", std::string(3000, 'e')));
      EXPECT_EQ(0, symlink("/etc/hostname", (resources + "/link").c_str()));
      // A state takes its use of a server from the policy it is made on.
      PolicyState *reader = db.State();
      EXPECT_EQ(0, Policy_ReadPolicyFile(reader, vm->policy.c_str(), nullptr, nullptr));
      Policy_DestroyState(reader);
      state = db.State();
   }
   ~Template() { Policy_DestroyState(state); }
   Template(const Template &) = delete;
   Template &operator=(const Template &) = delete;

   // A host policy file beside the template, sealed under the package key.
   void AddHostPolicies()
   {
      EXPECT_TRUE(WriteDict(dir + "/host.vmpl", "policySet.version = \"4\"\n", vm->ring));
   }
};

struct PackageResult {
   PolicyError err = -1;
   std::string message, packageId, protectionKey;
   uint64 reserve = 0;
};

inline PackageResult
Package(PolicyState *state, const std::string &config, const std::string &out,
        const PolicyPackageOptions &options, const char *password = nullptr)
{
   PackageResult r;
   char *key = nullptr, *id = nullptr, *message = nullptr;
   r.err = PolicyPackageFullPackageInternal(state, config.c_str(), out.c_str(), password,
                                            &options, nullptr, nullptr, &key, &id, &r.reserve,
                                            &message);
   r.message = message != nullptr ? message : "";
   r.packageId = id != nullptr ? id : "";
   r.protectionKey = key != nullptr ? key : "";
   free(key);
   free(id);
   free(message);
   return r;
}

inline PolicyPackageOptions
FullOptions(bool compress, uint64 mediaSize = 0, bool hostPolicies = false)
{
   PolicyPackageOptions o = {};
   o.type = POLICY_PACKAGE_FULL;
   o.u.full.compress = compress;
   o.u.full.mediaSize = mediaSize;
   o.u.full.hostPolicies = hostPolicies;
   return o;
}

inline PolicyPackageOptions
PortableOptions(char *password, bool compress)
{
   PolicyPackageOptions o = {};
   o.type = POLICY_PACKAGE_PORTABLE;
   o.u.portable.deploymentPassword = password;
   o.u.portable.compress = compress;
   return o;
}

// The "name = value" text of a dictionary's entries, for messages.
inline std::string
Dump(const DictFile &f)
{
   std::string s;
   for (const auto &[k, v] : f.entries) {
      s += k + " = " + v + "\n";
   }
   return s;
}

inline std::string
Entry(const DictFile &f, const std::string &name)
{
   for (const auto &[k, v] : f.entries) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) {
         return v;
      }
   }
   return "<unset>";
}

} // namespace packagetest

#endif /* POLICY_PACKAGE_TEST_UTIL_H */
