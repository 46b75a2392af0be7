/*
 * Inside the management-server client: the member tables that describe each record once
 * for its builder, its reader and its free operation.
 */
#ifndef QUVSC_VALUES_INT_H
#define QUVSC_VALUES_INT_H

#include <stddef.h>
#include <stdio.h>

#include <functional>

#include "quvsclibInt.h"

typedef enum QuvSCMemberKind {
   QUVSC_M_STRING,
   QUVSC_M_INT,
   QUVSC_M_INT64,
} QuvSCMemberKind;

typedef struct QuvSCMember {
   const char *name;
   QuvSCMemberKind kind;
   size_t offset;
} QuvSCMember;

typedef struct QuvSCRecordDesc {
   const QuvSCMember *members;
   size_t count;
} QuvSCRecordDesc;

extern const QuvSCRecordDesc quvscUserDataDesc;
extern const QuvSCRecordDesc quvscHostInfoDesc;
extern const QuvSCRecordDesc quvscGuestInfoDesc;
extern const QuvSCRecordDesc quvscMacPoolDesc;
extern const QuvSCRecordDesc quvscAccessDesc;
extern const QuvSCRecordDesc quvscPackageDesc;
extern const QuvSCRecordDesc quvscQuvDesc;
extern const QuvSCRecordDesc quvscPolicySetDesc;
extern const QuvSCRecordDesc quvscInstanceInfoDesc;

void QuvSCStructSetRecord(xmlrpc_value *strct, const QuvSCRecordDesc *desc, const void *record);
/* The record at an index, cleared first; members read before a failure stay set. */
QuvSCError QuvSCReadRecord(xmlrpc_env *env, xmlrpc_value *array, int index,
                           const QuvSCRecordDesc *desc, void *record, size_t size);
/* Frees the record's strings and sets them to NULL (not the record). */
void QuvSCFreeRecord(const QuvSCRecordDesc *desc, void *record);

#endif /* QUVSC_VALUES_INT_H */
