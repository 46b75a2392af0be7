/*
 * The declaration functions of the VM-tree schema source: records that the VM tree
 * uses in several places (policy-operation input, USB device, remote display, raw and
 * full configuration values) and the snapshot subtree.
 *
 * Each takes the declaration state of a run (vmdbSchemaFrame.h), declares below the
 * state's declaration path and returns nothing; entered with a negative result it does
 * nothing, and on success it returns with the path and depth it found.
 */
#ifndef VM_SCHEMA_H
#define VM_SCHEMA_H

#include "vmdbSchemaFrame.h"

#ifdef __cplusplus
extern "C" {
#endif

void VmSchemaDeclPolicyOpInput(VmdbSchemaDeclState *state); /* policy operations' input */
void VmSchemaDeclUsbDevice(VmdbSchemaDeclState *state);     /* one USB device */
void VmSchemaDeclVnc(VmdbSchemaDeclState *state);           /* remote-display settings */
void VmSchemaDeclRawCfgState(VmdbSchemaDeclState *state);   /* raw configuration value */
void VmSchemaDeclCfgState(VmdbSchemaDeclState *state);      /* a VM configuration value */
void VmSchemaDeclSnapshot(VmdbSchemaDeclState *state);      /* snapshot commands and state */
void VmSchemaDeclKyrn(VmdbSchemaDeclState *state);          /* the VM process's subtree */
/* The whole VM tree; the remote console runs it from "/" with access 1. */
void VmSchema_Declare(VmdbSchemaDeclState *state);

#ifdef __cplusplus
}
#endif

#endif /* VM_SCHEMA_H */
