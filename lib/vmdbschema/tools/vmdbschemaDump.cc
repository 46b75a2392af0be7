/*
 * vmdbschema-dump: declares one or more schema declaration functions into a fresh VM
 * database and prints every node the run declared, for tests and for developers who
 * compare a declared tree with its description.
 *
 *   vmdbschema-dump [--at PATH] [--access N] [--pre PATH TYPE DEFAULT]... FUNCTION...
 *
 * --at gives the anchor (default "/"; missing ancestors are declared as plain nodes with
 * the anchor's access), --access the access value in force there (default 1), --pre a
 * node declared before the run, relative to the anchor (TYPE is a type name or
 * ENUM:a,b,c; DEFAULT "-" for none), such as the value of a request/value pair. The
 * functions run in order on one declaration state, then the closing depth test.
 *
 * Output, one line per declared node in path order, fields separated by tabs: the path
 * relative to the anchor; the type as the description files write it (ENUM with its
 * choices, XREF with its stored target); the default in double quotes or empty; the
 * access value; "derived" for a node of a derived copy. Last line:
 * "result R depth D nodes N". Log lines go to stderr. Exit status 0 when the result is
 * not negative, 1 when it is, 2 for a usage error.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "log.h"
#include "vmdbSchemaFrame.h"

namespace {

const char *const kTypeNames[] = {"node", "STR", "INT", "BOOL", "ENUM", "XREF", "ONEOF",
                                  "BASE64"};

void
ToStderr(const char *fmt, va_list ap)
{
   vfprintf(stderr, fmt, ap);
}

int
Usage(const char *why)
{
   fprintf(stderr, "vmdbschema-dump: %s\n"
           "usage: vmdbschema-dump [--at PATH] [--access N] "
           "[--pre PATH TYPE DEFAULT]... FUNCTION...\n", why);
   return 2;
}

struct Pre {
   std::string path, type, def;
};

VmdbError
EnumPath(void *data, const char *, const char *entryPath, const void *)
{
   ((std::vector<std::string> *)data)->push_back(entryPath);
   return 0;
}

std::vector<std::string>
SchemaPaths(VmdbDb *db, const char *root)
{
   std::vector<std::string> out;
   VmdbDb_Enumerate(db, root, TRUE, EnumPath, &out);
   return out;
}

VmdbError
DeclarePre(VmdbDb *db, const std::string &anchor, const Pre &p, int32 access)
{
   char path[VMDB_PATH_SIZE];
   if (VmdbUtil_ResolvePath(anchor.c_str(), p.path.c_str(), path) != 0) {
      return VMDB_E_BAD_PATH;
   }
   VmdbSchemaNode node = {};
   node.accessFlags = access;
   node.defaultValue = p.def == "-" ? NULL : (char *)p.def.c_str();
   std::vector<std::string> choices;
   std::vector<char *> ptrs;
   if (p.type.rfind("ENUM:", 0) == 0) {
      std::string rest = p.type.substr(5);
      size_t pos;
      while ((pos = rest.find(',')) != std::string::npos) {
         choices.push_back(rest.substr(0, pos));
         rest.erase(0, pos + 1);
      }
      choices.push_back(rest);
      for (auto &c : choices) {
         ptrs.push_back((char *)c.c_str());
      }
      node.type = VMDB_TYPE_ENUM;
      node.choices = ptrs.data();
      node.numChoices = (int32)ptrs.size();
   } else {
      node.type = -1;
      for (int i = 0; i < (int)ARRAYSIZE(kTypeNames); i++) {
         if (p.type == kTypeNames[i] && i != VMDB_TYPE_ENUM && i != VMDB_TYPE_XREF) {
            node.type = i;
         }
      }
      if (node.type < 0) {
         return VMDB_E_INVALID_TYPE;
      }
   }
   return VmdbAddSchema(db, path, &node, FALSE);
}

/* Declares every missing ancestor of the anchor, and the anchor, as a plain node. */
VmdbError
DeclareAnchor(VmdbDb *db, const char *anchor, int32 access)
{
   std::string cur = "/";
   const char *p = anchor + 1;
   while (*p != '\0') {
      const char *slash = strchr(p, '/');
      cur.append(p, slash + 1 - p);
      if (!Vmdb_IsSchemaPath(db, cur.c_str())) {
         VmdbSchemaNode node = {};
         node.accessFlags = access;
         VmdbError err = VmdbAddSchema(db, cur.c_str(), &node, FALSE);
         if (err < 0) {
            return err;
         }
      }
      p = slash + 1;
   }
   return 0;
}

void
PrintNode(VmdbDb *db, const char *anchor, const std::string &path)
{
   VmdbSchemaNode n;
   if (VmdbDb_GetSchemaNode(db, path.c_str(), &n) != 0) {
      return;
   }
   std::string rel = path.substr(strlen(anchor));
   if (!rel.empty() && rel.back() == '/') {
      rel.pop_back();
   }
   std::string type = n.type >= 0 && n.type < (int32)ARRAYSIZE(kTypeNames)
                         ? kTypeNames[n.type] : std::to_string(n.type);
   if (n.type == VMDB_TYPE_ENUM) {
      for (int32 i = 0; i < n.numChoices; i++) {
         type += (i == 0 ? " \"" : ", \"") + std::string(n.choices[i]) + "\"";
      }
   } else if (n.type == VMDB_TYPE_XREF) {
      type += " to \"" + std::string(n.xrefTarget != NULL ? n.xrefTarget : "") + "\"";
   }
   std::string def = n.defaultValue != NULL ? "\"" + std::string(n.defaultValue) + "\""
                                            : "";
   printf("%s\t%s\t%s\t%d\t%s\n", rel.c_str(), type.c_str(), def.c_str(),
          (int)n.accessFlags, n.derivSrc != NULL ? "derived" : "");
   VmdbDb_ClearSchemaNodeCopy(db, &n);
}

} // namespace

int
main(int argc, char **argv)
{
   std::string at = "/";
   int32 access = 1;
   std::vector<Pre> pres;
   std::vector<const VmdbSchemaTable *> tables;
   for (int i = 1; i < argc; i++) {
      std::string a = argv[i];
      if (a == "--at" && i + 1 < argc) {
         at = argv[++i];
      } else if (a == "--access" && i + 1 < argc) {
         access = atoi(argv[++i]);
      } else if (a == "--pre" && i + 3 < argc) {
         pres.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
         i += 3;
      } else if (a.rfind("--", 0) == 0) {
         return Usage(("unknown or incomplete option " + a).c_str());
      } else {
         const VmdbSchemaTable *t = VmdbSchema_FindTable(argv[i]);
         if (t == NULL) {
            return Usage(("no declaration function " + a).c_str());
         }
         tables.push_back(t);
      }
   }
   if (tables.empty()) {
      return Usage("no declaration function given");
   }
   if (at.empty() || at[0] != '/') {
      return Usage("the anchor is an absolute path");
   }
   if (at.back() != '/') {
      at += '/';
   }
   Log_RegisterCallbacks(ToStderr, ToStderr);

   VmdbDb *db = NULL;
   if (Vmdb_AllocDb(&db) != 0) {
      fprintf(stderr, "vmdbschema-dump: cannot allocate a database\n");
      return 1;
   }
   VmdbError err = DeclareAnchor(db, at.c_str(), access);
   for (size_t i = 0; err >= 0 && i < pres.size(); i++) {
      err = DeclarePre(db, at, pres[i], access);
   }
   if (err < 0) {
      fprintf(stderr, "vmdbschema-dump: cannot prepare the anchor: %d %s\n", err,
              Vmdb_GetErrorText(err));
      Vmdb_ReleaseDb(db);
      return 2;
   }
   std::vector<std::string> before = SchemaPaths(db, at.c_str());
   std::set<std::string> old(before.begin(), before.end());

   VmdbSchemaDeclState state;
   VmdbSchema_BeginRun(&state, db, at.c_str(), access);
   for (const VmdbSchemaTable *t : tables) {
      VmdbSchema_RunTable(&state, t);
   }
   VmdbError result = VmdbSchema_EndRun(&state, "vmdbschema-dump", __LINE__);

   int nodes = 0;
   for (const std::string &p : SchemaPaths(db, at.c_str())) {
      if (old.count(p) == 0) {
         PrintNode(db, at.c_str(), p);
         nodes++;
      }
   }
   printf("result %d depth %d nodes %d\n", result, state.depth, nodes);
   Vmdb_ReleaseDb(db);
   Log_RegisterCallbacks(NULL, NULL);
   return result < 0 ? 1 : 0;
}
