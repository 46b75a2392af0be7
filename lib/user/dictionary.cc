/*
 * The in-memory dictionary: entries in creation order with a name index, the file's
 * lines in file order, presence, views, merging and the marshalled form. Typed access is
 * in dictType.cc, files in dictionaryFile.cc.
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define DICT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DICT_ASAN 1
#endif
#endif
#ifdef DICT_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "dictionaryInt.h"
#include "log.h"
#include "msg.h"
#include "safeAlloc.h"
#include "str.h"
#include "util.h"
#include "vm_assert.h"

namespace {

// Keeps the entries of a dictionary in a linked list in creation order and finds them by name,
// ignoring ASCII case, through an open-addressed hash index. Entry and line records come either
// from an arena that is released as a whole or singly from malloc, and a flag in each record tells
// the freeing code which. The file's lines form a second list, with a line and its entry pointing
// at each other. Arena blocks, large buffers and index slots of freed dictionaries go to
// process-wide caches guarded by mutexes, and later dictionaries draw on them. The dictionaries
// themselves are not locked here.
const DictionaryCryptoOps *gCryptoOps;


// Ordinary blocks all have this one size, so a block from the cache fits any request of up to 64
// KiB without a size being recorded.
const size_t kArenaBlock = 64 * 1024;

/*
 * Arena blocks of freed dictionaries wait here for the next load instead of going back
 * to malloc: glibc hands a freed arena at the top of the heap back to the kernel, and
 * the next load of the same file then faults every page in again, which costs more
 * than the parsing. Capped so that a process keeps at most one large configuration's
 * worth. While cached, a block is poisoned for the address sanitizer, so a use after
 * the dictionary's free is still caught.
 */
const size_t kArenaCacheBlocks = 256;

// Used as a stack: the first count pointers are valid and belong to the cache. Full, it holds 256
// blocks of 64 KiB, which is 16 MiB.
struct ArenaCache {
   std::mutex lock;
   char *blocks[kArenaCacheBlocks];
   size_t count = 0;
};

// The local static is set up once even when threads race for it. Being on the heap, it has no
// destructor run at exit, so a dictionary freed by a late static destructor still finds a working
// mutex.
ArenaCache &
TheArenaCache()
{
   static ArenaCache *cache = new ArenaCache();   // never destroyed: used until exit
   return *cache;
}

// Returns nullptr when the cache is empty, and the caller then allocates. The block still holds
// its old contents, so nothing may rely on it being zeroed.
char *ArenaCacheTake()
{
   ArenaCache &c = TheArenaCache();
   char *b = nullptr;
   {
      std::lock_guard<std::mutex> g(c.lock);
      if (c.count > 0) {
         b = c.blocks[--c.count];
      }
   }
#ifdef DICT_ASAN
   if (b != nullptr) {
      ASAN_UNPOISON_MEMORY_REGION(b, kArenaBlock);
   }
#endif
   return b;
}

// The cache owns the block only when this returns true. On false the caller still has to free it.
bool ArenaCacheGive(char *b)
{
   ArenaCache &c = TheArenaCache();
   std::lock_guard<std::mutex> g(c.lock);
   if (c.count == kArenaCacheBlocks) {
      return false;
   }
#ifdef DICT_ASAN
   // Poisoned while the lock is held. Once it is released another thread may take the block and
   // unpoison it, and poisoning later would hit memory in use.
   ASAN_POISON_MEMORY_REGION(b, kArenaBlock);
#endif
   c.blocks[c.count++] = b;
   return true;
}

/*
 * Blocks larger than an arena block (a long line or value, the buffer a sealed part is
 * opened in) are kept the same way, a few of them and a bounded number of bytes: loading
 * the same large file again takes them back instead of mapping and faulting in fresh
 * memory for each. Sizes are rounded up to whole arena blocks so that a file that grows a
 * little still fits.
 */
const size_t kBigCacheBlocks = 4;
// 8 MiB for the cached blocks together, on top of the limit of four blocks.
const size_t kBigCacheBytes = 8u << 20;

// blocks[i] and sizes[i] describe the same block for i below count, and bytes is the sum of those
// sizes. Take and give must keep the three in step.
struct BigCache {
   std::mutex lock;
   char *blocks[kBigCacheBlocks];
   size_t sizes[kBigCacheBlocks];
   size_t count = 0;
   size_t bytes = 0;
};

BigCache &
TheBigCache()
{
   static BigCache *cache = new BigCache();   // never destroyed: used until exit
   return *cache;
}

// Rounds up to a multiple of 64 KiB: 65536 stays 65536 and 65537 becomes 131072. Zero stays zero,
// so DictionaryTakeBuffer raises its size to at least 1 first.
size_t BigBlockSize(size_t size)
{
   return (size + kArenaBlock - 1) / kArenaBlock * kArenaBlock;
}

/* The smallest cached block of at least size bytes, or none. */
char *BigCacheTake(size_t size, size_t *got)
{
   BigCache &c = TheBigCache();
   char *b = nullptr;
   {
      std::lock_guard<std::mutex> g(c.lock);
      // An index equal to count stands for "none found yet".
      size_t best = c.count;
      for (size_t i = 0; i < c.count; i++) {
         if (c.sizes[i] >= size && (best == c.count || c.sizes[i] < c.sizes[best])) {
            best = i;
         }
      }
      if (best == c.count) {
         return nullptr;
      }
      b = c.blocks[best];
      *got = c.sizes[best];
      c.bytes -= *got;
      c.count--;
      // The last block fills the gap, since the order in the cache has no meaning. When the chosen
      // block is the last one it is copied onto itself.
      c.blocks[best] = c.blocks[c.count];
      c.sizes[best] = c.sizes[c.count];
   }
#ifdef DICT_ASAN
   ASAN_UNPOISON_MEMORY_REGION(b, *got);
#endif
   return b;
}

// The size must be the block's real size as reported when it was taken, because a later taker is
// told it may use that many bytes. A 4 MiB block is refused while 5 MiB are cached, and the caller
// keeps it.
bool BigCacheGive(char *b, size_t size)
{
   BigCache &c = TheBigCache();
   std::lock_guard<std::mutex> g(c.lock);
   if (c.count == kBigCacheBlocks || c.bytes + size > kBigCacheBytes) {
      return false;
   }
#ifdef DICT_ASAN
   ASAN_POISON_MEMORY_REGION(b, size);
#endif
   c.blocks[c.count] = b;
   c.sizes[c.count] = size;
   c.count++;
   c.bytes += size;
   return true;
}

// The caller must have unlinked the entry or be dropping the whole list. An arena record stays
// where it is until the arena is reset, but its heap value and cached text have to be freed here.
void FreeEntryRecord(DictionaryEntry *e)
{
   DictionaryFreeValue(e);
   free(e->text);
   e->text = NULL;
   if (!e->inArena) {
      free(e);
   }
}

// heapLines counts the lines that came from malloc, which lets ClearContent stop walking once none
// is left.
void FreeLineRecord(Dictionary *dict, DictionaryLine *l)
{
   if (!l->inArena) {
      dict->heapLines--;
      free(l);
   }
}

// The hook gets the dictionary with its key pointers still set, so they are cleared after the
// call.
void DropKeys(Dictionary *dict)
{
   if ((dict->keySafe != NULL || dict->dataKey != NULL) && gCryptoOps != NULL &&
       gCryptoOps->dropKeys != NULL) {
      gCryptoOps->dropKeys(dict);
   }
   dict->keySafe = NULL;
   dict->dataKey = NULL;
}

void ClearContent(Dictionary *dict)
{
   for (DictionaryEntry *e = dict->head; e != NULL;) {
      // Read before the entry may be freed.
      DictionaryEntry *next = e->next;
      // Most entries of a loaded file hold nothing outside the arena: only look at them.
      bool heapValue = (e->type == DICT_STRING || e->type == DICT_UNTYPED) &&
                       e->v.s != NULL && !e->valueInArena;
      // Three things need work: a record from malloc, a string from malloc, or cached text. An
      // arena entry with none of them is skipped and goes with the arena.
      if (!e->inArena || heapValue || e->text != NULL) {
         FreeEntryRecord(e);
      }
      e = next;
   }
   // Lines own nothing but themselves: those in the arena go with it.
   for (DictionaryLine *l = dict->lineHead; l != NULL && dict->heapLines > 0;) {
      DictionaryLine *next = l->next;
      FreeLineRecord(dict, l);
      l = next;
   }
   dict->head = dict->tail = NULL;
   dict->lineHead = dict->lineTail = NULL;
   dict->index.Clear();
   // Comes after both loops because they read records that lie in the arena.
   dict->arena.Reset();
   dict->numEntries = 0;
   dict->linkedEntries = 0;
   dict->lineBytes = 0;
   dict->heapLines = 0;
   dict->modified = false;
   dict->interpArgs[0] = '\0';
   dict->encoding = -2;
   dict->fileName = NULL;
   dict->lineNumber = 0;
}

/* The marshalled records: name NUL, flag byte, text and NUL when there is text. */
void Marshal(Dictionary *dict, bool changedOnly, char **buffer, size_t *size)
{
   std::string out;

   for (DictionaryEntry *e = dict->head; e != NULL; e = e->next) {
      // An entry above the default level is written even if it was not modified. What is left out
      // are defaults that nobody has set.
      if (changedOnly && e->level == DICT_LEVEL_DEFAULT && !e->modified) {
         continue;
      }
      const char *text = DictionaryEntryText(e);
      // An entry a with text "1" gives the five bytes 'a', 0, 0, '1', 0. Without text it gives
      // 'a', 0, 1 and nothing more, so a reader can tell no text from empty text.
      out.append(e->name, e->nameLength);
      out.push_back('\0');
      out.push_back(text == NULL ? 1 : 0);
      if (text != NULL) {
         out.append(text);
         out.push_back('\0');
      }
   }
   // With nothing to write the caller gets NULL and size 0. Otherwise the buffer comes from malloc
   // and is the caller's to free.
   if (out.empty()) {
      *buffer = NULL;
      *size = 0;
      return;
   }
   *buffer = (char *)Util_SafeMalloc(out.size());
   memcpy(*buffer, out.data(), out.size());
   *size = out.size();
}

// The suffix test needs the dot and ignores case: "disk.KEY" matches and "diskkey" does not. The
// length check keeps the subtraction from wrapping for names under four characters.
bool IsSecretName(const DictionaryEntry *e)
{
   std::string_view n(e->name, e->nameLength);
   return DictNameEqual(n, "dataFileKey") || DictNameEqual(n, "annotation") ||
          (n.size() >= 4 && DictNameEqual(n.substr(n.size() - 4), ".key"));
}

} // namespace


/*
 * Arena and index.
 */

void *DictArena::AllocBlock(size_t size)
{
   char *b;
   size_t block;
   // Starts a new current block, and what remained of the former one is not used again. A request
   // of 100000 bytes gets a 131072-byte block, whose remaining 31072 bytes serve later requests.
   if (size <= kArenaBlock) {
      block = kArenaBlock;
      b = ArenaCacheTake();
      if (b == nullptr) {
         b = (char *)Util_SafeMalloc(block);
      }
   } else {
      b = DictionaryTakeBuffer(size, &block);
      // The real size is noted because Reset has to return it with the block. Ordinary blocks need
      // no such record.
      bigBlocks.push_back({ b, block });
   }
   blocks.push_back(b);
   cur = b;
   left = block;
   void *p = cur;
   cur += size;
   left -= size;
   return p;
}

// The copy ends with a NUL and lives until Reset. It must not be freed by itself.
char *DictArena::Copy(std::string_view s)
{
   char *p = (char *)Alloc(s.size() + 1);
   memcpy(p, s.data(), s.size());
   p[s.size()] = '\0';
   return p;
}

void DictArena::Reset()
{
   for (char *b : blocks) {
      // Zero means an ordinary block, which goes to the arena cache. A recorded size sends the
      // block to the cache for big ones.
      size_t big = 0;
      for (const auto &x : bigBlocks) {
         big = x.first == b ? x.second : big;
      }
      if (big != 0) {
         DictionaryGiveBuffer(b, big);
      } else if (!ArenaCacheGive(b)) {
         free(b);
      }
   }
   // Everything handed out by the arena is invalid from here on. With no current block and nothing
   // left, the arena is as good as new and can be used again.
   blocks.clear();
   bigBlocks.clear();
   cur = nullptr;
   left = 0;
}

// Reports in got the size actually provided, which may exceed the request. That value, not the
// requested size, has to go back to DictionaryGiveBuffer.
char *DictionaryTakeBuffer(size_t size, size_t *got)
{
   size_t block = BigBlockSize(MAX(size, (size_t)1));
   char *b = BigCacheTake(block, got);
   if (b == nullptr) {
      b = (char *)Util_SafeMalloc(block);
      *got = block;
   }
   return b;
}

void DictionaryGiveBuffer(char *b, size_t size)
{
   if (b != nullptr && !BigCacheGive(b, size)) {
      free(b);
   }
}

bool DictNameEqual(std::string_view a, std::string_view b)
{
   // ASCII letters only, whatever the locale: the index hashes names the same way.
   if (a.size() != b.size()) {
      return false;
   }
   for (size_t i = 0; i < a.size(); i++) {
      unsigned char x = a[i], y = b[i];
      // Equal bytes need no folding, which is the usual case. Only A to Z are folded, so '[' and
      // '{' stay different although they are 0x20 apart.
      if (x != y) {
         x = x >= 'A' && x <= 'Z' ? x + 32 : x;
         y = y >= 'A' && y <= 'Z' ? y + 32 : y;
         if (x != y) {
            return false;
         }
      }
   }
   return true;
}

/*
 * Names hash without case (ASCII letters, as strncasecmp compares them), eight bytes at
 * a time: upper-case letters of a word get their 0x20 bit set before it is mixed in.
 */
uint32 DictIndex::Hash(std::string_view name)
{
   const uint64 k = 0x9E3779B97F4A7C15ULL;
   const uint64 ones7f = 0x7F7F7F7F7F7F7F7FULL, highs = 0x8080808080808080ULL;
   const unsigned char *p = (const unsigned char *)name.data();
   size_t n = name.size();
   // The length goes into the start value because a short last word is padded with zero bytes.
   // Without it a name ending in a NUL byte would hash like the same name without it.
   uint64 h = n * k;

   while (n > 0) {
      uint64 w = 0;
      size_t take = MIN(n, (size_t)8);
      if (take == 8) {
         memcpy(&w, p, 8);   // a fixed-size copy is one load
      } else {
         for (size_t i = 0; i < take; i++) {
            w |= (uint64)p[i] << (8 * i);
         }
      }
      // With the top bit of each byte removed, the additions below cannot carry into the next
      // byte: the largest sum is 0x7F + 0x3F = 0xBE.
      uint64 low = w & ones7f;
      uint64 geA = low + 0x3F3F3F3F3F3F3F3FULL;   // high bit set from 'A' on
      uint64 gtZ = low + 0x2525252525252525ULL;   // high bit set after 'Z'
      // The top bits differ just for A to Z: 'A' gives 0x41 + 0x3F = 0x80 in the first sum, while
      // 'Z' gives 0x5A + 0x25 = 0x7F in the second. Masking with ~w drops bytes from 0x80 up.
      // Shifted by two, 0x80 becomes the 0x20 that turns 0x41 into 0x61.
      uint64 upper = (geA ^ gtZ) & ~w & highs;
      w |= upper >> 2;
      h = (h ^ w) * k;
      h ^= h >> 29;
      p += take;
      n -= take;
   }
   // Slots are picked by the low bits of the hash, so the high bits are folded down into them at
   // the end.
   h ^= h >> 32;
   h *= 0xD6E8FEB86659FD93ULL;
   h ^= h >> 32;
   return (uint32)h;
}

DictionaryEntry *DictIndex::Find(std::string_view name, uint32 hash) const
{
   size_t slot;
   return Find(name, hash, &slot);
}

// On a miss emptySlot receives the place where the name belongs, so that InsertAt need not probe
// again. It is kNoSlot on a hit, for an index without slots and for a full one that must grow
// first. The slot is good only until the index next changes.
DictionaryEntry *DictIndex::Find(std::string_view name, uint32 hash, size_t *emptySlot) const
{
   *emptySlot = kNoSlot;
   if (slots.empty()) {
      return nullptr;
   }
   size_t mask = slots.size() - 1;
   // Masking works because the slot count is a power of two: it starts at 64 and doubles. The loop
   // ends because the index grows before its free slots run out.
   for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot &s = slots[i];
      if (s.entry == nullptr) {
         if (!Full()) {
            *emptySlot = i;
         }
         return nullptr;
      }
      // Comparing the stored hash first avoids reading the entry's name for most slots that hold
      // another name.
      if (s.hash == hash &&
          DictNameEqual(std::string_view(s.entry->name, s.entry->nameLength), name)) {
         return s.entry;
      }
   }
}

/*
 * The slots of the last freed index wait for the next index, for the same reason as the
 * arena blocks: a large slot array is mapped afresh by malloc each time, and every page
 * of it faults in again.
 */
struct DictIndexCache {
   std::mutex lock;
   void *storage = nullptr;   // a std::vector of slots, moved here
};

DictIndexCache &
TheIndexCache()
{
   static DictIndexCache *cache = new DictIndexCache();   // never destroyed
   return *cache;
}

const size_t kIndexCacheMaxBytes = 4 << 20;

// Keeps the larger of the cached array and this one. After a swap v holds the former cached array,
// which its owner then releases. An array above the byte limit stays with the caller.
void DictIndex::GiveStorage(std::vector<Slot> *v)
{
   if (v->capacity() == 0 || v->capacity() * sizeof(Slot) > kIndexCacheMaxBytes) {
      return;
   }
   DictIndexCache &c = TheIndexCache();
   std::lock_guard<std::mutex> g(c.lock);
   auto *cached = static_cast<std::vector<Slot> *>(c.storage);
   if (cached == nullptr) {
      cached = new std::vector<Slot>();
      c.storage = cached;
   }
   if (cached->capacity() < v->capacity()) {
      v->clear();
      cached->swap(*v);
   }
}

// May leave v as it is, so the caller still has to size and fill it. For 128 slots a cached
// capacity of 1024 is taken, since 1024 / 8 is not above 128. For 64 slots it is left in the
// cache.
void DictIndex::TakeStorage(size_t size, std::vector<Slot> *v)
{
   DictIndexCache &c = TheIndexCache();
   std::lock_guard<std::mutex> g(c.lock);
   auto *cached = static_cast<std::vector<Slot> *>(c.storage);
   /*
    * Not to an index of a fraction of its size: a small index (the few lines around a
    * sealed part) would hold it while the large one loaded next (the part's text) had to
    * be mapped and faulted in afresh.
    */
   if (cached != nullptr && cached->capacity() >= size && cached->capacity() / 8 <= size &&
       v->capacity() < size) {
      v->clear();
      cached->swap(*v);
   }
}

DictIndex::~DictIndex()
{
   GiveStorage(&slots);
}

// The size must be a power of two with room for the entries present. The stored hashes are reused,
// so no name is read again.
void DictIndex::Rehash(size_t size)
{
   std::vector<Slot> old;
   old.swap(slots);
   TakeStorage(size, &slots);
   // Overwrites the whole array, which may be a recycled one.
   slots.assign(size, Slot{ 0, nullptr });
   size_t mask = slots.size() - 1;
   for (const Slot &s : old) {
      if (s.entry != nullptr) {
         size_t i = s.hash & mask;
         while (slots[i].entry != nullptr) {
            i = (i + 1) & mask;
         }
         slots[i] = s;
      }
   }
   GiveStorage(&old);
}

// Makes room up front for a known number of entries and never shrinks. For 100 entries 64 and 128
// slots are too few, as 128 * 3 = 384 is below 400, so the size becomes 256.
void DictIndex::Reserve(size_t entries)
{
   size_t size = slots.empty() ? 64 : slots.size();
   while (size * 3 < entries * 4) {
      size *= 2;
   }
   if (size != slots.size()) {
      Rehash(size);
   }
}

// The slot must come from a Find for the same hash with no change to the index since. Anything
// else could place the entry outside its probe chain, where Find would miss it.
void DictIndex::InsertAt(size_t slot, DictionaryEntry *e)
{
   if (slot == kNoSlot) {
      Insert(e);
      return;
   }
   ASSERT(slot < slots.size() && slots[slot].entry == nullptr && !Full());
   slots[slot] = Slot{ e->hash, e };
   used++;
}

/* Linear probing stays short up to three quarters full; beyond that the index doubles. */
void DictIndex::Insert(DictionaryEntry *e)
{
   if (Full()) {
      Rehash(slots.empty() ? 64 : slots.size() * 2);
   }
   size_t mask = slots.size() - 1;
   size_t i = e->hash & mask;
   while (slots[i].entry != nullptr) {
      i = (i + 1) & mask;
   }
   slots[i] = Slot{ e->hash, e };
   used++;
}

// Looks for this very entry and not for its name. An entry that is not in the index leaves it
// unchanged.
void DictIndex::Remove(DictionaryEntry *e)
{
   if (slots.empty()) {
      return;
   }
   size_t mask = slots.size() - 1;
   size_t i = e->hash & mask;
   while (slots[i].entry != e) {
      if (slots[i].entry == nullptr) {
         return;
      }
      i = (i + 1) & mask;
   }
   // Backward-shift deletion keeps every probe chain unbroken without tombstones.
   size_t j = i;
   for (;;) {
      j = (j + 1) & mask;
      if (slots[j].entry == nullptr) {
         break;
      }
      size_t home = slots[j].hash & mask;
      // True when the entry at j has its home after the gap i, going round the end of the array,
      // and so must stay. With i = 2 and j = 5, home 4 stays and home 2 moves. With i = 62 and j =
      // 1 of 64 slots, home 63 stays and home 62 moves.
      bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (!between) {
         slots[i] = slots[j];
         i = j;
      }
   }
   slots[i] = Slot{ 0, nullptr };
   used--;
}

void DictIndex::Clear()
{
   GiveStorage(&slots);
   // Swapping with an empty vector releases whatever array GiveStorage left behind, which clear()
   // would keep.
   std::vector<Slot>().swap(slots);
   used = 0;
}


/*
 * Entries and lines.
 */

DictionaryEntry *DictionaryFindEntry(Dictionary *dict, std::string_view name)
{
   ASSERT(dict != NULL);
   return dict->index.Find(name, DictIndex::Hash(name));
}

// Once the dictionary has a keySafe, a clear-text entry is hidden from callers that do not pass
// DICT_FLAG_CLEAR. The Plain getters pass it, while Dictionary_IsDefined and
// Dictionary_GetAsString do not.
DictionaryEntry *DictionaryVisibleEntry(Dictionary *dict, std::string_view name, int flags)
{
   DictionaryEntry *e = DictionaryFindEntry(dict, name);
   if (e != NULL && dict->keySafe != NULL && e->clearText && !(flags & DICT_FLAG_CLEAR)) {
      return NULL;
   }
   return e;
}

// Does not look for an existing entry of the same name, so callers check first.
DictionaryEntry *DictionaryNewEntry(Dictionary *dict, std::string_view name, bool inArena)
{
   return DictionaryNewEntryAt(dict, name, DictIndex::Hash(name), DictIndex::kNoSlot, inArena);
}

DictionaryEntry *DictionaryNewEntryAt(Dictionary *dict, std::string_view name, uint32 hash,
                                      size_t slot, bool inArena)
{
   // Record, name and NUL share one allocation, so freeing the record frees the name too.
   size_t size = sizeof(DictionaryEntry) + name.size() + 1;
   void *mem = inArena ? dict->arena.Alloc(size) : Util_SafeMalloc(size);
   DictionaryEntry *e = new (mem) DictionaryEntry();
   e->name = (char *)(e + 1);
   memcpy(e->name, name.data(), name.size());
   e->name[name.size()] = '\0';
   e->nameLength = name.size();
   e->hash = hash;
   e->inArena = inArena;
   e->prev = dict->tail;
   if (dict->tail != NULL) {
      dict->tail->next = e;
   } else {
      dict->head = e;
   }
   dict->tail = e;
   // Needs e->hash, which has to be set by now. The index refers to the entry by address, so a
   // record cannot be moved afterwards.
   dict->index.InsertAt(slot, e);
   dict->numEntries++;
   return e;
}

void DictionaryRemoveEntry(Dictionary *dict, DictionaryEntry *e)
{
   // Done first because DictionaryRemoveLine clears the line pointer inside this entry, which must
   // still exist.
   if (e->line != NULL) {
      DictionaryRemoveLine(dict, e->line);
   }
   dict->index.Remove(e);
   (e->prev ? e->prev->next : dict->head) = e->next;
   (e->next ? e->next->prev : dict->tail) = e->prev;
   dict->numEntries--;
   // The entry's own modified mark disappears with it, so the removal is noted on the dictionary
   // for Dictionary_IsModified.
   dict->modified = true;
   FreeEntryRecord(e);
}

DictionaryLine *DictionaryNewLine(Dictionary *dict, std::string_view text, bool inArena)
{
   // As with entries, the text sits behind the record in the same allocation. The line is in no
   // list until one of the link functions is called.
   size_t size = sizeof(DictionaryLine) + text.size() + 1;
   void *mem = inArena ? dict->arena.Alloc(size) : Util_SafeMalloc(size);
   DictionaryLine *l = new (mem) DictionaryLine();
   l->text = (char *)(l + 1);
   memcpy(l->text, text.data(), text.size());
   l->text[text.size()] = '\0';
   l->length = text.size();
   l->inArena = inArena;
   if (!inArena) {
      dict->heapLines++;
   }
   return l;
}

void DictionaryLinkLine(Dictionary *dict, DictionaryLine *l)
{
   // Each line counts one byte more than its text. DictionaryRemoveLine takes off the same amount,
   // so the total stays that of the linked lines.
   dict->lineBytes += l->length + 1;
   l->next = NULL;
   l->prev = dict->lineTail;
   if (dict->lineTail != NULL) {
      dict->lineTail->next = l;
   } else {
      dict->lineHead = l;
   }
   dict->lineTail = l;
}

// Puts the line directly ahead of before, or at the end of the list when before is NULL.
void DictionaryLinkLineFront(Dictionary *dict, DictionaryLine *l, DictionaryLine *before)
{
   if (before == NULL) {
      DictionaryLinkLine(dict, l);
      return;
   }
   dict->lineBytes += l->length + 1;
   l->next = before;
   l->prev = before->prev;
   (before->prev ? before->prev->next : dict->lineHead) = l;
   before->prev = l;
}

void DictionaryRemoveLine(Dictionary *dict, DictionaryLine *l)
{
   (l->prev ? l->prev->next : dict->lineHead) = l->next;
   (l->next ? l->next->prev : dict->lineTail) = l->prev;
   // The entry survives without a line. Both sides of the link must go, or the entry would point
   // at freed memory.
   if (l->entry != NULL) {
      l->entry->line = NULL;
      dict->linkedEntries--;
   }
   dict->lineBytes -= l->length + 1;
   dict->modified = true;
   FreeLineRecord(dict, l);
}

// A line and an entry are tied one to one, and neither may have a partner already. linkedEntries
// counts these pairs.
void DictionaryAttachLine(Dictionary *dict, DictionaryEntry *e, DictionaryLine *l)
{
   ASSERT(e->line == NULL && l->entry == NULL);
   l->entry = e;
   e->line = l;
   dict->linkedEntries++;
}

// Must run while e->type still describes the value, since the type decides whether there is a
// string to free. A string in the arena is left to the arena. Afterwards the value is zero, so a
// second call does no harm.
void DictionaryFreeValue(DictionaryEntry *e)
{
   if ((e->type == DICT_STRING || e->type == DICT_UNTYPED) && e->v.s != NULL) {
      if (!e->valueInArena) {
         free(e->v.s);
      }
   }
   e->v.s = NULL;
   e->v.i64 = 0;
   e->valueInArena = false;
}

void DictionarySetRawValue(DictionaryEntry *e, char *value, bool inArena)
{
   // The pointer is stored without a copy. With inArena false the entry takes ownership and frees
   // it later, so it must then come from malloc, and the entry must have a text type.
   DictionaryFreeValue(e);
   e->v.s = value;
   e->valueInArena = inArena;
}


/*
 * Messages.
 */

void DictionaryPostError(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   MsgList *node = Msg_VAppend(fmt, ap);
   va_end(ap);
   std::string id = node->id;
   Msg_Post(MSG_ERROR, id.c_str());
}

void DictionaryAppendMsg(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   Msg_VAppend(fmt, ap);
   va_end(ap);
}

void DictionaryDropMessages(void)
{
   Msg_Reset(TRUE);
}

void DictionarySetCryptoOps(const DictionaryCryptoOps *ops)
{
   // The table is kept by address, so it has to stay valid as long as dictionaries use it.
   gCryptoOps = ops;
}

const DictionaryCryptoOps *DictionaryGetCryptoOps(void)
{
   return gCryptoOps;
}


/*
 * Lifecycle.
 */

Dictionary *Dictionary_Create(void)
{
   // Memory from malloc with the object constructed in it. Dictionary_Free therefore calls the
   // destructor itself and then free, and a plain delete would not match.
   void *mem = Util_SafeMalloc(sizeof(Dictionary));
   return new (mem) Dictionary();
}

void Dictionary_Free(Dictionary *dict)
{
   if (dict == NULL) {
      return;
   }
   // Content and keys are released while the object is still whole, because the key hook is given
   // the dictionary.
   ClearContent(dict);
   DropKeys(dict);
   dict->~Dictionary();
   free(dict);
}

void Dictionary_Clear(Dictionary *dict)
{
   ClearContent(dict);
   DropKeys(dict);
}

// For loading new content under the keys already held. Dictionary_Clear drops those as well.
void Dictionary_ClearKeepKeys(Dictionary *dict)
{
   ClearContent(dict);
}


/*
 * Names and presence.
 */

Bool Dictionary_IsDefined(Dictionary *dict, const char *name)
{
   // True for a remembered default too: after Dict_GetLong has stored its default for a new name,
   // the name is defined, yet Dictionary_NotSet still returns TRUE.
   return DictionaryVisibleEntry(dict, name, 0) != NULL;
}

Bool Dictionary_NotSet(Dictionary *dict, const char *name)
{
   DictionaryEntry *e = DictionaryVisibleEntry(dict, name, 0);
   return e == NULL || e->level == DICT_LEVEL_DEFAULT;
}

void Dictionary_Unset(Dictionary *dict, const char *name)
{
   DictionaryEntry *e = DictionaryFindEntry(dict, name);
   if (e != NULL) {
      DictionaryRemoveEntry(dict, e);
   }
}

void Dictionary_UnsetFormat(Dictionary *dict, const char *fmt, ...)
{
   char name[1024];
   va_list ap;

   va_start(ap, fmt);
   Str_Vsnprintf(name, sizeof name, fmt, ap);
   va_end(ap);
   Dictionary_Unset(dict, name);
}

void Dictionary_UnsetPrefix(Dictionary *dict, const char *prefix)
{
   size_t n = strlen(prefix);
   for (DictionaryEntry *e = dict->head; e != NULL;) {
      // Taken before the entry may be freed. An empty prefix matches each name and so empties the
      // dictionary.
      DictionaryEntry *next = e->next;
      if (e->nameLength >= n && DictNameEqual(std::string_view(e->name, n), prefix)) {
         DictionaryRemoveEntry(dict, e);
      }
      e = next;
   }
}

// Makes a remembered default count as set and modified without changing its value. An unknown name
// is ignored and no entry is created.
void Dictionary_Touch(Dictionary *dict, const char *name)
{
   DictionaryEntry *e = DictionaryFindEntry(dict, name);
   if (e != NULL) {
      e->modified = true;
      e->level = DICT_LEVEL_FILE;
   }
}


/*
 * Views.
 */

const char *Dictionary_GetAsString(Dictionary *dict, const char *name)
{
   // The text belongs to the entry, and for numbers the next conversion replaces it. NULL can mean
   // that there is no visible entry or that its string is NULL.
   DictionaryEntry *e = DictionaryVisibleEntry(dict, name, 0);
   return e == NULL ? NULL : DictionaryEntryText(e);
}

int Dictionary_Iterate(Dictionary *dict, DictionaryIterateCallback callback,
                       void *clientData, Bool includeDefaults)
{
   int count = 0;
   for (DictionaryEntry *e = dict->head; e != NULL;) {
      // The callback may unset the entry it is given.
      DictionaryEntry *next = e->next;
      // The count passed to the callback numbers the reported entries from 0, so skipped defaults
      // leave no gaps. The return value is how many were reported.
      if (includeDefaults || e->level != DICT_LEVEL_DEFAULT) {
         callback(e->name, DictionaryEntryText(e), count, clientData);
         count++;
      }
      e = next;
   }
   return count;
}

int Dictionary_GetNumEntries(const Dictionary *dict)
{
   return dict->numEntries;
}

UnicodeEncoding Dictionary_GetEncoding(const Dictionary *dict)
{
   return dict->encoding;
}

void Dictionary_SetEncodingField(Dictionary *dict, UnicodeEncoding encoding)
{
   dict->encoding = encoding;
}

Bool Dictionary_IsModified(const Dictionary *dict)
{
   // Removals are seen through the dictionary's flag and writes through the flags of the entries,
   // so both have to be asked.
   if (dict->modified) {
      return TRUE;
   }
   for (const DictionaryEntry *e = dict->head; e != NULL; e = e->next) {
      if (e->modified) {
         return TRUE;
      }
   }
   return FALSE;
}

void Dictionary_Dump(Dictionary *dict)
{
   bool keyed = dict->keySafe != NULL || dict->dataKey != NULL;

   for (DictionaryEntry *e = dict->head; e != NULL; e = e->next) {
      if (e->level == DICT_LEVEL_DEFAULT) {
         continue;
      }
      // With keys present, the values of names that IsSecretName picks out are kept out of the
      // log. Their names still appear.
      if (keyed && IsSecretName(e)) {
         Log("DICT %25s = <not printed>\n", e->name);
         continue;
      }
      switch (e->type) {
      case DICT_UNTYPED:
      case DICT_STRING:
         Log("DICT %25s = %s\n", e->name, e->v.s ? e->v.s : "");
         break;
      case DICT_BOOL:
         Log("DICT %25s = %s\n", e->name, e->v.b ? "TRUE" : "FALSE");
         break;
      case DICT_LONG:
         Log("DICT %25s = %i\n", e->name, e->v.l);
         break;
      case DICT_TRISTATE:
         Log("DICT %25s = %i\n", e->name, e->v.t);
         break;
      case DICT_DOUBLE:
         Log("DICT %25s = %g\n", e->name, e->v.d);
         break;
      case DICT_INT64:
         Log("DICT %25s = %lld\n", e->name, (long long)e->v.i64);
         break;
      default:
         Log("DICT %25s = <unknown parameter type>\n", e->name);
         break;
      }
   }
}


/*
 * Pairs as text.
 */

static bool SplitPairText(const char *text, std::string *name, const char **value)
{
   // Splits at the first '=' and trims nothing: "a=b=c" gives name "a" and value "b=c", and "a="
   // gives an empty value. Text without '=' or with an empty name is refused. The value points
   // into text and is valid as long as that is.
   const char *eq = strchr(text, '=');
   if (eq == NULL || eq == text) {
      return false;
   }
   name->assign(text, eq - text);
   *value = eq + 1;
   return true;
}

Bool Dictionary_SetFromString(Dictionary *dict, const char *text)
{
   std::string name;
   const char *value;

   if (!SplitPairText(text, &name, &value)) {
      return FALSE;
   }
   // The value goes in as untyped text, so an entry that already has a type parses it as that
   // type.
   DictSet(dict, &value, DICT_UNTYPED, name.c_str());
   return TRUE;
}

Bool Dictionary_AddDefaultFromString(Dictionary *dict, const char *text)
{
   std::string name;
   const char *value;

   if (!SplitPairText(text, &name, &value)) {
      return FALSE;
   }
   // A default remembered by an earlier read counts as defined too, so defaults from text must be
   // added before the name is first read.
   if (Dictionary_IsDefined(dict, name.c_str())) {
      DictionaryPostError("@&!*@*@(msg.dictionary.alreadyDefined.string)"
                          "Variable \"%s\" is already defined.\n", name.c_str());
      return FALSE;
   }
   // The entry is built by hand because DictSet would mark it as modified.
   DictionaryEntry *e = DictionaryNewEntry(dict, name, false);
   e->type = DICT_UNTYPED;
   e->v.s = Util_SafeStrdup(value);
   e->level = 2;
   return TRUE;
}


/*
 * Others.
 */

void Dictionary_Merge(Dictionary *into, Dictionary *from)
{
   bool fromEncrypted = from->keySafe != NULL;

   for (DictionaryEntry *s = from->head; s != NULL; s = s->next) {
      bool sourceSecret = fromEncrypted && !s->clearText;
      DictionaryEntry *d = DictionaryFindEntry(into, std::string_view(s->name, s->nameLength));
      if (d != NULL) {
         // Before comparing types, an untyped side is read as the type of the other. With a long
         // in from and the text "12" in into, the target first becomes the long 12 and is then
         // overwritten.
         if (d->type == DICT_UNTYPED && s->type != DICT_UNTYPED) {
            DictValue v;
            DictionaryParseValue(d->name, d->v.s ? d->v.s : "", s->type, &v);
            DictionaryFreeValue(d);
            d->type = s->type;
            d->v = v;
         }
         int type = s->type;
         DictValue sv = s->v;
         DictValue parsed;
         if (s->type == DICT_UNTYPED && d->type != DICT_UNTYPED) {
            DictionaryParseValue(s->name, s->v.s ? s->v.s : "", d->type, &parsed);
            sv = parsed;
            type = d->type;
         }
         // Both sides are typed and differ, so the target keeps its value and merging goes on with
         // the next entry.
         if (type != d->type) {
            Warning("type mismatch updating %s -- not changing\n", s->name);
            continue;
         }
         // In a target with a keySafe, an entry that is not clear text is replaced only by a value
         // that was not clear text in an encrypted source.
         if (into->keySafe != NULL && !d->clearText && !sourceSecret) {
            continue;
         }
         const void *p = (type == DICT_STRING || type == DICT_UNTYPED) ? (const void *)&sv.s
                                                                       : (const void *)&sv;
         DictSet(into, p, type | (d->clearText ? DICT_FLAG_CLEAR : 0), d->name);
         // The string made by parsing belongs to this function, since DictSet stored its own copy.
         // In other cases the string is still owned by the source entry.
         if (type == DICT_STRING && s->type == DICT_UNTYPED) {
            free(parsed.s);
         }
      } else if (sourceSecret || into->keySafe == NULL) {
         const void *p = (s->type == DICT_STRING || s->type == DICT_UNTYPED)
                            ? (const void *)&s->v.s : (const void *)&s->v;
         DictSet(into, p, s->type | (s->clearText ? DICT_FLAG_CLEAR : 0), s->name);
      }
   }
}

char *Dictionary_DeriveFileName(Dictionary *dict, const char *basePath, const char *name,
                                const char *suffix)
{
   char *value;

   if (suffix != NULL) {
      value = Dict_GetString(dict, NULL, "%s.%s", name, suffix);
   } else {
      value = Dict_GetString(dict, NULL, "%s", name);
   }
   // An empty value is treated like a missing one. The string is the caller's copy, so it is freed
   // on this path as well.
   if (value == NULL || *value == '\0') {
      free(value);
      return NULL;
   }
   char *path = Util_DeriveFileName(basePath, value, NULL);
   free(value);
   if (path == NULL) {
      Warning("%s: couldn't get filename\n", "Dictionary_DeriveFileName");
   }
   return path;
}

void Dictionary_MarshalAll(Dictionary *dict, char **buffer, size_t *size)
{
   Marshal(dict, false, buffer, size);
}

void Dictionary_MarshalChanged(Dictionary *dict, char **buffer, size_t *size)
{
   Marshal(dict, true, buffer, size);
}

void Dictionary_SetPrefixValues(Dictionary *dict, const char *prefix, DictionaryType type,
                                const void *value)
{
   size_t n = strlen(prefix);
   for (DictionaryEntry *e = dict->head; e != NULL; e = e->next) {
      // Entries already typed differently are skipped, so DictSet never changes a type other than
      // untyped here. It finds each entry by its own name and adds none, which keeps the walk
      // valid.
      if (e->nameLength >= n && strncmp(e->name, prefix, n) == 0 &&
          (e->type == DICT_UNTYPED || e->type == (int)type)) {
         DictSet(dict, value, type, e->name);
      }
   }
}
