/*
 * The VM-tree schema source: each declaration function runs the table of the same name
 * that defs/ describes.
 */
#include "vmSchema.h"
#include "vmdbSchemaInt.h"

VMDB_SCHEMA_DECL(VmSchemaDeclPolicyOpInput)
VMDB_SCHEMA_DECL(VmSchemaDeclUsbDevice)
VMDB_SCHEMA_DECL(VmSchemaDeclVnc)
VMDB_SCHEMA_DECL(VmSchemaDeclRawCfgState)
VMDB_SCHEMA_DECL(VmSchemaDeclCfgState)
VMDB_SCHEMA_DECL(VmSchemaDeclSnapshot)
VMDB_SCHEMA_DECL(VmSchemaDeclKyrn)
VMDB_SCHEMA_DECL(VmSchema_Declare)
