/*
 * The "snapshot<i>.*" entries of a metadata dictionary gathered in one pass, so that
 * reading a tree of n snapshots costs one walk over the dictionary instead of a look-up
 * per key and snapshot. Values read as the dictionary's typed getters would read them:
 * names without regard to case, an empty string as none, numbers parsed by the
 * dictionary's own rules. Private to the snapshot library.
 */
#ifndef SNAPSHOT_ROWS_H
#define SNAPSHOT_ROWS_H

#include <string>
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
   struct Text {
      bool set = false;
      std::string text;
   };
   struct SubEntry {
      Sub sub;
      unsigned index;
      std::string text;
   };
   struct Row {
      Text fields[NUM_FIELDS];
      std::vector<SubEntry> subs;
   };
   const std::string *FindSub(int i, Sub s, unsigned k) const;
   static void Collect(const char *name, const char *text, int index, void *data);
   void Add(const char *name, const char *text);
   std::vector<Row> rows_;
};

#endif /* SNAPSHOT_ROWS_H */
