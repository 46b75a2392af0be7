/*
 * Partition tables: reads the master boot record, the chain of extended boot records and
 * the BSD disk labels inside BSD slices of a disk into a list of partition records sorted
 * by start sector, keeps a copy of every table read (so partitions can be hidden in that
 * copy), and guesses the BIOS geometry a master boot record was written with.
 *
 * Sectors are 512 bytes and come from a caller-supplied sector reader. The list from
 * Partition_ReadList belongs to the caller and is freed with Partition_FreeList; type and
 * kind names are static strings.
 */
#ifndef PARTITION_H
#define PARTITION_H

#include <stdio.h>

#include "diskGeo.h"
#include "growBuf.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PARTITION_SECTOR_SIZE 512
/* Every table is saved as this many sectors starting at its boot record. */
#define PARTITION_TABLE_SECTORS 63
#define PARTITION_TABLE_BYTES (PARTITION_TABLE_SECTORS * PARTITION_SECTOR_SIZE)
#define PARTITION_ENTRY_OFFSET 446
#define PARTITION_SIGNATURE 0xAA55
#define PARTITION_TYPE_HIDDEN 0x2D

typedef enum PartitionKind {
   PARTITION_BIOS = 0,
   PARTITION_BSD = 1,
} PartitionKind;

typedef struct PartitionRecord {
   int32 number;           /* primaries 1-4, all others from 5 on in reading order */
   Bool container;         /* extended partitions and BSD slices */
   uint8 bootFlag;
   uint32 kind;            /* PartitionKind */
   uint8 typeId;
   uint32 start;           /* absolute sector */
   uint32 size;            /* sectors */
   uint8 tableOrdinal;     /* BIOS data partitions: which saved table holds the entry */
   uint8 entryIndex;       /* and which of its four entries */
   struct PartitionRecord *next;
} PartitionRecord;

typedef struct PartitionList {
   uint32 numTables;
   GrowBuf tables;         /* PARTITION_TABLE_BYTES per table, in reading order */
   PartitionRecord *first;
} PartitionList;

/* (source, first sector, sector count, buffer): TRUE when every sector was read. */
typedef Bool (*PartitionSectorReader)(void *source, SectorType firstSector, uint32 count,
                                      void *buf);

PartitionList *Partition_ReadList(PartitionSectorReader reader, void *source);
void Partition_FreeList(PartitionList *list);
Bool Partition_IsExtended(uint32 kind, uint8 typeId);
const char *Partition_TypeName(uint32 kind, uint8 typeId);
const char *Partition_KindName(uint32 kind);
Bool Partition_Hide(PartitionList *list, const PartitionRecord *rec);
Bool Partition_GetDiskSignature(PartitionSectorReader reader, void *source, uint32 *signature);
void Partition_Dump(FILE *out, Bool skipContainers, const PartitionRecord *first);
/* 0 and the geometry on success, -1 when no consistent geometry fits. */
int Partition_GuessGeometry(const uint8 *mbr, SectorType capacity, DiskGeometry *geo);

#ifdef __cplusplus
}
#endif

#endif /* PARTITION_H */
