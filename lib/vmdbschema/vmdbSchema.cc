/*
 * The common schema source: each declaration function runs the table of the same name
 * that defs/ describes.
 */
#include "vmdbSchema.h"
#include "vmdbSchemaInt.h"

VMDB_SCHEMA_DECL(VmdbSchemaDeclJob)
VMDB_SCHEMA_DECL(VmdbSchemaDeclMsgEvent)
VMDB_SCHEMA_DECL(VmdbSchemaDeclMsg)
VMDB_SCHEMA_DECL(VmdbSchemaDeclCmd)
VMDB_SCHEMA_DECL(VmdbSchemaDeclReqState)
VMDB_SCHEMA_DECL(VmdbSchemaDeclCloneOp)
VMDB_SCHEMA_DECL(VmdbSchemaDeclDiskCreate)
VMDB_SCHEMA_DECL(VmdbSchemaDeclVmCreate)
VMDB_SCHEMA_DECL(VmdbSchemaDeclVmStats)
VMDB_SCHEMA_DECL(VmdbSchemaDeclHostStats)
