// Helpers of the schema table tests: running the dump tool and the awk expansion of the
// description files side by side, database fixtures that declare functions at anchors
// of their own, and checks of the nodes read back.
#ifndef SCHEMA_TEST_UTIL_H
#define SCHEMA_TEST_UTIL_H

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "vmdbSchemaFrame.h"

namespace schematest {

struct Output {
   int status = -1;
   std::string text;
};

inline Output
Shell(const std::string &cmd)
{
   Output o;
   FILE *p = popen(cmd.c_str(), "r");
   if (p == nullptr) {
      return o;
   }
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      o.text.append(buf, n);
   }
   int st = pclose(p);
   o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
   return o;
}

inline std::vector<std::string>
Split(const std::string &text, char sep)
{
   std::vector<std::string> out;
   std::string cur;
   std::istringstream in(text);
   while (std::getline(in, cur, sep)) {
      out.push_back(cur);
   }
   return out;
}

inline std::vector<std::string>
Lines(const std::string &text)
{
   return Split(text, '\n');
}

// One dump line per node: path, type, default, access, "derived" or empty.
struct Expansion {
   std::vector<std::string> lines;
   std::string last;   // the dump's closing line
   int status = -1;
};

// The dump tool's nodes for the functions run at the root with the access value given.
inline Expansion
Dump(const std::string &functions, int access)
{
   Output o = Shell(std::string(ZV_SCHEMA_DUMP) + " --access " + std::to_string(access) +
                    " " + functions + " 2>/dev/null");
   Expansion e;
   e.status = o.status;
   e.lines = Split(o.text, '\n');
   if (!e.lines.empty()) {
      e.last = e.lines.back();
      e.lines.pop_back();
   }
   return e;
}

// The same nodes expanded from the description files alone.
inline Expansion
Expand(const std::string &functions, int access)
{
   Output o = Shell("awk -v run='" + functions + "' -v access=" + std::to_string(access) +
                    " -f " ZV_TEST_DIR "/expand.awk " ZV_SOURCE_DIR "/lib/vmdbschema/defs/*.def");
   Expansion e;
   e.status = o.status;
   e.lines = Split(o.text, '\n');
   return e;
}

// Counts of the dump lines by one tab-separated field (1 type word, 3 access).
inline std::map<std::string, int>
CountBy(const std::vector<std::string> &lines, size_t field)
{
   std::map<std::string, int> out;
   for (const std::string &l : lines) {
      std::vector<std::string> f = Split(l, '\t');
      std::string key = field < f.size() ? f[field] : "";
      if (field == 1) {
         key = key.substr(0, key.find(' '));
      }
      out[key]++;
   }
   return out;
}

// Log lines of the code under test, collected while the fixture lives.
inline std::string &
LogText()
{
   static std::string text;
   return text;
}

inline void
CollectLog(const char *fmt, va_list ap)
{
   char buf[1024];
   vsnprintf(buf, sizeof buf, fmt, ap);
   LogText() += buf;
}

inline const char *const kTypeNames[] = {"node", "STR", "INT", "BOOL", "ENUM", "XREF",
                                         "ONEOF", "BASE64"};

// A fresh database, and a context on it made when first asked for.
class DbTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_EQ(Vmdb_AllocDb(&db), 0); }
   void TearDown() override
   {
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      Vmdb_ReleaseDb(db);
   }

   VmdbCtx *Ctx()
   {
      if (ctx == nullptr) {
         EXPECT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
      }
      return ctx;
   }

   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
};

// A node's path, type name, default (nullptr for none), access and number of choices.
struct SpotCount {
   const char *path, *type, *def;
   int32 access;
   int32 choices;
};

inline void
CheckSpotCounts(VmdbDb *db, const SpotCount *cases, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      const SpotCount &c = cases[i];
      VmdbSchemaNode node;
      ASSERT_EQ(VmdbDb_GetSchemaNode(db, c.path, &node), 0) << c.path;
      EXPECT_STREQ(kTypeNames[node.type], c.type) << c.path;
      if (c.def == nullptr) {
         EXPECT_EQ(node.defaultValue, nullptr) << c.path;
      } else {
         EXPECT_STREQ(node.defaultValue, c.def) << c.path;
      }
      EXPECT_EQ(node.accessFlags, c.access) << c.path;
      EXPECT_EQ(node.numChoices, c.choices) << c.path;
      VmdbDb_ClearSchemaNodeCopy(db, &node);
   }
}

// A spot value: a node's path, type, default ("-" for none), access and ENUM choices.
struct Spot {
   const char *path, *type, *def;
   int32 access;
   const char *choices;
};

// A database whose log lines are collected (LogText) while the fixture lives.
class SchemaDb : public DbTest {
protected:
   void SetUp() override
   {
      LogText().clear();
      Log_RegisterCallbacks(CollectLog, CollectLog);
      DbTest::SetUp();
   }
   void TearDown() override
   {
      DbTest::TearDown();
      Log_RegisterCallbacks(NULL, NULL);
   }

   void Node(const char *path, int32 access, int32 type = VMDB_TYPE_NODE)
   {
      VmdbSchemaNode n = {};
      n.accessFlags = access;
      n.type = type;
      ASSERT_GE(VmdbAddSchema(db, path, &n, FALSE), 0) << path;
   }

   // Declares fn at anchor (it and its missing ancestors declared first as plain nodes
   // with the anchor's access); returns the run's result.
   VmdbError DeclareAt(const char *anchor, int32 access, VmdbSchemaDeclFn fn)
   {
      std::string a(anchor);
      for (size_t end = a.find('/', 1); end != std::string::npos; end = a.find('/', end + 1)) {
         std::string p = a.substr(0, end + 1);
         if (!Vmdb_IsSchemaPath(db, p.c_str())) {
            VmdbSchemaNode n = {};
            n.accessFlags = access;
            EXPECT_GE(VmdbAddSchema(db, p.c_str(), &n, FALSE), 0) << p;
         }
      }
      VmdbSchemaDeclState s;
      VmdbSchema_BeginRun(&s, db, anchor, access);
      fn(&s);
      return VmdbSchema_EndRun(&s, "test", __LINE__);
   }

   // Type name, default, access and choices ("a,b,c") of a declared node.
   struct Got {
      bool found = false;
      std::string type, def, choices;
      bool hasDefault = false;
      int32 access = -1;
   };

   Got Get(const std::string &path)
   {
      Got g;
      VmdbSchemaNode n;
      if (VmdbDb_GetSchemaNode(db, path.c_str(), &n) != 0) {
         return g;
      }
      g.found = true;
      g.type = n.type >= 0 && n.type < 8 ? kTypeNames[n.type] : std::to_string(n.type);
      g.hasDefault = n.defaultValue != nullptr;
      g.def = g.hasDefault ? n.defaultValue : "";
      g.access = n.accessFlags;
      for (int32 i = 0; i < n.numChoices; i++) {
         g.choices += (i ? "," : "") + std::string(n.choices[i]);
      }
      VmdbDb_ClearSchemaNodeCopy(db, &n);
      return g;
   }

   // The number of schema nodes strictly below a path.
   int CountBelow(const char *path)
   {
      int count = 0;
      VmdbDb_Enumerate(db, path, TRUE, CountOne, &count);
      return count - (Vmdb_IsSchemaPath(db, path) ? 1 : 0);
   }

   static VmdbError CountOne(void *data, const char *, const char *, const void *)
   {
      (*(int *)data)++;
      return 0;
   }

   // Each spot's node (path prefix + spot + suffix) as Get reads it back.
   void CheckSpots(const Spot *spots, size_t n, const std::string &prefix = "",
                   const std::string &suffix = "")
   {
      for (size_t i = 0; i < n; i++) {
         const Spot &s = spots[i];
         std::string path = prefix + s.path + suffix;
         Got g = Get(path);
         ASSERT_TRUE(g.found) << path;
         EXPECT_EQ(g.type, s.type) << path;
         EXPECT_EQ(g.hasDefault ? g.def : "-", s.def) << path;
         EXPECT_EQ(g.access, s.access) << path;
         EXPECT_EQ(g.choices, s.choices) << path;
      }
   }
};

} // namespace schematest

#endif // SCHEMA_TEST_UTIL_H
