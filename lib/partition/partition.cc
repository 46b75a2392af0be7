/*
 * Partition-table reading: master boot record, extended boot record chains and BSD
 * labels, plus the geometry guess from a master boot record's CHS addresses.
 */
#define ZV_SOURCE_FILE "lib/partition/partition"

#include <stdlib.h>
#include <string.h>

#include <set>
#include <vector>

#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

#include "partition.h"

namespace {

/*
 * Extended boot records form a linked chain on disk; a corrupt or hostile table can link
 * back to itself or run on for ever. Both the visited set and the depth cap keep the walk
 * finite (far more logical partitions than any real disk carries).
 */
constexpr unsigned MAX_TABLE_DEPTH = 256;

// The label must carry this value twice, at byte 0 and at BSD_MAGIC2_OFFSET. The offsets below
// count bytes from the start of the label sector.
constexpr uint32 BSD_MAGIC = 0x82564557u;
constexpr size_t BSD_MAGIC2_OFFSET = 132;
constexpr size_t BSD_NPART_OFFSET = 138;
constexpr size_t BSD_PART_OFFSET = 148;
constexpr size_t BSD_PART_SIZE = 16;
/* The label lives in one sector: no more slots than fit behind the header. */
constexpr unsigned BSD_MAX_PARTS = (PARTITION_SECTOR_SIZE - BSD_PART_OFFSET) / BSD_PART_SIZE;

struct TypeName {
   uint8 id;
   const char *name;
};

// Searched linearly by Partition_TypeName, so order does not matter (0xF4 stands before 0xF2) and
// ids may be missing. The 0x2D entry equals PARTITION_TYPE_HIDDEN, the type Partition_Hide writes,
// so the two must stay in step.
const TypeName biosTypes[] = {
   {0x00, "Empty"}, {0x01, "FAT12"}, {0x02, "XENIX root"}, {0x03, "XENIX usr"},
   {0x04, "FAT16 <32M"}, {0x05, "Extended"}, {0x06, "FAT16"}, {0x07, "HPFS/NTFS"},
   {0x08, "AIX"}, {0x09, "AIX bootable"}, {0x0A, "OS/2 Boot Manager"},
   {0x0B, "Win95 FAT32"}, {0x0C, "Win95 FAT32 (LBA)"}, {0x0E, "Win95 FAT16 (LBA)"},
   {0x0F, "Win95 Ext'd (LBA)"}, {0x10, "OPUS"}, {0x11, "Hidden FAT12"},
   {0x12, "Compaq diagnostics"}, {0x14, "Hidden FAT16 <32M"}, {0x16, "Hidden FAT16"},
   {0x17, "Hidden HPFS/NTFS"}, {0x18, "AST Windows swapfile"}, {0x24, "NEC DOS"},
   {0x2D, "Zorvik Hidden"}, {0x3C, "PartitionMagic recovery"}, {0x40, "Venix 80286"},
   {0x41, "PPC PReP Boot"}, {0x42, "SFS"}, {0x4D, "QNX4.x"}, {0x4E, "QNX4.x 2nd part"},
   {0x4F, "QNX4.x 3rd part"}, {0x50, "OnTrack DM"}, {0x51, "OnTrack DM6 Aux1"},
   {0x52, "CP/M"}, {0x53, "OnTrack DM6 Aux3"}, {0x54, "OnTrackDM6"}, {0x55, "EZ-Drive"},
   {0x56, "Golden Bow"}, {0x5C, "Priam Edisk"}, {0x61, "SpeedStor"},
   {0x63, "GNU HURD or SysV"}, {0x64, "Novell Netware 286"}, {0x65, "Novell Netware 386"},
   {0x70, "DiskSecure Multi-Boot"}, {0x75, "PC/IX"}, {0x80, "Old Minix"},
   {0x81, "Minix / old Linux"}, {0x82, "Linux swap"}, {0x83, "Linux"},
   {0x84, "OS/2 hidden C: drive"}, {0x85, "Linux extended"}, {0x86, "NTFS volume set"},
   {0x87, "NTFS volume set"}, {0x93, "Amoeba"}, {0x94, "Amoeba BBT"},
   {0xA0, "IBM Thinkpad hibernation"}, {0xA5, "BSD/386"}, {0xA6, "OpenBSD"},
   {0xA7, "NeXTSTEP"}, {0xAF, "HFS+"}, {0xB7, "BSDI fs"}, {0xB8, "BSDI swap"},
   {0xC1, "DRDOS/sec (FAT-12)"}, {0xC4, "DRDOS/sec (FAT-16 < 32M)"},
   {0xC6, "DRDOS/sec (FAT-16)"}, {0xC7, "Syrinx"}, {0xDB, "CP/M / CTOS / ..."},
   {0xE1, "DOS access"}, {0xE3, "DOS R/O"}, {0xE4, "SpeedStor"}, {0xEB, "BeOS fs"},
   {0xF1, "SpeedStor"}, {0xF4, "SpeedStor"}, {0xF2, "DOS secondary"}, {0xFE, "LANstep"},
   {0xFF, "BBT"},
};

const TypeName bsdTypes[] = {
   {0, "Empty"}, {1, "Swap"}, {2, "Version 6"}, {3, "Version 7"}, {4, "System V"},
   {5, "4.1BSD"}, {6, "Version 8"}, {7, "4.2BSD"}, {8, "MSDOS"}, {9, "4.4LFS"},
   {10, "Unknown"}, {11, "HPFS"}, {12, "ISO9660"}, {13, "Boot"}, {14, "Vinum"},
   {17, "Linux"},
};

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. The bytes 55 AA give 0xAA55, which is PARTITION_SIGNATURE.
inline uint16
Le16(const uint8 *p)
{
   return (uint16)(p[0] | (p[1] << 8));
}

inline uint32
Le32(const uint8 *p)
{
   // Each byte is widened before its shift; without the cast, a top byte of 0x80 or more shifted
   // by 24 would not fit a signed int.
   return (uint32)p[0] | ((uint32)p[1] << 8) | ((uint32)p[2] << 16) | ((uint32)p[3] << 24);
}

// Types whose slice is expected to hold a BSD label. ReadTable accepts them in the master boot
// record only.
bool
IsBsdSlice(uint8 type)
{
   return type == 0xA5 || type == 0xA6 || type == 0xA9 || type == 0xB7;
}

// Keeps the list sorted by start and, for equal starts, by descending size, so a container comes
// before a smaller partition that begins at the same sector. A slice at 63 of 10000 sectors
// precedes its label partition at 63 of 4000. Full ties keep insertion order.
void
Insert(PartitionList *list, PartitionRecord *rec)
{
   // p points at the link to be changed, not at a record, so inserting at the head of the list
   // needs no special case.
   PartitionRecord **p = &list->first;
   while (*p != NULL && ((*p)->start < rec->start ||
                         ((*p)->start == rec->start && (*p)->size >= rec->size))) {
      p = &(*p)->next;
   }
   rec->next = *p;
   *p = rec;
}

// Allocates a record and links it in at once, so the list owns it even if the read fails later;
// Partition_FreeList then releases it. The zeroed allocation leaves tableOrdinal and entryIndex at
// 0, and ReadTable sets them for BIOS data partitions only.
PartitionRecord *
NewRecord(PartitionList *list, int32 number, Bool container, uint32 kind, uint8 type,
          uint32 start, uint32 size, uint8 bootFlag)
{
   PartitionRecord *r = (PartitionRecord *)Util_SafeCalloc(1, sizeof *r);
   r->number = number;
   r->container = container;
   r->kind = kind;
   r->typeId = type;
   r->start = start;
   r->size = size;
   r->bootFlag = bootFlag;
   Insert(list, r);
   return r;
}

// State shared by the whole walk and passed by reference. counter hands out numbers from 5 upwards
// to logical partitions, chain links and BSD label partitions alike, and visited holds the
// absolute sector of each table entered.
struct Reader {
   PartitionSectorReader read;
   void *source;
   PartitionList *list;
   int32 counter;
   std::set<uint64> visited;
};

// Adds one record for each used slot of the label found one sector after the slice start. A false
// result makes ReadTable fail, and with it the whole list, not just this slice.
bool
ReadBsdLabel(Reader &rd, uint32 sliceStart)
{
   uint8 sector[PARTITION_SECTOR_SIZE];
   if (!rd.read(rd.source, (SectorType)sliceStart + 1, 1, sector)) {
      return false;
   }
   if (Le32(sector) != BSD_MAGIC || Le32(sector + BSD_MAGIC2_OFFSET) != BSD_MAGIC) {
      Warning("Partition:Invalid slice magic number.\n");
      return false;
   }
   unsigned n = Le16(sector + BSD_NPART_OFFSET);
   // A larger count in the label is cut to (512 - 148) / 16 = 22 slots. The last one ends at byte
   // 148 + 22 * 16 = 500, so the loop stays inside sector.
   n = n > BSD_MAX_PARTS ? BSD_MAX_PARTS : n;
   for (unsigned i = 0; i < n; i++) {
      const uint8 *p = sector + BSD_PART_OFFSET + i * BSD_PART_SIZE;
      uint8 fsType = p[12];
      if (fsType != 0) {
         // In a slot the size comes first, at byte 0, and the start at byte 4. The start is stored
         // as it stands, without adding sliceStart, so label offsets are taken as absolute
         // sectors.
         NewRecord(rd.list, rd.counter++, FALSE, PARTITION_BSD, fsType, Le32(p + 4), Le32(p),
                   0);
      }
   }
   return true;
}

// Reads the table at sector base + rel, saves a copy and turns its four entries into records,
// recursing into at most one extended entry. base is 0 for the master boot record and the start of
// the outermost extended partition for all others; rel is the link offset within that partition.
// Any false result travels up through each level and fails the whole read.
bool
ReadTable(Reader &rd, uint32 base, uint32 rel, unsigned ordinal)
{
   uint64 where = (uint64)base + rel;
   if (ordinal >= MAX_TABLE_DEPTH || !rd.visited.insert(where).second) {
      /* Callers check before recursing; this is the last line of defence. */
      return false;
   }
   // Each level holds its own buffer of 63 * 512 = 32256 bytes until the levels below return, so a
   // chain of 256 tables keeps about 8 MB on the heap.
   std::vector<uint8> table(PARTITION_TABLE_BYTES);
   if (!rd.read(rd.source, where, PARTITION_TABLE_SECTORS, table.data())) {
      return false;
   }
   if (Le16(&table[510]) != PARTITION_SIGNATURE) {
      Log("Partition:Invalid sector magic number.\n");
      return false;
   }
   // The copy is appended before any recursion, and a table follows only one link, so the table at
   // depth ordinal is also number ordinal in list->tables. Partition_Hide relies on that equality.
   if (!GrowBuf_Append(&rd.list->tables, table.data(), table.size())) {
      return false;
   }
   rd.list->numTables++;

   // Base 0 identifies the master boot record alone: an extended entry starting at sector 0 would
   // lead back to sector 0, which is already in visited and is refused below.
   bool isMBR = base == 0;
   bool followedExtended = false;
   bool haveData = false;
   for (unsigned i = 0; i < 4; i++) {
      const uint8 *e = &table[PARTITION_ENTRY_OFFSET + i * 16];
      uint8 type = e[4];
      uint32 start = Le32(e + 8);
      uint32 size = Le32(e + 12);
      if (type == 0) {
         continue;
      }
      if (Partition_IsExtended(PARTITION_BIOS, type)) {
         // Set even when the first link is then refused for looping, so a second extended entry is
         // ignored in that case too.
         if (followedExtended) {
            Warning("Partition:Partition table has a bad format.  "
                    "Ignoring additional extended partition.\n");
            continue;
         }
         followedExtended = true;
         // Links inside the chain count from the outermost extended partition, not from the table
         // holding them. With an extended partition at 1000, a link of 5000 in the table at 1000
         // leads to 1000 + 5000 = 6000, and the next link is again added to 1000.
         uint32 nextBase = isMBR ? start : base;
         uint32 nextRel = isMBR ? 0 : start;
         uint64 next = (uint64)nextBase + nextRel;
         // Tested before the record is made, so a refused link leaves no record. It is skipped
         // with a warning and the partitions found so far are kept, unlike the format errors that
         // return false.
         if (ordinal + 1 >= MAX_TABLE_DEPTH || rd.visited.count(next) != 0) {
            Warning("Partition:Extended partition chain loops or is too long.  "
                    "Ignoring extended partition.\n");
            continue;
         }
         // Primaries take their slot number, so an empty slot leaves a gap. A chain link draws its
         // number before the recursion: data partition 5, link 6, then the next table's data
         // partition 7.
         int32 number = isMBR ? (int32)i + 1 : rd.counter++;
         NewRecord(rd.list, number, TRUE, PARTITION_BIOS, type,
                   isMBR ? start : base + start, size, e[0]);
         if (!ReadTable(rd, nextBase, nextRel, ordinal + 1)) {
            return false;
         }
      } else if (IsBsdSlice(type)) {
         if (!isMBR) {
            Warning("Partition: Invalid entry (BSD slice in non-MBR desc. sector)\n");
            return false;
         }
         NewRecord(rd.list, (int32)i + 1, TRUE, PARTITION_BIOS, type, start, size, e[0]);
         if (!ReadBsdLabel(rd, start)) {
            return false;
         }
      } else {
         int32 number;
         uint32 abs;
         if (isMBR) {
            number = (int32)i + 1;
            abs = start;
         } else {
            // A chained table may describe one data partition besides its link; a second one
            // rejects the whole disk.
            if (haveData) {
               Warning("Partition: Bad table format(multiple entries in non-MBR desc. "
                       "sector)\n");
               return false;
            }
            number = rd.counter++;
            // Data entries, unlike links, count from the table that holds them. With base 1000,
            // rel 5000 and an entry start of 63 the partition begins at 6063.
            abs = base + rel + start;
         }
         haveData = true;
         PartitionRecord *r = NewRecord(rd.list, number, FALSE, PARTITION_BIOS, type, abs,
                                        size, e[0]);
         // Fits in a byte because MAX_TABLE_DEPTH keeps ordinal at 255 or below; raising that cap
         // requires a wider field.
         r->tableOrdinal = (uint8)ordinal;
         r->entryIndex = (uint8)i;
      }
   }
   return true;
}

struct Address {
   uint32 head;
   uint32 sector;
   uint32 cylinder;
   uint64 lba;
   bool isStart;
};

// Tells whether a stored CHS address can belong to its sector number on a disk with H heads and S
// sectors per track. Sectors count from 1, heads and cylinders from 0: with 255/63, sector 63 is
// cylinder 0, head 1, sector 1.
bool
Consistent(const Address &a, uint32 H, uint32 S)
{
   if (H > 255 || H == 0 || S == 0) {
      return false;
   }
   uint32 s = (uint32)(a.lba % S) + 1;
   uint64 h = (a.lba / S) % H;
   uint64 c = a.lba / S / H;
   // Head and sector must match exactly. The cylinder may also have wrapped at 1024, since only 10
   // bits are stored, or lie one or two below the computed one.
   if (h == a.head && s == a.sector &&
       (c == a.cylinder || c % 1024 == a.cylinder ||
        (c > a.cylinder && c <= (uint64)a.cylinder + 2))) {
      return true;
   }
   // Past the 10-bit limit the address may be pinned to the last head and sector of cylinder 1022
   // or 1023. With 255/63, sector 16065 * 2000 - 1 lies in cylinder 1999 yet may be stored as
   // 1023/254/63.
   if (a.head == H - 1 && a.sector == S &&
       ((c >= 1024 && (a.cylinder == 1022 || a.cylinder == 1023)) ||
        (c == 1023 && a.cylinder == 1022))) {
      return true;
   }
   // The same allowance for start addresses, pinned to the first head and sector of the cylinder
   // instead.
   if (a.isStart && a.head == 0 && a.sector == 1 &&
       ((c >= 1023 && (a.cylinder == 1022 || a.cylinder == 1023)) ||
        (c == 1022 && a.cylinder == 1022))) {
      return true;
   }
   return false;
}

// True for an empty vector as well, so Partition_GuessGeometry rules that case out before calling.
bool
AllConsistent(const std::vector<Address> &all, uint32 H, uint32 S)
{
   for (const Address &a : all) {
      if (!Consistent(a, H, S)) {
         return false;
      }
   }
   return true;
}

// Unpacks the three CHS bytes: head, then the sector in the low six bits with cylinder bits 8 and
// 9 above it, then the low cylinder byte. FE FF FF gives head 254, sector 63, cylinder 768 + 255 =
// 1023.
Address
ChsOf(const uint8 *chs, uint64 lba, bool isStart)
{
   Address a;
   a.head = chs[0];
   a.sector = chs[1] & 0x3F;
   a.cylinder = chs[2] | ((uint32)(chs[1] & 0xC0) << 2);
   a.lba = lba;
   a.isStart = isStart;
   return a;
}

} // namespace

extern "C" {

// Returns a complete list or NULL, never a partial one. source is handed to the reader unchanged.
PartitionList *
Partition_ReadList(PartitionSectorReader reader, void *source)
{
   PartitionList *list = (PartitionList *)Util_SafeCalloc(1, sizeof *list);
   GrowBuf_Init(&list->tables);
   // The counter starts at 5 because 1 to 4 belong to the slots of the master boot record.
   Reader rd{reader, source, list, 5, {}};
   if (!ReadTable(rd, 0, 0, 0)) {
      Partition_FreeList(list);
      return NULL;
   }
   return list;
}

// Accepts NULL and partly built lists. Records and saved tables go with the list, so no pointer to
// either may be used afterwards.
void
Partition_FreeList(PartitionList *list)
{
   if (list == NULL) {
      return;
   }
   GrowBuf_Destroy(&list->tables);
   PartitionRecord *r = list->first;
   while (r != NULL) {
      PartitionRecord *next = r->next;
      free(r);
      r = next;
   }
   free(list);
}

// Expects one of the two known kinds; another value hits NOT_REACHED, whereas the name functions
// below answer "Bug!" for it.
Bool
Partition_IsExtended(uint32 kind, uint8 typeId)
{
   switch (kind) {
   case PARTITION_BIOS:
      return typeId == 0x05 || typeId == 0x0F || typeId == 0x85;
   case PARTITION_BSD:
      return FALSE;
   default:
      NOT_REACHED();
   }
}

const char *
Partition_TypeName(uint32 kind, uint8 typeId)
{
   const TypeName *table;
   size_t n;
   if (kind == PARTITION_BIOS) {
      table = biosTypes;
      n = ARRAYSIZE(biosTypes);
   } else if (kind == PARTITION_BSD) {
      table = bsdTypes;
      n = ARRAYSIZE(bsdTypes);
   } else {
      return "Bug!";
   }
   if (typeId == 0) {
      return "Empty";
   }
   for (size_t i = 0; i < n; i++) {
      if (table[i].id == typeId) {
         return table[i].name;
      }
   }
   return "Unknown";
}

const char *
Partition_KindName(uint32 kind)
{
   return kind == PARTITION_BIOS ? "BIOS" : kind == PARTITION_BSD ? "BSD" : "Bug!";
}

// Changes only the copy in list->tables: neither the disk nor rec itself is touched. BSD records
// are refused because their entries lie in a label, not in a saved table.
Bool
Partition_Hide(PartitionList *list, const PartitionRecord *rec)
{
   if (rec->kind == PARTITION_BSD) {
      return FALSE;
   }
   // Saved tables lie end to end, 32256 bytes each. Entry 1 of table 0 is at 446 + 16 = 462, and
   // entry 0 of table 1 at 32256 + 446 = 32702.
   size_t off = (size_t)rec->tableOrdinal * PARTITION_TABLE_BYTES + PARTITION_ENTRY_OFFSET +
                (size_t)rec->entryIndex * 16;
   if (rec->tableOrdinal >= list->numTables || off + 16 > GrowBuf_GetSize(&list->tables)) {
      return FALSE;
   }
   uint8 *entry = (uint8 *)GrowBuf_Get(&list->tables) + off;
   entry[4] = PARTITION_TYPE_HIDDEN;
   entry[0] = 0;
   return TRUE;
}

// Reads sector 0 only. *signature is written on success alone, so the caller's value survives a
// failure.
Bool
Partition_GetDiskSignature(PartitionSectorReader reader, void *source, uint32 *signature)
{
   uint8 sector[PARTITION_SECTOR_SIZE];
   if (!reader(source, 0, 1, sector)) {
      return FALSE;
   }
   if (Le16(sector + 510) != PARTITION_SIGNATURE) {
      Log("Partition:Invalid sector magic number.\n");
      return FALSE;
   }
   *signature = Le32(sector + 440);
   return TRUE;
}

// Prints from the given record to the end of its list. The unit test compares the output character
// for character, so headings and column widths must change together with it.
void
Partition_Dump(FILE *out, Bool skipContainers, const PartitionRecord *first)
{
   fprintf(out, "Nr      Start       Size Type Id Sytem                   \n");
   fprintf(out, "-- ---------- ---------- ---- -- ------------------------\n");
   for (const PartitionRecord *r = first; r != NULL; r = r->next) {
      if (skipContainers && r->container) {
         continue;
      }
      fprintf(out, "%2d %10d %10d %4s %2X %s\n", r->number, (int)r->start, (int)r->size,
              Partition_KindName(r->kind), r->typeId, Partition_TypeName(r->kind, r->typeId));
   }
}

// Tries the smallest geometry that the stored addresses allow, then searches larger ones. geo is
// written only on success.
int
Partition_GuessGeometry(const uint8 *mbr, SectorType capacity, DiskGeometry *geo)
{
   if (Le16(mbr + 510) != PARTITION_SIGNATURE) {
      return -1;
   }
   std::vector<Address> all;
   for (unsigned i = 0; i < 4; i++) {
      const uint8 *e = mbr + PARTITION_ENTRY_OFFSET + i * 16;
      uint32 start = Le32(e + 8);
      uint32 size = Le32(e + 12);
      if (e[4] == 0 || size == 0) {
         continue;
      }
      // Start and end are pushed as a pair, so all[0] and all[1] below are the two ends of the
      // first used entry. Skipping entries of size 0 keeps start + size - 1 from falling before
      // the start.
      all.push_back(ChsOf(e + 1, start, true));
      all.push_back(ChsOf(e + 5, (uint64)start + size - 1, false));
   }
   if (all.empty()) {
      return -1;
   }
   uint32 H = 0, S = 0;
   // The largest head and sector seen are lower bounds for the geometry. They are already the
   // answer when some partition ends on a cylinder boundary, as its end address then names the
   // last head and sector.
   for (const Address &a : all) {
      H = MAX(H, a.head);
      S = MAX(S, a.sector);
   }
   H += 1;
   S = MAX(S, 1u);

   uint32 heads = 0, sectors = 0;
   if (AllConsistent(all, H, S)) {
      heads = H;
      sectors = S;
   } else {
      const Address &st = all[0];
      const Address &en = all[1];
      /* Addresses whose sector is 0 are invalid CHS; they cannot anchor the search. */
      if (S > 63 || st.lba + 1 < st.sector || en.lba + 1 < en.sector) {
         return -1;
      }
      // For an exact address, lba - sector + 1 is (cylinder * heads + head) * sectors, so the
      // right s divides both A and B. The test above keeps these unsigned differences from
      // wrapping below zero.
      uint64 A = st.lba - st.sector + 1;
      uint64 B = en.lba - en.sector + 1;
      for (uint32 s = S; s <= 63 && heads == 0; s++) {
         if (A % s != 0 || B % s != 0) {
            continue;
         }
         // After dividing by s and taking off the head, cylinder * heads remains, which h must
         // divide. Take sector 63 stored as 0/1/1 and 9164 stored as 9/1/30: A = 63 and B = 9135
         // leave only s = 63, then a = 0 and b = 144. Smaller divisors of 144 fail AllConsistent,
         // so h = 16 is taken.
         int64 a = (int64)(A / s) - st.head;
         int64 b = (int64)(B / s) - en.head;
         for (uint32 h = H; h <= 255; h++) {
            if (a % h == 0 && b % h == 0 && AllConsistent(all, h, s)) {
               heads = h;
               sectors = s;
               break;
            }
         }
      }
      if (heads == 0) {
         return -1;
      }
   }
   geo->heads = heads;
   geo->sectors = sectors;
   // Rounded down: sectors beyond the last full cylinder are not counted.
   geo->cylinders = (uint32)(capacity / sectors / heads);
   return 0;
}

} // extern "C"
