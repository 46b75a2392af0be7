/*
 * Inside the dictionary module: the records behind a Dictionary, shared by the in-memory
 * model (dictionary.cc, dictType.cc), the file loader and writer (dictionaryFile.cc) and
 * the encrypted form (dictionaryCrypt.cc), and the few internal calls the preference
 * layers make. Not for other modules.
 */
#ifndef DICTIONARY_INT_H
#define DICTIONARY_INT_H

#include "dictionary.h"

#ifdef __cplusplus

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct CryptoKey;
struct DictionaryEntry;

union DictValue {
   char *s;       // DICT_STRING, DICT_UNTYPED (UTF-8 once the encoding is settled)
   Bool b;
   int32 l;
   double d;
   int32 t;
   int64 i64;
};

struct DictionaryLine {
   DictionaryLine *prev;
   DictionaryLine *next;
   DictionaryEntry *entry;  // the entry this line defines, or none
   bool inArena;
   size_t length;
   char *text;              // the raw line, without its line feed
};

struct DictionaryEntry {
   DictionaryEntry *prev;
   DictionaryEntry *next;
   DictionaryLine *line;    // none until the entry has a line in the file
   char *name;              // as first written
   size_t nameLength;
   uint32 hash;             // of the name without case
   int type;                // DictionaryType
   DictValue v;
   char *text;              // cached text form of a non-string value
   DictValue scratch;       // a value asked for in another type than the entry's
   uint8 level;             // 4 bits
   bool modified;
   bool written;            // only while writing
   bool header;
   bool clearText;
   bool undecoded;          // value still in the file's bytes: encoding not yet settled
   bool inArena;            // record and name live in the dictionary's arena
   bool valueInArena;       // v.s lives in the arena (loaded, never changed)
};

/* Bump allocator for what a load creates, so that a load is not one malloc per field. */
class DictArena {
public:
   DictArena() = default;
   DictArena(const DictArena &) = delete;
   DictArena &operator=(const DictArena &) = delete;
   ~DictArena() { Reset(); }
   /* Inline: a load takes three pieces per line. */
   void *Alloc(size_t size)
   {
      size = (size + 15) & ~(size_t)15;
      if (size > left) {
         return AllocBlock(size);
      }
      void *p = cur;
      cur += size;
      left -= size;
      return p;
   }
   char *Copy(std::string_view s);
   void Reset();
private:
   void *AllocBlock(size_t size);   // a new block, then the piece from it
   std::vector<char *> blocks;
   std::vector<std::pair<char *, size_t>> bigBlocks;   // larger than usual, and their sizes
   char *cur = nullptr;
   size_t left = 0;
};

/* Open-addressing name index (names compared without case). */
class DictIndex {
public:
   DictIndex() = default;
   ~DictIndex();
   DictIndex(const DictIndex &) = delete;
   DictIndex &operator=(const DictIndex &) = delete;
   DictionaryEntry *Find(std::string_view name, uint32 hash) const;
   /*
    * Find that also gives, on a miss, the slot where the name would go (kNoSlot when the
    * index must grow first); InsertAt takes that slot as long as nothing changed since.
    */
   DictionaryEntry *Find(std::string_view name, uint32 hash, size_t *emptySlot) const;
   void InsertAt(size_t slot, DictionaryEntry *e);
   void Insert(DictionaryEntry *e);
   /* Starts fetching the slot where a look-up of hash begins. */
   void Prefetch(uint32 hash) const
   {
      if (!slots.empty()) {
         __builtin_prefetch(&slots[hash & (slots.size() - 1)]);
      }
   }
   void Remove(DictionaryEntry *e);
   void Clear();
   void Reserve(size_t entries);
   static uint32 Hash(std::string_view name);
   static constexpr size_t kNoSlot = ~(size_t)0;
private:
   struct Slot {
      uint32 hash;
      DictionaryEntry *entry;  // none: empty slot
   };
   void Rehash(size_t size);
   /* Storage of freed indexes kept for the next one (see dictionary.cc). */
   static void GiveStorage(std::vector<Slot> *v);
   static void TakeStorage(size_t size, std::vector<Slot> *v);
   bool Full() const { return (used + 1) * 4 > slots.size() * 3; }
   std::vector<Slot> slots;
   size_t used = 0;
};

struct Dictionary {
   DictionaryEntry *head = nullptr;
   DictionaryEntry *tail = nullptr;
   DictionaryLine *lineHead = nullptr;
   DictionaryLine *lineTail = nullptr;
   const char *fileName = nullptr;   // while a file is parsed
   int lineNumber = 0;               // while a file is parsed; 0 without line numbers
   bool modified = false;
   char interpArgs[99] = "";
   DictIndex index;
   KeySafe *keySafe = nullptr;
   CryptoKey *dataKey = nullptr;
   int numEntries = 0;
   /*
    * Kept by the calls below: entries whose line is in the line list (a line joins its
    * entry through DictionaryAttachLine and leaves through DictionaryRemoveLine), the
    * bytes and number of the listed lines, and the lines that are not in the arena.
    */
   int linkedEntries = 0;
   size_t lineBytes = 0;
   int heapLines = 0;
   UnicodeEncoding encoding = -2;
   DictArena arena;
};

/*
 * A buffer of at least size bytes (its size in *got) from the blocks that loads of large
 * files keep for the next one, and its return with that size. What it held is still in
 * it when it is given back: wipe secrets first.
 */
char *DictionaryTakeBuffer(size_t size, size_t *got);
void DictionaryGiveBuffer(char *buffer, size_t size);

/* Name comparison without case (ASCII, as the index hashes). */
bool DictNameEqual(std::string_view a, std::string_view b);

/* Entries and lines. */
DictionaryEntry *DictionaryFindEntry(Dictionary *dict, std::string_view name);
DictionaryEntry *DictionaryVisibleEntry(Dictionary *dict, std::string_view name, int flags);
DictionaryEntry *DictionaryNewEntry(Dictionary *dict, std::string_view name, bool inArena);
/* The same for a name whose hash (and maybe index slot, from DictIndex::Find) is known. */
DictionaryEntry *DictionaryNewEntryAt(Dictionary *dict, std::string_view name, uint32 hash,
                                      size_t slot, bool inArena);
void DictionaryRemoveEntry(Dictionary *dict, DictionaryEntry *e);
DictionaryLine *DictionaryNewLine(Dictionary *dict, std::string_view text, bool inArena);
void DictionaryLinkLine(Dictionary *dict, DictionaryLine *line);
void DictionaryLinkLineFront(Dictionary *dict, DictionaryLine *line, DictionaryLine *before);
void DictionaryRemoveLine(Dictionary *dict, DictionaryLine *line);
void DictionaryAttachLine(Dictionary *dict, DictionaryEntry *e, DictionaryLine *line);
void DictionaryFreeValue(DictionaryEntry *e);
void DictionarySetRawValue(DictionaryEntry *e, char *value, bool inArena);

/* Text forms: the view (true/false...) and the file form (TRUE/FALSE...). */
const char *DictionaryEntryText(DictionaryEntry *e);
std::string DictionaryEntryFileText(const DictionaryEntry *e);

/* Typing text. Posts the module's messages for text that does not parse. */
void DictionaryParseValue(const char *name, const char *text, int type, DictValue *out);

/* Messages of the module: posted at once as errors, or appended to the pending list. */
void DictionaryPostError(const char *fmt, ...) PRINTF_DECL(1, 2);
void DictionaryAppendMsg(const char *fmt, ...) PRINTF_DECL(1, 2);
void DictionaryDropMessages(void);

/* Crypto seam: filled in by the encrypted-dictionary code; NULL slots mean "not here". */
struct DictionaryCryptoOps {
   const char *name;
   /* Drops the key safe and data key of dict (required when either can be set). */
   void (*dropKeys)(Dictionary *dict);
   /* Clones from's key safe and data key onto to; false when a clone fails. */
   bool (*copyKeys)(Dictionary *to, const Dictionary *from);
   /* Unlocks a locked dictionary (encryption.keySafe defined); false on failure. */
   bool (*unlock)(Dictionary *dict, KeyLocatorState *state, KeySafeUserRing *ring,
                  int level);
   /* Drops the keys and, with a ring, seals a new data key for it. */
   bool (*rekey)(Dictionary *dict, KeySafeUserRing *ring);
   /* Encrypts the secret text; appends the two encryption pairs to out. */
   bool (*writeSecret)(Dictionary *dict, const std::string &secret, std::string *out);
};
void DictionarySetCryptoOps(const DictionaryCryptoOps *ops);
const DictionaryCryptoOps *DictionaryGetCryptoOps(void);

extern "C" {
#endif

/*
 * Typed look-up and store by a formatted name, for the preference layers: the value is
 * typed (and parse errors posted) in the dictionary that answers. DictGet returns a
 * pointer to the value as the dictionary holds it (a char * for strings, owned by the
 * dictionary); the type names the type wanted, or-ed with the DICT_FLAG_ bits.
 */
const void *DictGet(Dictionary *dict, const void *defaultValue, int type, const char *name);
void DictSet(Dictionary *dict, const void *value, int type, const char *name);

#ifdef __cplusplus
}
#endif

#endif /* DICTIONARY_INT_H */
