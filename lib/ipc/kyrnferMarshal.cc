/*
 * The message table and the byte encoding of signatures. Every length read from a
 * payload is checked against what remains, in 64-bit arithmetic, before it is used.
 */
#include <stdlib.h>
#include <string.h>

#include "kyrnferInt.h"
#include "log.h"
#include "vm_assert.h"

// The two asserts pin the packet layout: the header takes exactly 24 bytes and the payload starts
// right behind it with no padding. Adding a header field therefore stops the build.
static_assert(sizeof(KyrnFerHeader) == 24, "wire header");
static_assert(offsetof(IPCPacket, payload) == offsetof(IPCPacket, hdr) + 24,
              "payload follows the header");

// Null until the first declaration, registration or explicit KyrnFerAllocTable call, and null
// again after KyrnFerFreeTable.
KyrnFerTable *kyrnferTable = nullptr;

extern "C" void
KyrnFerAllocTable(void)
{
   // Repeated calls leave an existing table alone, so callers need not track whether it exists. A
   // new one is zeroed, which makes the argPart and retPart of undeclared rows null and therefore
   // fine to pass to free.
   if (kyrnferTable == nullptr) {
      kyrnferTable = static_cast<KyrnFerTable *>(calloc(1, sizeof *kyrnferTable));
      ASSERT_MEM_ALLOC(kyrnferTable);
   }
}

// Row pointers handed out by KyrnFer_GetMsgType dangle after this call. The name and signature of
// a row are not freed, because the table only borrows them. Resetting the pointer lets a later
// KyrnFerAllocTable start afresh.
void
KyrnFerFreeTable(void)
{
   if (kyrnferTable == nullptr) {
      return;
   }
   for (auto &row : kyrnferTable->rows) {
      free(row.argPart);
      free(row.retPart);
   }
   free(kyrnferTable->filter);
   free(kyrnferTable);
   kyrnferTable = nullptr;
}

extern "C" const KyrnFerMsgType *
KyrnFer_GetMsgType(int number)
{
   // Numbers run from 1 to KYRNFER_MAX_MSG - 1; row 0 exists but is not handed out. Within the
   // range a row is returned even if no message was declared there.
   if (kyrnferTable == nullptr || number < 1 || number >= KYRNFER_MAX_MSG) {
      return nullptr;
   }
   return &kyrnferTable->rows[number];
}

// '*' is absent although it marks an array: when reading an array, UnmarshalArray takes the
// direction from the count pair that follows it.
static bool
IsOutputDirection(char c)
{
   return c == '<' || c == '&' || c == '$' || c == '|';
}

// Returns the offset of the first output pair, or the full length if there is none. Signatures are
// read two characters at a time, direction then letter: ">d>s<d" gives 4, so ">d>s" becomes the
// argument part and "<d" the return part.
extern "C" size_t
KyrnFer_SplitSignature(const char *sig)
{
   size_t i = 0;
   for (; sig[i] != '\0' && sig[i + 1] != '\0'; i += 2) {
      if (IsOutputDirection(sig[i])) {
         return i;
      }
   }
   return strlen(sig);
}

// Counts the pointers a caller supplies for the return part, matching the words UnmarshalFrom
// consumes for outputs. A block needs two, data and length; a double or 64-bit value needs one,
// unlike the two words it takes as an input. "<d&s<d" gives 1 + 1 + 1 = 3.
extern "C" int
KyrnFer_CountReturnSlots(const char *ret)
{
   int slots = 0;
   for (size_t i = 0; ret[i] != '\0' && ret[i + 1] != '\0'; i += 2) {
      char dir = ret[i];
      if ((dir == '&' || dir == '$' || dir == '*') &&
          strchr("adflsb.", ret[i + 1]) != nullptr) {
         slots += 1;   /* the array's pointer; its count pair follows */
         continue;
      }
      switch (ret[i + 1]) {
      case 'a': case 'd': case 'f': case 'l': case 's': slots += 1; break;
      case 'b': slots += 2; break;
      case 'v': break;
      default: NOT_REACHED();
      }
   }
   return slots;
}

// Fills a row and caches its split signature. The name and signature pointers are stored as given,
// so both strings must outlive the table. Handlers already registered for the number stay in
// place.
extern "C" void
KyrnFer_DeclareMessage(int number, const char *name, int kind, uint32 roleMask,
                       const char *signature, uint32 destClassMask, Bool mustSpecify)
{
   KyrnFerAllocTable();
   ASSERT(number >= 1 && number < KYRNFER_MAX_MSG);
   KyrnFerMsgType *row = &kyrnferTable->rows[number];
   // A number may be declared again, so the copies from the earlier declaration are released
   // before they are replaced.
   free(row->argPart);
   free(row->retPart);
   row->name = name;
   row->roleMask = roleMask;
   row->signature = signature;
   row->kind = kind;
   // The handler registration functions write this same field, so whichever call comes last
   // decides the mask.
   row->destClassMask = destClassMask;
   row->mustSpecifyDest = mustSpecify;
   size_t split = KyrnFer_SplitSignature(signature);
   row->argPart = strndup(signature, split);
   ASSERT_MEM_ALLOC(row->argPart);
   if (signature[split] != '\0') {
      row->retPart = strdup(signature + split);
      ASSERT_MEM_ALLOC(row->retPart);
      row->retSlots = KyrnFer_CountReturnSlots(row->retPart);
   } else {
      row->retPart = nullptr;
      row->retSlots = 0;
   }
}

// Clears all four handler kinds before the caller sets one, so a row holds at most one handler and
// the latest registration replaces an earlier one of any kind. The declared name and signature are
// left untouched, so registering may come before or after declaring.
static KyrnFerMsgType *
Row(int number)
{
   KyrnFerAllocTable();
   ASSERT(number >= 1 && number < KYRNFER_MAX_MSG);
   KyrnFerMsgType *row = &kyrnferTable->rows[number];
   row->handler = nullptr;
   row->intHandler = nullptr;
   row->doubleHandler = nullptr;
   row->int64Handler = nullptr;
   return row;
}

extern "C" void
KyrnFer_RegisterHandler(int number, uint32 mask, KyrnFerHandler fn)
{
   KyrnFerMsgType *row = Row(number);
   row->handler = fn;
   row->destClassMask = mask;
}

extern "C" void
KyrnFer_RegisterIntHandler(int number, uint32 mask, KyrnFerIntHandler fn)
{
   KyrnFerMsgType *row = Row(number);
   row->intHandler = fn;
   row->destClassMask = mask;
}

extern "C" void
KyrnFer_RegisterDoubleHandler(int number, uint32 mask, KyrnFerDoubleHandler fn)
{
   KyrnFerMsgType *row = Row(number);
   row->doubleHandler = fn;
   row->destClassMask = mask;
}

extern "C" void
KyrnFer_RegisterInt64Handler(int number, uint32 mask, KyrnFerInt64Handler fn)
{
   KyrnFerMsgType *row = Row(number);
   row->int64Handler = fn;
   row->destClassMask = mask;
}

// Releases the blocks that unmarshalled input words may point to: pointer arrays, element arrays
// and nested signatures. Call it only once those words are no longer used. Resetting the count
// makes a second call harmless and the scratch reusable.
extern "C" void
KyrnFer_ScratchFree(KyrnFerScratch *s)
{
   for (int i = 0; i < s->count; i++) {
      free(s->blocks[i]);
   }
   s->count = 0;
}

/* ---- marshalling ---- */

namespace {

// Appends to a packet, with hdr.length as the write position. Put may replace p when it grows the
// packet, so code must reread wr.p afterwards and not hold a payload pointer across a Put.
struct Writer {
   IPCPacket *p;

   void Put(const void *src, size_t n)
   {
      // The sum is formed in 64 bits so that a large n cannot wrap past the limit check; the cast
      // to uint32 below relies on that check.
      uint64 need = (uint64)p->hdr.length + n;
      ASSERT(need <= KYRNFER_MAX_PAYLOAD);
      if (need > p->capacity) {
         p = IPCGrowPacket(p, (uint32)need, p->hdr.length);
      }
      if (n != 0) {
         // A null source writes n zero bytes, which is how padding, array slot space and blocks
         // without data are produced.
         if (src != nullptr) {
            memcpy(p->payload + p->hdr.length, src, n);
         } else {
            memset(p->payload + p->hdr.length, 0, n);
         }
      }
      p->hdr.length += (uint32)n;
   }
   void Put32(uint32 v) { Put(&v, 4); }
};

// A double or 64-bit input occupies two words, but its whole value sits in the first; the second
// is a filler that callers step over.
uint64
Word64(const uintptr_t *w)
{
   return (uint64)w[0];
}

size_t
ElemSize(char letter)
{
   return letter == 'f' || letter == 'l' ? 8 : 4;
}

void MarshalInto(Writer &wr, const char *sig, const uintptr_t *words, int *used);

/* A nested record: its signature with the NUL, then its values behind their length. */
void
MarshalRecord(Writer &wr, const char *nsig, const uintptr_t *nwords)
{
   uint32 len = (uint32)strlen(nsig) + 1;
   wr.Put32(len);
   wr.Put(nsig, len);
   // The position is kept as an offset because writing the values may move the packet. A zero
   // length is written first and patched once the size is known: for ">d" the record is 4 + 3 + 4
   // + 4 = 15 bytes and the patched length is 4.
   uint32 at = wr.p->hdr.length;
   wr.Put32(0);
   int nused = 0;
   MarshalInto(wr, nsig, nwords, &nused);
   uint32 m = wr.p->hdr.length - at - 4;
   memcpy(wr.p->payload + at, &m, 4);
}

// Walks the signature and the words in step, and reports the words consumed through used. Arrays,
// blocks and nested records take two words, as do 'f' and 'l'; the other values take one and 'v'
// takes none.
void
MarshalInto(Writer &wr, const char *sig, const uintptr_t *words, int *used)
{
   int w = 0;
   for (size_t i = 0; sig[i] != '\0' && sig[i + 1] != '\0'; i += 2) {
      char dir = sig[i], letter = sig[i + 1];
      if (dir == '*' || dir == '&' || dir == '$') {
         const uint8 *elems = reinterpret_cast<const uint8 *>(words[w]);
         uint32 n = (uint32)words[w + 1];
         w += 2;
         wr.Put32(n);
         switch (letter) {
         case 's': {
            // Four zero bytes per element are reserved only for '*'. UnmarshalArray skips the same
            // n * 4 bytes for an input string array and expects none for an output one, so both
            // sides must change together.
            if (dir == '*') {
               wr.Put(nullptr, (size_t)n * 4);   /* where the receiver builds its array */
            }
            char *const *strs = reinterpret_cast<char *const *>(elems);
            for (uint32 k = 0; k < n; k++) {
               const char *s = strs[k];
               // The length includes the NUL, which keeps a null string (length 0) distinct from
               // an empty one (length 1). ReadString relies on this.
               uint32 len = s == nullptr ? 0 : (uint32)strlen(s) + 1;
               wr.Put32(len);
               wr.Put(s, len);
            }
            break;
         }
         case 'a': {
            /* Elements are bytes in memory and travel packed four to a word. */
            wr.Put(elems, n);
            // Pads to a multiple of four: n = 5 adds 3 bytes and n = 8 adds none. The reader
            // computes the same size as (n + 3) / 4 * 4.
            wr.Put(nullptr, (4 - n % 4) % 4);
            break;
         }
         case 'd': case 'f': case 'l':
            wr.Put(elems, (size_t)n * ElemSize(letter));
            break;
         case 'b': {
            const KyrnFerBlock *blocks = reinterpret_cast<const KyrnFerBlock *>(elems);
            for (uint32 k = 0; k < n; k++) {
               wr.Put32((uint32)blocks[k].length);
               wr.Put(blocks[k].data, (size_t)(uint32)blocks[k].length);
            }
            break;
         }
         case '.': {
            const KyrnFerRecord *recs = reinterpret_cast<const KyrnFerRecord *>(elems);
            for (uint32 k = 0; k < n; k++) {
               MarshalRecord(wr, recs[k].signature, recs[k].words);
            }
            break;
         }
         default:
            NOT_REACHED();
         }
         // The count was already taken from the word after the array pointer, so its pair is
         // stepped over without consuming another word or writing the count twice.
         if (sig[i + 2] != '\0' && sig[i + 3] != '\0') {
            i += 2;   /* the count pair */
         }
         continue;
      }
      switch (letter) {
      case 'd': case 'a': wr.Put32((uint32)words[w]); w += 1; break;
      case 'f': case 'l': { uint64 v = Word64(&words[w]); wr.Put(&v, 8); w += 2; break; }
      case 's': {
         const char *s = reinterpret_cast<const char *>(words[w]);
         uint32 len = s == nullptr ? 0 : (uint32)strlen(s) + 1;
         wr.Put32(len);
         wr.Put(s, len);
         w += 1;
         break;
      }
      case 'b': {
         const void *b = reinterpret_cast<const void *>(words[w]);
         uint32 len = (uint32)words[w + 1];
         wr.Put32(len);
         wr.Put(b, len);
         w += 2;
         break;
      }
      // The sender passes a record as two words, a signature and a pointer to its values. The
      // receiver gets it differently: the signature followed by the values inline in the same word
      // array.
      case '.':
         MarshalRecord(wr, reinterpret_cast<const char *>(words[w]),
                       reinterpret_cast<const uintptr_t *>(words[w + 1]));
         w += 2;
         break;
      case 'v': break;
      default: NOT_REACHED();
      }
   }
   *used = w;
}

} // namespace

// Appends the values to whatever the packet already holds. The caller must continue with the
// returned packet, since growing may have replaced the one passed in.
extern "C" IPCPacket *
KyrnFerMarshal(const char *signature, IPCPacket *packet, const uintptr_t *words,
               int *wordsUsed)
{
   Writer wr{ packet };
   int used = 0;
   MarshalInto(wr, signature, words, &used);
   if (wordsUsed != nullptr) {
      *wordsUsed = used;
   }
   return wr.p;
}

/* ---- unmarshalling ---- */

namespace {

// A cursor over the unread bytes together with the word array being filled. For input pairs the
// words are results; for output pairs they already hold the caller's destination pointers. p and
// left must move together, as the bounds checks depend on left.
struct Reader {
   const uint8 *p;
   uint64 left;
   uintptr_t *words;
   int capacity;
   int w;
   KyrnFerScratch *scratch;

   bool Get32(uint32 *v)
   {
      if (left < 4) {
         return false;
      }
      // Copied bytewise because strings and blocks travel without padding, so a length may start
      // at any address.
      memcpy(v, p, 4);
      p += 4;
      left -= 4;
      return true;
   }
   bool Room(int n) const { return w + n <= capacity; }
   // Takes ownership of the block in either case: it is recorded for KyrnFer_ScratchFree, or freed
   // here if there is no room or no scratch. After a false return the caller must not touch or
   // free it.
   bool Keep(void *block)
   {
      if (scratch == nullptr || scratch->count >= (int)(sizeof scratch->blocks /
                                                        sizeof scratch->blocks[0])) {
         free(block);
         return false;
      }
      scratch->blocks[scratch->count++] = block;
      return true;
   }
};

bool IsOut(char dir) { return IsOutputDirection(dir); }

void *
HeapCopy(const void *src, size_t n)
{
   // At least one byte is requested, so a zero-length copy still yields a pointer that can be
   // freed and is not mistaken for failure.
   void *d = malloc(n == 0 ? 1 : n);
   if (d == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
   }
   memcpy(d, src, n);
   return d;
}

// Yields a pointer into the payload without copying, so it lasts only as long as the packet.
// Length 0 gives null; otherwise the last counted byte must be NUL, which keeps later strlen calls
// inside the payload.
bool
ReadString(Reader &r, const char **out)
{
   uint32 n;
   if (!r.Get32(&n) || n > r.left) {
      return false;
   }
   if (n == 0) {
      *out = nullptr;
      return true;
   }
   if (r.p[n - 1] != '\0') {
      return false;
   }
   *out = reinterpret_cast<const char *>(r.p);
   r.p += n;
   r.left -= n;
   return true;
}

bool UnmarshalFrom(Reader &r, const char *sig, int depth);

/*
 * One element of a record array into rec: its signature (in place, or a heap copy when
 * copy is set), then its values: strings and blocks in place, or heap copies.
 */
bool
ReadRecord(Reader &r, bool copy, KyrnFerRecord *rec)
{
   uint32 n, m;
   if (!r.Get32(&n) || n == 0 || n > r.left || n > 2 * KYRNFER_MAX_WORDS + 1 ||
       r.p[n - 1] != '\0') {
      return false;
   }
   const char *sig = reinterpret_cast<const char *>(r.p);
   // An embedded NUL would make the signature end earlier than its stated length, and the loops
   // here that run to n would disagree with those that stop at NUL.
   if (strlen(sig) != n - 1) {
      return false;
   }
   for (uint32 i = 0; i + 1 < n - 1; i += 2) {
      if (sig[i] != '>' || strchr("adflsbv", sig[i + 1]) == nullptr) {
         return false;   /* only values in, and no arrays or records of its own */
      }
   }
   r.p += n;
   r.left -= n;
   if (!r.Get32(&m) || m > r.left) {
      return false;
   }
   uintptr_t *words = rec->words;
   // The inner reader sees only the m bytes of this record, so its values cannot run into the next
   // element. It has no scratch because the signature check above has ruled out the arrays and
   // nested records that need one.
   Reader in{ r.p, m, words, KYRNFER_MAX_ARG_WORDS, 0, nullptr };
   if (!UnmarshalFrom(in, sig, 1) || in.left != 0) {
      /* Nothing of a failed element is the caller's to free. */
      memset(words, 0, KYRNFER_MAX_WORDS * sizeof(uintptr_t));
      return false;
   }
   // This is set only after the values have parsed. In an output array a failed element thus keeps
   // its null signature, and KyrnFer_FreeRecords skips its values.
   rec->signature = copy ? static_cast<char *>(HeapCopy(sig, n)) : sig;
   if (copy) {
      /* The values must outlive the reply: strings and blocks become the caller's. */
      int w = 0;
      for (uint32 i = 0; i + 1 < n - 1; i += 2) {
         char l = sig[i + 1];
         if (l == 's' && words[w] != 0) {
            const char *s = reinterpret_cast<const char *>(words[w]);
            words[w] = reinterpret_cast<uintptr_t>(HeapCopy(s, strlen(s) + 1));
         } else if (l == 'b') {
            // An empty block still points into the payload at this stage. It becomes null because
            // KyrnFer_FreeRecords will pass the word to free.
            words[w] = words[w + 1] == 0
                          ? 0
                          : reinterpret_cast<uintptr_t>(
                               HeapCopy(reinterpret_cast<const void *>(words[w]),
                                        words[w + 1]));
         }
         // Steps over as many words as UnmarshalFrom produced for the pair; KyrnFer_FreeRecords
         // uses the same rule. For ">l>s" the string is in word 2, not word 1.
         w += l == 'f' || l == 'l' || l == 'b' ? 2 : l == 'v' ? 0 : 1;
      }
   }
   r.p += m;
   r.left -= m;
   return true;
}

/* A block array ("b") or a record array ("."), either direction. */
bool
UnmarshalElements(Reader &r, char letter, bool output, uint32 n)
{
   /* Every element takes at least its length words: a count that cannot fit fails. */
   uint64 least = letter == 'b' ? 4 : 9;
   // A block needs its 4-byte length; a record needs 4 for the signature length, 1 for the NUL and
   // 4 for the value length, hence 9. Testing this before calloc ties the allocation to bytes that
   // really arrived.
   if ((uint64)n * least > r.left || !r.Room(2)) {
      return false;
   }
   int32 *countOut = output ? reinterpret_cast<int32 *>(r.words[r.w + 1]) : nullptr;
   void **arrOut = output ? reinterpret_cast<void **>(r.words[r.w]) : nullptr;
   if (n == 0) {
      if (output) {
         *arrOut = nullptr;
         *countOut = 0;
      } else {
         r.words[r.w] = 0;
         r.words[r.w + 1] = 0;
      }
      r.w += 2;
      return true;
   }
   // An input record array is a single block: n records first, then KYRNFER_MAX_WORDS words for
   // each. One scratch entry is therefore enough to release it.
   size_t elem = letter == 'b' ? sizeof(KyrnFerBlock)
                               : sizeof(KyrnFerRecord) + KYRNFER_MAX_WORDS * sizeof(uintptr_t);
   uint8 *arr = static_cast<uint8 *>(calloc(n, elem));
   if (arr == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
   }
   if (output) {
      if (letter == '.') {
         /* Each record's words are a heap block of their own, as the caller frees them. */
         free(arr);
         arr = static_cast<uint8 *>(calloc(n, sizeof(KyrnFerRecord)));
         if (arr == nullptr) {
            Panic("MEM_ALLOC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
         }
      }
      *arrOut = arr;
      *countOut = (int32)n;   /* also when an element fails: the caller frees the rest */
   } else if (!r.Keep(arr)) {
      return false;
   }
   r.w += 2;
   for (uint32 k = 0; k < n; k++) {
      if (letter == 'b') {
         KyrnFerBlock *b = reinterpret_cast<KyrnFerBlock *>(arr) + k;
         uint32 len;
         if (!r.Get32(&len) || len > r.left) {
            return false;
         }
         // An input block refers to the payload directly. An output block is copied to the heap,
         // with null for length 0, so that it outlives the packet and KyrnFer_FreeBlocks can free
         // it.
         b->length = len;
         b->data = output ? (len == 0 ? nullptr : HeapCopy(r.p, len))
                          : const_cast<uint8 *>(r.p);
         r.p += len;
         r.left -= len;
         continue;
      }
      KyrnFerRecord *rec = reinterpret_cast<KyrnFerRecord *>(arr) + k;
      if (output) {
         rec->words = static_cast<uintptr_t *>(calloc(KYRNFER_MAX_WORDS, sizeof(uintptr_t)));
         if (rec->words == nullptr) {
            Panic("MEM_ALLOC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
         }
      } else {
         // Record k takes the k-th slice of the word area behind the n records, so these words
         // must not be freed separately.
         rec->words = reinterpret_cast<uintptr_t *>(arr + n * sizeof(KyrnFerRecord)) +
                      (size_t)k * KYRNFER_MAX_WORDS;
      }
      if (!ReadRecord(r, output, rec)) {
         return false;
      }
   }
   if (!output) {
      // The position has already moved past this pair, hence the minus 2. The pointer and count
      // are stored only after all elements have parsed.
      r.words[r.w - 2] = reinterpret_cast<uintptr_t>(arr);
      r.words[r.w - 1] = n;
   }
   return true;
}

bool
UnmarshalArray(Reader &r, char dir, char letter, char countDir, char countLetter)
{
   if (countLetter != 'd') {
      return false;
   }
   uint32 n;
   if (!r.Get32(&n)) {
      return false;
   }
   // Blocks and records have elements of varying size, so they cannot use the fixed size
   // calculation below.
   if (letter == 'b' || letter == '.') {
      return UnmarshalElements(r, letter, IsOut(countDir), n);
   }
   uint64 bytes;
   switch (letter) {
   case 'a': bytes = ((uint64)n + 3) / 4 * 4; break;
   case 'f': case 'l': bytes = (uint64)n * 8; break;
   case 'd': bytes = (uint64)n * 4; break;
   case 's': bytes = (uint64)n * 4; break;   /* slot space; the strings follow */
   default: return false;
   }
   // The size is computed in 64 bits: a count of 0x40000000 four-byte elements would be 0 in 32
   // bits and pass the test.
   if (bytes > r.left || !r.Room(2)) {
      return false;
   }
   bool output = IsOut(countDir);
   if (output) {
      void **arrOut = reinterpret_cast<void **>(r.words[r.w]);
      int32 *countOut = reinterpret_cast<int32 *>(r.words[r.w + 1]);
      r.w += 2;
      if (n != 0) {
         if (letter == 's') {
            /* An output string array carries no slot space. */
            if ((uint64)n * 4 > r.left) {
               return false;
            }
            char **strs = static_cast<char **>(calloc(n, sizeof(char *)));
            if (strs == nullptr) {
               Panic("MEM_ALLOC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
            }
            *arrOut = strs;
            // The pointer array starts zeroed and is already stored for the caller. If a string
            // fails, the full count is reported and the remaining entries are null, so the caller
            // can free the array uniformly.
            for (uint32 k = 0; k < n; k++) {
               const char *s;
               if (!ReadString(r, &s)) {
                  *countOut = (int32)n;
                  return false;
               }
               strs[k] = s == nullptr ? nullptr : static_cast<char *>(HeapCopy(s, strlen(s) + 1));
            }
         } else {
            void *arr = HeapCopy(r.p, bytes);
            *arrOut = arr;
            r.p += bytes;
            r.left -= bytes;
         }
      } else {
         *arrOut = nullptr;
      }
      *countOut = (int32)n;
      return true;
   }
   if (n == 0) {
      r.words[r.w] = 0;
      r.words[r.w + 1] = 0;
      r.w += 2;
      if (letter == 's') {
         return true;
      }
      return true;
   }
   // The reserved slot space is skipped unread, and a separate array of pointers goes into the
   // scratch. The strings themselves stay in the payload.
   if (letter == 's') {
      /* The pointers are 64 bits on this host: they live beside the packet. */
      r.p += bytes;
      r.left -= bytes;
      const char **strs = static_cast<const char **>(calloc(n, sizeof(char *)));
      ASSERT_MEM_ALLOC(strs);
      if (!r.Keep(strs)) {
         return false;
      }
      for (uint32 k = 0; k < n; k++) {
         if (!ReadString(r, &strs[k])) {
            return false;
         }
      }
      r.words[r.w] = reinterpret_cast<uintptr_t>(strs);
   } else {
      // Fixed-size input elements are used in place, so this pointer is valid only while the
      // payload is.
      r.words[r.w] = reinterpret_cast<uintptr_t>(r.p);
      r.p += bytes;
      r.left -= bytes;
   }
   r.words[r.w + 1] = n;
   r.w += 2;
   return true;
}

// Reads one value per pair and moves the byte and word positions together. It stops at the first
// failure without undoing anything, so earlier outputs stay stored. Depth is 0 for the message's
// own signature and grows by one for each nested record.
bool
UnmarshalFrom(Reader &r, const char *sig, int depth)
{
   for (size_t i = 0; sig[i] != '\0' && sig[i + 1] != '\0'; i += 2) {
      char dir = sig[i], letter = sig[i + 1];
      if (depth > 0 && dir != '>' && dir != '*') {
         /* A peer's nested signature may only carry values in. */
         return false;
      }
      if (dir == '*' || dir == '&' || dir == '$') {
         if (sig[i + 2] == '\0' || sig[i + 3] == '\0') {
            return false;
         }
         if ((depth > 0 && sig[i + 2] != '>') ||
             !UnmarshalArray(r, dir, letter, sig[i + 2], sig[i + 3])) {
            return false;
         }
         i += 2;
         continue;
      }
      bool out = IsOut(dir);
      switch (letter) {
      case 'a': case 'd': {
         uint32 v;
         if (!r.Room(1) || !r.Get32(&v)) {
            return false;
         }
         if (out) {
            if (letter == 'a') {
               *reinterpret_cast<uint8 *>(r.words[r.w]) = (uint8)v;
            } else {
               *reinterpret_cast<int32 *>(r.words[r.w]) = (int32)v;
            }
         } else {
            // Inputs are sign-extended to the full word: 0xFF gives -1 for 'a', and 0xFFFFFFFF
            // gives -1 for 'd'.
            r.words[r.w] = letter == 'a' ? (uintptr_t)(intptr_t)(int8)(uint8)v
                                         : (uintptr_t)(intptr_t)(int32)v;
         }
         r.w += 1;
         break;
      }
      case 'f': case 'l': {
         // An output uses one word, the destination pointer, while an input fills two, the value
         // and a zero filler, as MarshalInto expects.
         if (r.left < 8 || !r.Room(out ? 1 : 2)) {
            return false;
         }
         if (out) {
            memcpy(reinterpret_cast<void *>(r.words[r.w]), r.p, 8);
            r.w += 1;
         } else {
            uint64 v;
            memcpy(&v, r.p, 8);
            r.words[r.w] = (uintptr_t)v;
            r.words[r.w + 1] = 0;
            r.w += 2;
         }
         r.p += 8;
         r.left -= 8;
         break;
      }
      case 's': {
         const char *s;
         if (!r.Room(1) || !ReadString(r, &s)) {
            return false;
         }
         if (out) {
            *reinterpret_cast<char **>(r.words[r.w]) =
               s == nullptr ? nullptr : static_cast<char *>(HeapCopy(s, strlen(s) + 1));
         } else {
            r.words[r.w] = reinterpret_cast<uintptr_t>(s);
         }
         r.w += 1;
         break;
      }
      case 'b': {
         uint32 n;
         if (!r.Room(2) || !r.Get32(&n) || n > r.left) {
            return false;
         }
         if (out) {
            *reinterpret_cast<void **>(r.words[r.w]) =
               (int32)n <= 0 ? nullptr : HeapCopy(r.p, n);
            *reinterpret_cast<int32 *>(r.words[r.w + 1]) = (int32)n;
         } else {
            r.words[r.w] = reinterpret_cast<uintptr_t>(r.p);
            r.words[r.w + 1] = n;
         }
         r.p += n;
         r.left -= n;
         r.w += 2;
         break;
      }
      case '.': {
         uint32 n;
         if (out || depth >= 2 || !r.Room(1) || !r.Get32(&n)) {
            return false;
         }
         if (n == 0 || n > r.left || (uint64)n > 4u * (uint64)(KYRNFER_MAX_WORDS - r.w) ||
             r.p[n - 1] != '\0') {
            return false;
         }
         // The signature is copied and kept in the scratch, so it is released by
         // KyrnFer_ScratchFree and not by whoever receives the words.
         char *nsig = static_cast<char *>(HeapCopy(r.p, n));
         if (!r.Keep(nsig)) {
            return false;
         }
         r.p += n;
         r.left -= n;
         r.words[r.w++] = reinterpret_cast<uintptr_t>(nsig);
         uint32 m;
         if (!r.Get32(&m) || m > r.left) {
            return false;
         }
         // The inner reader shares the word array and scratch but starts at the current word and
         // is limited to the record's m bytes. A record ">d>s" thus adds three words: signature,
         // integer and string. All m bytes must be consumed, and the word position is taken back
         // afterwards.
         Reader inner{ r.p, m, r.words, r.capacity, r.w, r.scratch };
         if (!UnmarshalFrom(inner, nsig, depth + 1) || inner.left != 0) {
            return false;
         }
         r.w = inner.w;
         r.p += m;
         r.left -= m;
         break;
      }
      case 'v':
         break;
      default:
         return false;
      }
   }
   return true;
}

} // namespace

// For output pairs, words must hold valid destination pointers on entry; input words are filled in
// and may point into the payload or the scratch, so both must outlive their use. After a failure,
// outputs already stored still belong to the caller, and the scratch still needs freeing.
extern "C" Bool
KyrnFerUnmarshal(const char *signature, const uint8 *payload, int32 length,
                 uintptr_t *words, int capacity, int *wordsProduced, KyrnFerScratch *scratch)
{
   if (length < 0) {
      return FALSE;
   }
   Reader r{ payload, (uint64)length, words, capacity, 0, scratch };
   bool ok = UnmarshalFrom(r, signature, 0);
   if (wordsProduced != nullptr) {
      *wordsProduced = r.w;
   }
   // Leftover bytes count as failure, since they mean the payload does not match the signature.
   return ok && r.w <= KYRNFER_MAX_ARG_WORDS && r.left == 0;
}

// For output block arrays, whose data are separate heap copies. Input arrays must not come here:
// their data lie in the payload. After a failed read, the unread entries are null and are freed
// without effect.
extern "C" void
KyrnFer_FreeBlocks(KyrnFerBlock *blocks, uint32 count)
{
   if (blocks == nullptr) {
      return;
   }
   for (uint32 k = 0; k < count; k++) {
      free(blocks[k].data);
   }
   free(blocks);
}

// For output record arrays, where the signature, the words and the strings and blocks within are
// heap blocks of their own. Input record arrays belong to the scratch instead.
extern "C" void
KyrnFer_FreeRecords(KyrnFerRecord *records, uint32 count)
{
   if (records == nullptr) {
      return;
   }
   for (uint32 k = 0; k < count; k++) {
      const char *sig = records[k].signature;
      uintptr_t *words = records[k].words;
      // A record that failed to parse has words but no signature, so only its word array is
      // released.
      if (sig != nullptr && words != nullptr) {
         int w = 0;
         for (size_t i = 0; sig[i] != '\0' && sig[i + 1] != '\0'; i += 2) {
            char l = sig[i + 1];
            if (l == 's' || l == 'b') {
               free(reinterpret_cast<void *>(words[w]));
            }
            w += l == 'f' || l == 'l' || l == 'b' ? 2 : l == 'v' ? 0 : 1;
         }
      }
      // The values are found through the words and the signature, so both are freed only after the
      // loop.
      free(words);
      free(const_cast<char *>(sig));
   }
   free(records);
}
