/*
 * The schema every database declares for itself: /db (connection records and command
 * information) and /rmtDb (what is known of remote databases).
 */
#include "vmdbDecl.h"

// Declares a fixed schema tree by moving a cursor, kept in a VmdbSchemaDeclState, over it: NODE,
// XREF and DERIVE add a node at the current level, DOWN goes below the node just added and UP
// returns. The macros expect a local variable named s and pass the source name and line with each
// call. The two static helpers add a subtree at the caller's level and come back to it, so their
// DOWN and UP calls must balance.
#define SRC "lib/vmdb/vmdbDbDeclSchema"
#define NODE(name, type, def) VmdbDeclState_Node(s, SRC, __LINE__, name, type, def)
#define XREF(name, target) VmdbDeclState_Xref(s, SRC, __LINE__, name, target)
#define DERIVE(name, src, access) VmdbDeclState_Derive(s, SRC, __LINE__, name, src, access)
#define DOWN() VmdbDeclState_Descend(s, SRC, __LINE__)
#define UP() VmdbDeclState_Ascend(s, SRC, __LINE__)

// The subscriber flag adds remote and doUnset to each path entry; the built-in schema passes true
// below sub and false below pub.
static void
DeclMountState(VmdbSchemaDeclState *s, bool subscriber)
{
   NODE("mountState", VMDB_TYPE_NODE, NULL);
   DOWN();
      NODE("val", VMDB_TYPE_NODE, NULL);
      DOWN();
         NODE("path", VMDB_TYPE_NODE, NULL);
         DOWN();
            NODE("#", VMDB_TYPE_NODE, NULL);
            DOWN();
               NODE("present", VMDB_TYPE_BOOL, "1");
               NODE("local", VMDB_TYPE_STR, NULL);
               if (subscriber) {
                  NODE("remote", VMDB_TYPE_STR, NULL);
                  NODE("doUnset", VMDB_TYPE_BOOL, "1");
               }
            UP();
         UP();
      UP();
      NODE("req", VMDB_TYPE_NODE, NULL);
      DOWN();
         NODE("#", VMDB_TYPE_NODE, NULL);
         DOWN();
            // The relative source counts from the derived node itself: from mountState/req/#/val
            // three steps up lead to req/#, req and mountState, so it names mountState/val. Moving
            // this node to another depth means changing the number of steps.
            DERIVE("val", "../../../val", VMDB_ACCESS_READ);
            NODE("status", VMDB_TYPE_ONEOF, NULL);
            DOWN();
               NODE("done", VMDB_TYPE_NODE, NULL);
               NODE("error", VMDB_TYPE_INT, "0");
            UP();
         UP();
      UP();
      // Counted from mountState/new: one step up is mountState, so the target is mountState/req/#.
      XREF("new", "../req/#");
   UP();
}

/* /db/info/ and /rmtDb/#/info/: the command queue and whether it is enabled. */
static void
DeclInfo(VmdbSchemaDeclState *s)
{
   NODE("info", VMDB_TYPE_NODE, NULL);
   DOWN();
      NODE("cmdEnabled", VMDB_TYPE_BOOL, "0");
      NODE("cmd", VMDB_TYPE_NODE, NULL);
      DOWN();
         // The access set here holds for the nodes declared after it, so it covers the command
         // entry and its op subtree until the call before user narrows it to reading. That second
         // call also restores what Init chose, on which the nodes declared after DeclInfo returns
         // rely.
         VmdbDeclState_SetAccess(s, VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
         NODE("##", VMDB_TYPE_NODE, NULL);
         DOWN();
            NODE("op", VMDB_TYPE_ONEOF, NULL);
            DOWN();
               NODE("query", VMDB_TYPE_NODE, NULL);
               DOWN();
                  NODE("in", VMDB_TYPE_NODE, NULL);
                  DOWN();
                     NODE("searchPath", VMDB_TYPE_STR, NULL);
                     NODE("filter", VMDB_TYPE_STR, NULL);
                     NODE("tuplePath", VMDB_TYPE_NODE, NULL);
                     DOWN();
                        NODE("#", VMDB_TYPE_STR, NULL);
                     UP();
                  UP();
                  NODE("out", VMDB_TYPE_NODE, NULL);
                  DOWN();
                     NODE("match", VMDB_TYPE_NODE, NULL);
                     DOWN();
                        NODE("#", VMDB_TYPE_NODE, NULL);
                        DOWN();
                           NODE("path", VMDB_TYPE_STR, NULL);
                           NODE("tupleValue", VMDB_TYPE_NODE, NULL);
                           DOWN();
                              NODE("#", VMDB_TYPE_STR, NULL);
                           UP();
                        UP();
                     UP();
                  UP();
               UP();
            UP();
            VmdbDeclState_SetAccess(s, VMDB_ACCESS_READ);
            NODE("user", VMDB_TYPE_STR, NULL);
            NODE("status", VMDB_TYPE_ONEOF, NULL);
            DOWN();
               NODE("done", VMDB_TYPE_NODE, NULL);
               NODE("inProgress", VMDB_TYPE_NODE, NULL);
               DOWN();
                  // The default of -1 keeps a command with no reported percentage apart from one
                  // that stands at 0.
                  NODE("percentDone", VMDB_TYPE_INT, "-1");
               UP();
               NODE("error", VMDB_TYPE_NODE, NULL);
               DOWN();
                  NODE("errCode", VMDB_TYPE_INT, "-1");
                  NODE("errMsg", VMDB_TYPE_STR, NULL);
               UP();
            UP();
         UP();
      UP();
   UP();
}

// Works from the root with read access. The result of Finish is the one handed back, so it has to
// follow the last declaration.
extern "C" VmdbError
VmdbDbDeclareBuiltinSchema(VmdbDb *db)
{
   VmdbSchemaDeclState state;
   VmdbSchemaDeclState *s = &state;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ);

   NODE("db", VMDB_TYPE_NODE, NULL);
   DOWN();
      NODE("connection", VMDB_TYPE_NODE, NULL);
      DOWN();
         NODE("#", VMDB_TYPE_NODE, NULL);
         DOWN();
            NODE("lastError", VMDB_TYPE_INT, "0");
            NODE("tag", VMDB_TYPE_STR, NULL);
            NODE("user", VMDB_TYPE_STR, NULL);
            // The target lies in the rmtDb tree, which is declared further down, after this
            // reference.
            XREF("rmtDb", "/rmtDb/#/");
            NODE("type", VMDB_TYPE_ONEOF, NULL);
            DOWN();
               NODE("sub", VMDB_TYPE_NODE, NULL);
               DOWN();
                  DeclMountState(s, true);
               UP();
               NODE("pub", VMDB_TYPE_NODE, NULL);
               DOWN();
                  DeclMountState(s, false);
               UP();
            UP();
         UP();
      UP();
      DeclInfo(s);
   UP();
   NODE("rmtDb", VMDB_TYPE_NODE, NULL);
   DOWN();
      NODE("#", VMDB_TYPE_NODE, NULL);
      DOWN();
         DeclInfo(s);
      UP();
   UP();
   return VmdbDeclState_Finish(s, SRC, __LINE__);
}
