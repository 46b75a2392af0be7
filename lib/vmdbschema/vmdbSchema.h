/*
 * The declaration functions of the common schema source: the recurring patterns of the
 * VM tree (progress jobs, message queues, command entries, request/value pairs), clone
 * and creation requests, and VM and host statistics.
 *
 * Each takes the declaration state of a run (vmdbSchemaFrame.h), declares below the
 * state's declaration path and returns nothing; entered with a negative result it does
 * nothing, and on success it returns with the path and depth it found. Three leave the
 * access value of their caller's level changed: VmdbSchemaDeclMsgEvent (7),
 * VmdbSchemaDeclCmd (1) and VmdbSchemaDeclReqState (7).
 */
#ifndef VMDB_SCHEMA_H
#define VMDB_SCHEMA_H

#include "vmdbSchemaFrame.h"

#ifdef __cplusplus
extern "C" {
#endif

void VmdbSchemaDeclJob(VmdbSchemaDeclState *state);        /* a progress job */
void VmdbSchemaDeclMsgEvent(VmdbSchemaDeclState *state);   /* one message event */
void VmdbSchemaDeclMsg(VmdbSchemaDeclState *state);        /* a message queue */
void VmdbSchemaDeclCmd(VmdbSchemaDeclState *state);        /* a command entry's common part */
/* A request/value pair; the caller declares the anchor's val before. */
void VmdbSchemaDeclReqState(VmdbSchemaDeclState *state);
void VmdbSchemaDeclCloneOp(VmdbSchemaDeclState *state);    /* a clone operation's input */
void VmdbSchemaDeclDiskCreate(VmdbSchemaDeclState *state); /* one disk to create */
void VmdbSchemaDeclVmCreate(VmdbSchemaDeclState *state);   /* a VM-creation request */
void VmdbSchemaDeclVmStats(VmdbSchemaDeclState *state);    /* one VM's statistics */
void VmdbSchemaDeclHostStats(VmdbSchemaDeclState *state);  /* the host's statistics */

#ifdef __cplusplus
}
#endif

#endif /* VMDB_SCHEMA_H */
