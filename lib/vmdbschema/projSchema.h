/*
 * The declaration functions of the project schema source: the package, policy, zone and
 * host-policy trees of managed VMs and the VM policy state.
 *
 * Each takes the declaration state of a run (vmdbSchemaFrame.h), declares below the
 * state's declaration path and returns nothing; entered with a negative result it does
 * nothing, and on success it returns with the path and depth it found. None of them
 * sets an access value: every node gets the access in force at its anchor.
 *
 * ProjSchema_DeclareHostPolicies is the whole run that the policy engine makes on its
 * private database before it loads the host policy files.
 */
#ifndef PROJ_SCHEMA_H
#define PROJ_SCHEMA_H

#include "vmdbSchemaFrame.h"

#ifdef __cplusplus
extern "C" {
#endif

void ProjSchemaDeclPackageInfo(VmdbSchemaDeclState *state);     /* one package */
void ProjSchemaDeclSignatures(VmdbSchemaDeclState *state);      /* file signatures */
void ProjSchemaDeclScriptSettings(VmdbSchemaDeclState *state);  /* a policy script */
void ProjSchemaDeclPackageSettings(VmdbSchemaDeclState *state); /* package settings */
void ProjSchemaDeclPolicyServer(VmdbSchemaDeclState *state);    /* management server */
void ProjSchemaDeclHeader(VmdbSchemaDeclState *state);          /* a policy header */
void ProjSchemaDeclAuthentication(VmdbSchemaDeclState *state);  /* authentication methods */
void ProjSchemaDeclMasterIdentity(VmdbSchemaDeclState *state);  /* identity and hot fix */
void ProjSchemaDeclHotfixes(VmdbSchemaDeclState *state);        /* the hot-fix list */
void ProjSchemaDeclFilterRuleSet(VmdbSchemaDeclState *state);   /* a filter rule set */
void ProjSchemaDeclZones(VmdbSchemaDeclState *state);           /* default zone, zones */
void ProjSchemaDeclZoneDescription(VmdbSchemaDeclState *state); /* zone descriptions */
void ProjSchemaDeclHostPolicyState(VmdbSchemaDeclState *state); /* a host policy state */
void ProjSchemaDeclPolicyState(VmdbSchemaDeclState *state);     /* a VM policy state */
void ProjSchemaDeclManagedVMPolicy(VmdbSchemaDeclState *state); /* a managed VM's policy */
void ProjSchemaDeclInstances(VmdbSchemaDeclState *state);       /* managed-VM instances */
void ProjSchemaDeclManagedVMConfig(VmdbSchemaDeclState *state); /* template configuration */
void ProjSchemaDeclConvertInput(VmdbSchemaDeclState *state);    /* conversion input */

/*
 * Declares /hostPolicies/ and /hostPoliciesUpdate/, each a complete host policy state
 * with access 1, on a database that holds neither yet, and makes the closing depth test.
 * Returns 0 on success. On a negative result it logs "Policy_CreateStateAndLoadHostPolicies:
 * unable to declare NQ schema: %d.\n" and returns 1; the database then holds what was
 * declared before the failure. *result (when not NULL) receives the run's result.
 */
int ProjSchema_DeclareHostPolicies(VmdbDb *db, VmdbError *result);

#ifdef __cplusplus
}
#endif

#endif /* PROJ_SCHEMA_H */
