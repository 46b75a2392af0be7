/*
 * Inside the schema module: the generated step tables and the macro that makes a
 * declaration function a thin wrapper over its table.
 */
#ifndef VMDB_SCHEMA_INT_H
#define VMDB_SCHEMA_INT_H

#include "vmdbSchemaFrame.h"
#include "vmdbSchemaTables.h"   /* generated into the build tree */

/* Defines the declaration function `fn`, which runs the table described for it. */
#define VMDB_SCHEMA_DECL(fn)                                                           \
   extern "C" void fn(VmdbSchemaDeclState *state)                                      \
   {                                                                                   \
      VmdbSchema_RunTable(state, &VmdbSchemaTable_##fn);                               \
   }

#endif /* VMDB_SCHEMA_INT_H */
