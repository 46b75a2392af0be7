/*
 * The project schema source: each declaration function runs the table of the same name
 * that defs/ describes.
 */
#include "projSchema.h"

#include "log.h"
#include "vmdbSchemaInt.h"

VMDB_SCHEMA_DECL(ProjSchemaDeclPackageInfo)
VMDB_SCHEMA_DECL(ProjSchemaDeclSignatures)
VMDB_SCHEMA_DECL(ProjSchemaDeclScriptSettings)
VMDB_SCHEMA_DECL(ProjSchemaDeclPackageSettings)
VMDB_SCHEMA_DECL(ProjSchemaDeclPolicyServer)
VMDB_SCHEMA_DECL(ProjSchemaDeclHeader)
VMDB_SCHEMA_DECL(ProjSchemaDeclAuthentication)
VMDB_SCHEMA_DECL(ProjSchemaDeclMasterIdentity)
VMDB_SCHEMA_DECL(ProjSchemaDeclHotfixes)
VMDB_SCHEMA_DECL(ProjSchemaDeclFilterRuleSet)
VMDB_SCHEMA_DECL(ProjSchemaDeclZones)
VMDB_SCHEMA_DECL(ProjSchemaDeclZoneDescription)
VMDB_SCHEMA_DECL(ProjSchemaDeclHostPolicyState)
VMDB_SCHEMA_DECL(ProjSchemaDeclPolicyState)
VMDB_SCHEMA_DECL(ProjSchemaDeclManagedVMPolicy)
VMDB_SCHEMA_DECL(ProjSchemaDeclInstances)
VMDB_SCHEMA_DECL(ProjSchemaDeclManagedVMConfig)
VMDB_SCHEMA_DECL(ProjSchemaDeclConvertInput)

extern "C" int
ProjSchema_DeclareHostPolicies(VmdbDb *db, VmdbError *result)
{
   VmdbSchemaDeclState state;
   VmdbSchema_BeginRun(&state, db, "/", 1);
   VmdbSchema_RunTable(&state, &VmdbSchemaTable_ProjSchemaHostPolicyRun);
   VmdbError err = VmdbSchema_EndRun(&state, "lib/vmdbschema/projSchema", __LINE__);
   if (result != NULL) {
      *result = err;
   }
   if (err < 0) {
      Log("Policy_CreateStateAndLoadHostPolicies: unable to declare NQ schema: %d.\n", err);
      return 1;
   }
   return 0;
}
