/*
 * The "snapshot<i>.*" entries of a metadata dictionary gathered in one pass, so that
 * reading a tree of n snapshots costs one walk over the dictionary instead of a look-up
 * per key and snapshot. Values read as the dictionary's typed getters would read them:
 * names without regard to case, an empty string as none, numbers parsed by the
 * dictionary's own rules. Private to the snapshot library.
 *
 * The rows point at the dictionary's own texts instead of copying them: a reader of n
 * snapshots would otherwise copy every value once more and touch a fresh table of
 * strings per read. The dictionary must not change while the rows are in use.
 */
#ifndef SNAPSHOT_ROWS_H
#define SNAPSHOT_ROWS_H

#include <memory>
#include <vector>

#include "snapshotInt.h"

struct Dictionary;

class SnapshotRows {
public:
   enum Field {
      UID, PARENT, FILENAME, DISPLAYNAME, DESCRIPTION, CREATETIMEHIGH, CREATETIMELOW, TYPE,
      CLIENTFLAGS, NUMCLONES, NUMDISKS, NUMTIERS, NUMREPLOS, NUM_FIELDS
   };
   enum Sub {
      CLONE, TIER, DISK_FILENAME, DISK_NODE, DISK_MODE, REPLO_FILENAME, REPLO_SESSIONNAME,
      REPLO_ELAPSEDTIME, REPLO_BRCNT, REPLO_EIP, REPLO_ECX
   };

   /* Gathers the entries of snapshots 0 to count - 1. */
   void Load(Dictionary *dict, int count);

   char *Str(int i, Field f) const;
   int32 Long(int i, Field f, int32 def) const;
   char *SubStr(int i, Sub s, int k) const;
   int32 SubLong(int i, Sub s, int k, int32 def) const;
   int64 SubInt64(int i, Sub s, int k, int64 def) const;
   /* The list of count field f and element sub s, as SnapshotDictGetStringList reads it. */
   SnapshotStringList *List(int i, Field countField, Sub s) const;

private:
   struct SubEntry {
      const char *text;
      uint32 index;
      uint32 sub;
      int32 next;   // the row's next sub-entry, -1 at the end
   };
   struct Row {
      const char *fields[NUM_FIELDS];   // NULL: no entry
      int32 firstSub;
      uint32 numSubs;
   };
   const char *FindSub(int i, Sub s, unsigned k) const;
   static void Collect(const char *name, const char *text, int index, void *data);
   void Add(const char *name, const char *text);
   void AddSub(Row &row, Sub s, unsigned k, const char *text);
   std::unique_ptr<Row[]> rows_;
   size_t count_ = 0;
   std::vector<SubEntry> subs_;
};

#endif /* SNAPSHOT_ROWS_H */
