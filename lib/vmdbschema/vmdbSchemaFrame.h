/*
 * The schema declaration frame: the VM database schemas of this system are kept as data
 * (description files under lib/vmdbschema/defs/), turned at build time into constant
 * step tables, and declared by one interpreter that runs a table's steps on a
 * declaration state (VmdbSchemaDeclState of vmdbDecl.h). Each declaration function of
 * vmdbSchema.h and vmSchema.h is a thin wrapper that runs its table.
 *
 * A run: VmdbSchema_BeginRun prepares the state at a root path with the root's access
 * value, one or more declaration functions (or VmdbSchema_RunTable) declare below it,
 * and VmdbSchema_EndRun makes the closing depth test and returns the run's result.
 * The state's result is sticky: the first failing step is logged with its description
 * file and line, and every later step of the run is skipped. The tables are static; the
 * state belongs to the caller, the database to whoever allocated it.
 */
#ifndef VMDB_SCHEMA_FRAME_H
#define VMDB_SCHEMA_FRAME_H

#include "vmdbDecl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kinds of step. Steps from NODE to CHDIR run only while the result is not negative. */
typedef enum VmdbSchemaStepOp {
   VMDB_SCHEMA_STEP_NONE = 0,
   VMDB_SCHEMA_STEP_NODE,        /* name, value = type, text = default or NULL */
   VMDB_SCHEMA_STEP_ENUM,        /* name, choices (NULL-terminated), text = default */
   VMDB_SCHEMA_STEP_XREF,        /* name, text = target */
   VMDB_SCHEMA_STEP_DERIVE,      /* name, text = source, value = access of the copy */
   VMDB_SCHEMA_STEP_DESCEND,     /* enter the node named last */
   VMDB_SCHEMA_STEP_ASCEND,      /* leave the current level */
   VMDB_SCHEMA_STEP_CHDIR,       /* text = relative path; the depth stays */
   VMDB_SCHEMA_STEP_CALL,        /* callee, whatever the result */
   VMDB_SCHEMA_STEP_ACCESS,      /* value: access for the rest of the level */
   VMDB_SCHEMA_STEP_BLOCK_BEGIN, /* slot, value: save the level's access, set value */
   VMDB_SCHEMA_STEP_BLOCK_END,   /* slot: restore the saved access */
} VmdbSchemaStepOp;

/* Nesting of access blocks within one function (the generator refuses more). */
#define VMDB_SCHEMA_MAX_BLOCKS 16

typedef struct VmdbSchemaTable VmdbSchemaTable;

typedef struct VmdbSchemaStep {
   uint8 op;                       /* VmdbSchemaStepOp */
   uint8 slot;                     /* access block: index of the saved value */
   int16 value;                    /* node type, or access value */
   uint32 line;                    /* line of the row or directive in the source */
   const char *name;
   const char *text;
   const char *const *choices;
   const VmdbSchemaTable *callee;
} VmdbSchemaStep;

struct VmdbSchemaTable {
   const char *name;               /* the declaration function's name */
   const char *source;             /* description file, as log lines name it */
   const VmdbSchemaStep *steps;
   uint32 numSteps;
   uint32 numBlocks;               /* deepest nesting of access blocks */
};

typedef void (*VmdbSchemaDeclFn)(VmdbSchemaDeclState *state);

/* Prepares a run: result 0, depth 0, the root path and its access value in entry 0. */
void VmdbSchema_BeginRun(VmdbSchemaDeclState *state, VmdbDb *db, const char *rootPath,
                         int32 rootAccess);
/*
 * The closing depth test: a run that ends at a depth other than 0 gets the result -1,
 * logged with the caller's source and line. Returns the run's result.
 */
VmdbError VmdbSchema_EndRun(VmdbSchemaDeclState *state, const char *source, int line);

/* Runs one table on the state; returns at once when the result is already negative. */
void VmdbSchema_RunTable(VmdbSchemaDeclState *state, const VmdbSchemaTable *table);

/* The generated tables of the library, by declaration-function name (NULL if none). */
const VmdbSchemaTable *VmdbSchema_FindTable(const char *name);
/* Every table of the library, ended by NULL. */
const VmdbSchemaTable *const *VmdbSchema_GetTables(void);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_SCHEMA_FRAME_H */
