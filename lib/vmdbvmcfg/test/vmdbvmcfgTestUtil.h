// What the configuration file tests share: the schema their subtrees are declared with, a
// fixture holding a database and a scratch directory, and readers of the files a write
// leaves and of the digests it must match.
#ifndef VMDBVMCFG_TEST_UTIL_H
#define VMDBVMCFG_TEST_UTIL_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vmdbDecl.h"
#include "vmdbInt.h"
#include "vmdbvmcfg.h"

#define VMCFG_TSRC "vmdbvmcfgTestUtil"

/*
 * A machine's configuration at /<root>/: two strings, a number with a default, an array of
 * elements with a default, and a choice of two branches. withNested adds an array whose
 * elements are arrays (grid), a default inside a branch (net/nat/mtu) and a value below the
 * other branch (net/bridged/adapter); without it that branch holds nothing.
 */
inline VmdbError
DeclareCfg(VmdbDb *db, const char *root, bool withNested)
{
   VmdbSchemaDeclState st;
   VmdbSchemaDeclState *s = &st;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, root, VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, VMCFG_TSRC, __LINE__);
   VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "uuid", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "displayName", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "memsize", VMDB_TYPE_INT, "256");
   VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "ethernet", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, VMCFG_TSRC, __LINE__);
   VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "#", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, VMCFG_TSRC, __LINE__);
   VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "present", VMDB_TYPE_BOOL, "0");
   VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "address", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, VMCFG_TSRC, __LINE__);
   VmdbDeclState_Ascend(s, VMCFG_TSRC, __LINE__);
   if (withNested) {
      // A root at one element of grid names elements first.
      VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "grid", VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, VMCFG_TSRC, __LINE__);
      VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "#", VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, VMCFG_TSRC, __LINE__);
      VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "#", VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, VMCFG_TSRC, __LINE__);
      VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "v", VMDB_TYPE_STR, nullptr);
      VmdbDeclState_Ascend(s, VMCFG_TSRC, __LINE__);
      VmdbDeclState_Ascend(s, VMCFG_TSRC, __LINE__);
      VmdbDeclState_Ascend(s, VMCFG_TSRC, __LINE__);
   }
   VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "net", VMDB_TYPE_ONEOF, nullptr);
   VmdbDeclState_Descend(s, VMCFG_TSRC, __LINE__);
   VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "nat", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, VMCFG_TSRC, __LINE__);
   VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "name", VMDB_TYPE_STR, nullptr);
   if (withNested) {
      VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "mtu", VMDB_TYPE_INT, "1500");
   }
   VmdbDeclState_Ascend(s, VMCFG_TSRC, __LINE__);
   VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "bridged", VMDB_TYPE_NODE, nullptr);
   if (withNested) {
      VmdbDeclState_Descend(s, VMCFG_TSRC, __LINE__);
      VmdbDeclState_Node(s, VMCFG_TSRC, __LINE__, "adapter", VMDB_TYPE_STR, nullptr);
      VmdbDeclState_Ascend(s, VMCFG_TSRC, __LINE__);
   }
   VmdbDeclState_Ascend(s, VMCFG_TSRC, __LINE__);
   VmdbDeclState_Ascend(s, VMCFG_TSRC, __LINE__);
   return VmdbDeclState_Finish(s, VMCFG_TSRC, __LINE__);
}

inline std::string
ReadAll(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

inline std::vector<std::string>
Lines(const std::string &text)
{
   std::vector<std::string> out;
   std::stringstream ss(text);
   std::string line;
   while (std::getline(ss, line)) {
      out.push_back(line);
   }
   return out;
}

// What sha1sum prints for a file: the digest a written file must have.
inline std::string
Sha1sumOf(const std::string &path)
{
   std::string cmd = "sha1sum '" + path + "'";
   FILE *p = popen(cmd.c_str(), "r");
   char out[128] = "";
   if (p == nullptr || fgets(out, sizeof out, p) == nullptr) {
      ADD_FAILURE() << "sha1sum " << path;
   }
   if (p != nullptr) {
      pclose(p);
   }
   return std::string(out).substr(0, 40);
}

// A database with the configuration declared at /r/ and /q/, a context on it, and a
// directory of its own (removed afterwards) whose test.kyrn the test may write.
class VmCfgFixture : public testing::Test {
protected:
   VmCfgFixture(const char *dirPrefix, bool withNested)
      : dirPrefix_(dirPrefix), withNested_(withNested)
   {
   }
   void SetUp() override
   {
      std::string name = "/tmp/" + dirPrefix_ + "XXXXXX";
      std::vector<char> tmpl(name.begin(), name.end());
      tmpl.push_back('\0');
      ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
      dir = tmpl.data();
      file = dir + "/test.kyrn";
      ASSERT_EQ(0, Vmdb_AllocDb(&db));
      ASSERT_EQ(0, DeclareCfg(db, "r", withNested_));
      ASSERT_EQ(0, DeclareCfg(db, "q", withNested_));
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }
   // The subtree's digest in the hex sha1sum prints.
   std::string Digest(const char *root)
   {
      uint8 *d = nullptr;
      EXPECT_EQ(0, VmdbVmCfgUtil_ComputeHash(ctx, root, nullptr, &d));
      std::string hex;
      for (int i = 0; d != nullptr && i < 20; i++) {
         char b[3];
         snprintf(b, sizeof b, "%02x", d[i]);
         hex += b;
      }
      free(d);
      return hex;
   }

   std::string dir, file;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;

private:
   std::string dirPrefix_;
   bool withNested_;
};

#endif // VMDBVMCFG_TEST_UTIL_H
