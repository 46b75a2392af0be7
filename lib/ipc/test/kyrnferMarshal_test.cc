/*
 * Message encoding: golden payloads, failures a hostile payload must produce, and both
 * directions against an independent python encoder for the test signatures and the
 * MKS rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ipc.h"

namespace {

// Each test runs between its own IPC_Init and IPC_Shutdown. Teardown calls KyrnFer_Exit first,
// while the IPC layer it sits on is still up.
class IpcMarshal : public ::testing::Test {
protected:
   void SetUp() override { IPC_Init(nullptr); }
   void TearDown() override
   {
      KyrnFer_Exit();
      IPC_Shutdown();
   }

   // Marshals words into an empty packet and returns a copy of the payload. The words follow the
   // signature: one slot for a 'd' or 's', two for an array (pointer, count). When given, used
   // receives the number of slots the marshaller consumed.
   std::vector<uint8_t> Encode(const char *sig, const std::vector<uintptr_t> &words,
                               int *used = nullptr)
   {
      IPCPacket *p = IPCAllocPacket(0);
      p->hdr.length = 0;
      int u = 0;
      // The marshaller hands back a packet pointer, and from here on only that one may be read and
      // freed, so p has to be overwritten.
      p = KyrnFerMarshal(sig, p, words.data(), &u);
      if (used != nullptr) {
         *used = u;
      }
      std::vector<uint8_t> out(p->payload, p->payload + p->hdr.length);
      IPCFreePacket(p);
      return out;
   }
};

uintptr_t
W(const void *p)
{
   return reinterpret_cast<uintptr_t>(p);
}

// Takes ints so that characters, 0xff and plain numbers can share one list; each is cut to its low
// byte.
std::vector<uint8_t>
Bytes(std::initializer_list<int> b)
{
   std::vector<uint8_t> v;
   for (int x : b) {
      v.push_back((uint8_t)x);
   }
   return v;
}

TEST_F(IpcMarshal, GoldenPayloads)
{
   // A string's length includes its NUL, which leaves 0 free to mean a null pointer: null is
   // length 0 with no bytes, while "" is length 1 followed by the NUL.
   EXPECT_EQ(Encode(">s", { 0 }), Bytes({ 0, 0, 0, 0 }));
   EXPECT_EQ(Encode(">s", { W("") }), Bytes({ 1, 0, 0, 0, 0 }));
   uint8_t five[5] = { 1, 2, 3, 4, 5 };
   // The count 5 is followed by the five bytes and three zero bytes, which bring the array to a
   // multiple of four.
   EXPECT_EQ(Encode("*a>d", { W(five), 5 }),
             Bytes({ 5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0 }));
   const char *strs[2] = { "ab", "c" };
   int used = 0;
   auto two = Encode("*s>d", { W(strs), 2 }, &used);
   // After the count 2 come eight zero bytes, then each string with its own length: 3 for "ab" and
   // 2 for "c", NUL included. Strings are not padded, so the second length starts right behind the
   // first NUL.
   EXPECT_EQ(two, Bytes({ 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0, 2, 0,
                          0, 0, 'c', 0 }));
   // The two slots are the array pointer and its count. The strings behind the pointer take no
   // slots of their own.
   EXPECT_EQ(used, 2);

   /* The receiver sees the strings in place and the count. */
   uintptr_t words[16] = {};
   int produced = 0;
   KyrnFerScratch scratch = {};
   ASSERT_TRUE(KyrnFerUnmarshal("*s>d", two.data(), (int32)two.size(), words, 16, &produced,
                                &scratch));
   EXPECT_EQ(produced, 2);
   // The pointer array and its strings are read before KyrnFer_ScratchFree, because what words[0]
   // refers to may not be used after it.
   auto **got = reinterpret_cast<const char **>(words[0]);
   EXPECT_STREQ(got[0], "ab");
   EXPECT_STREQ(got[1], "c");
   EXPECT_EQ(words[1], 2u);
   KyrnFer_ScratchFree(&scratch);

   /* No string arrives as a null pointer, an empty one as "". */
   auto none = Encode(">s", { 0 });
   ASSERT_TRUE(KyrnFerUnmarshal(">s", none.data(), 4, words, 16, &produced, nullptr));
   EXPECT_EQ(words[0], 0u);
   auto empty = Encode(">s", { W("") });
   ASSERT_TRUE(KyrnFerUnmarshal(">s", empty.data(), 5, words, 16, &produced, nullptr));
   EXPECT_STREQ(reinterpret_cast<const char *>(words[0]), "");
}

TEST_F(IpcMarshal, HostilePayloadsFail)
{
   struct Case {
      const char *what;
      const char *sig;
      std::vector<uint8_t> payload;
      bool output;   /* read as a reply, through output pointers */
   };
   // The overflow rows pick counts that go wrong in 32-bit arithmetic. 0x40000000 ints of 4 bytes
   // and 0x20000000 doubles of 8 bytes both come to 2^32, which wraps to 0 and would pass a naive
   // length check. 0x3fffffff times 4 is 0xfffffffc, which is -4 when read as signed.
   const std::vector<Case> cases = {
      { "request string without NUL", ">s", Bytes({ 2, 0, 0, 0, 'a', 'b' }), false },
      { "reply string without NUL", "<s", Bytes({ 2, 0, 0, 0, 'a', 'b' }), true },
      { "one byte too many", ">d", Bytes({ 1, 0, 0, 0, 9 }), false },
      { "short integer", ">d", Bytes({ 1, 0, 0 }), false },
      { "string longer than payload", ">s", Bytes({ 0xff, 0xff, 0xff, 0xff, 0 }), false },
      { "array count overflows", "*d>d", Bytes({ 0, 0, 0, 0x40, 1, 2, 3, 4 }), false },
      { "double array overflows", "*f>d", Bytes({ 0, 0, 0, 0x20, 1, 2, 3, 4 }), false },
      { "string array overflows", "*s>d", Bytes({ 0xff, 0xff, 0xff, 0x3f }), false },
      { "reply array overflows", "&d<d", Bytes({ 0xff, 0xff, 0xff, 0xff }), true },
      { "block longer than payload", ">b", Bytes({ 5, 0, 0, 0, 1 }), false },
      /* A nested signature that would store through a word the peer chose. */
      { "nested output pair", ">.",
        Bytes({ 3, 0, 0, 0, '<', 'd', 0, 4, 0, 0, 0, 7, 0, 0, 0 }), false },
      { "nested three deep", ">.",
        Bytes({ 3, 0, 0, 0, '>', '.', 0, 19, 0, 0, 0, 3, 0, 0, 0, '>', '.', 0, 8, 0, 0, 0, 3,
                0, 0, 0, '>', 'd', 0 }),
        false },
      { "nested signature too long", ">.",
        std::vector<uint8_t>(4 + 70, 0), false },
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      uintptr_t words[16] = {};
      int32 outInt = 0;
      char *outStr = nullptr;
      int32 *outArr = nullptr;
      // A request fills words itself, so they can start as zero. A reply stores through them, so
      // they must point at real variables: a char pointer for "<s", or an array pointer plus a
      // count for "&d<d".
      if (c.output) {
         words[0] = W(c.sig[1] == 's' ? static_cast<void *>(&outStr)
                                      : static_cast<void *>(&outArr));
         words[1] = W(&outInt);
      }
      int produced = 0;
      KyrnFerScratch scratch = {};
      EXPECT_FALSE(KyrnFerUnmarshal(c.sig, c.payload.data(), (int32)c.payload.size(), words,
                                    16, &produced, &scratch));
      // The scratch is released after a failure too, since decoding may have stopped partway. The
      // outputs start as null, so freeing them does nothing unless something was stored.
      KyrnFer_ScratchFree(&scratch);
      free(outStr);
      free(outArr);
   }
   /* A failed reply keeps what it stored before the failure. */
   {
      auto bad = Bytes({ 9, 0, 0, 0, 2, 0, 0, 0, 'x', 'y' });
      int32 first = 0;
      // The value 1 is a marker that is never dereferenced. Starting from null would not show
      // whether the decoder had left the pointer alone or stored a null string in it.
      char *str = reinterpret_cast<char *>(1);
      uintptr_t outs[16] = { W(&first), W(&str) };
      int produced = 0;
      EXPECT_FALSE(KyrnFerUnmarshal("<d<s", bad.data(), (int32)bad.size(), outs, 16, &produced,
                                    nullptr));
      EXPECT_EQ(first, 9);
      EXPECT_EQ(str, reinterpret_cast<char *>(1));   /* not reached */
   }
   /* A valid nested record of input pairs is accepted. */
   auto ok = Bytes({ 3, 0, 0, 0, '>', 'd', 0, 4, 0, 0, 0, 7, 0, 0, 0 });
   uintptr_t words[16] = {};
   int produced = 0;
   KyrnFerScratch scratch = {};
   ASSERT_TRUE(KyrnFerUnmarshal(">.", ok.data(), (int32)ok.size(), words, 16, &produced,
                                &scratch));
   // The nested signature takes the first word and its single value the second, so one ">." pair
   // produces two words here.
   EXPECT_EQ(produced, 2);
   EXPECT_EQ(words[1], 7u);
   KyrnFer_ScratchFree(&scratch);
}

/*
 * Arrays of blocks and of nested records: the payload the wire rules give (each element
 * in its single-value encoding behind the count), the handler's elements in place, the
 * sender's heap copies from a reply, and the slots a return part of them counts.
 */
TEST_F(IpcMarshal, BlockAndRecordArrays)
{
   char ab[] = "ab";
   KyrnFerBlock blocks[2] = { { ab, 2 }, { nullptr, 0 } };
   auto b = Encode("*b>d", { W(blocks), 2 });
   // Each block is its length and then its bytes, without padding: 4 for the count, 4 + 2 for "ab"
   // and 4 for the empty block make 14 bytes. The null data pointer of the empty block leaves no
   // trace.
   EXPECT_EQ(b, Bytes({ 2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0 }));
   uintptr_t inner[2] = { 7, W("x") };
   KyrnFerRecord recs[1] = { { ">d>s", inner } };
   int used = 0;
   // Three slots are used: the record array, its count 1 and the separate value 9. The two words
   // inside the record are reached through recs and are not counted.
   auto r = Encode("*.>d>d", { W(recs), 1, 9 }, &used);
   EXPECT_EQ(used, 3);
   // Behind the count 1, the record gives its signature length 5 (">d>s" and its NUL) and then its
   // value length 10: 4 for the integer 7, 4 for the string length and 2 for "x" with its NUL. The
   // trailing 9 belongs to the outer signature.
   EXPECT_EQ(r, Bytes({ 1, 0, 0, 0, 5, 0, 0, 0, '>', 'd', '>', 's', 0, 10, 0, 0, 0, 7, 0, 0, 0,
                        2, 0, 0, 0, 'x', 0, 9, 0, 0, 0 }));

   /* A handler sees the elements in place and the counts. */
   uintptr_t words[16] = {};
   int produced = 0;
   KyrnFerScratch scratch = {};
   ASSERT_TRUE(KyrnFerUnmarshal("*b>d", b.data(), (int32)b.size(), words, 16, &produced,
                                &scratch));
   ASSERT_EQ(words[1], 2u);
   auto *in = reinterpret_cast<KyrnFerBlock *>(words[0]);
   EXPECT_EQ(in[0].length, 2u);
   EXPECT_EQ(memcmp(in[0].data, "ab", 2), 0);
   EXPECT_EQ(in[1].length, 0u);
   KyrnFer_ScratchFree(&scratch);
   // The same scratch serves this second decode, which is possible only because the first one's
   // contents were checked and freed above.
   ASSERT_TRUE(KyrnFerUnmarshal("*.>d>d", r.data(), (int32)r.size(), words, 16, &produced,
                                &scratch));
   EXPECT_EQ(produced, 3);
   ASSERT_EQ(words[1], 1u);
   auto *rin = reinterpret_cast<KyrnFerRecord *>(words[0]);
   EXPECT_STREQ(rin[0].signature, ">d>s");
   EXPECT_EQ(rin[0].words[0], 7u);
   EXPECT_STREQ(reinterpret_cast<const char *>(rin[0].words[1]), "x");
   EXPECT_EQ(words[2], 9u);
   KyrnFer_ScratchFree(&scratch);

   /* A sender reads both from a reply as heap copies it frees. */
   auto reply = Encode("&b<d&.<d", { W(blocks), 2, W(recs), 1 });
   KyrnFerBlock *outBlocks = nullptr;
   KyrnFerRecord *outRecs = nullptr;
   // The counts start at -1, a value no successful reply here gives, so a count that was not
   // stored would show.
   int32 nb = -1, nr = -1;
   uintptr_t outs[16] = { W(&outBlocks), W(&nb), W(&outRecs), W(&nr) };
   // No scratch is passed, because a reply's arrays and strings go to the heap through the output
   // pointers.
   ASSERT_TRUE(KyrnFerUnmarshal("&b<d&.<d", reply.data(), (int32)reply.size(), outs, 16,
                                &produced, nullptr));
   ASSERT_EQ(nb, 2);
   ASSERT_EQ(nr, 1);
   EXPECT_EQ(outBlocks[0].length, 2u);
   EXPECT_EQ(memcmp(outBlocks[0].data, "ab", 2), 0);
   EXPECT_EQ(outBlocks[1].data, nullptr);
   EXPECT_STREQ(outRecs[0].signature, ">d>s");
   EXPECT_EQ(outRecs[0].words[0], 7u);
   EXPECT_STREQ(reinterpret_cast<const char *>(outRecs[0].words[1]), "x");
   EXPECT_NE(reinterpret_cast<const uint8 *>(outRecs[0].words[1]), reply.data() + 26);
   KyrnFer_FreeBlocks(outBlocks, (uint32)nb);
   KyrnFer_FreeRecords(outRecs, (uint32)nr);

   struct Slots {
      const char *ret;
      int slots;
   } slotCases[] = { { "&b<d", 2 }, { "&.<d<s", 3 }, { "<b&b<d", 4 } };
   for (const Slots &c : slotCases) {
      EXPECT_EQ(KyrnFer_CountReturnSlots(c.ret), c.slots) << c.ret;
   }

   /* What a hostile peer can send instead. */
   struct Case {
      const char *what;
      const char *sig;
      std::vector<uint8_t> payload;
   } bad[] = {
      { "fewer blocks than counted", "*b>d", Bytes({ 3, 0, 0, 0, 1, 0, 0, 0, 'a' }) },
      { "block past the end", "*b>d", Bytes({ 1, 0, 0, 0, 9, 0, 0, 0, 'a' }) },
      { "block count overflows", "*b>d", Bytes({ 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0 }) },
      { "record count overflows", "*.>d", Bytes({ 0xff, 0xff, 0xff, 0x0f, 0, 0, 0, 0, 0 }) },
      { "record storing through a word", "*.>d",
        Bytes({ 1, 0, 0, 0, 3, 0, 0, 0, '<', 'd', 0, 4, 0, 0, 0, 7, 0, 0, 0 }) },
      { "record holding an array", "*.>d",
        Bytes({ 1, 0, 0, 0, 5, 0, 0, 0, '*', 'd', '>', 'd', 0, 4, 0, 0, 0, 0, 0, 0, 0 }) },
      { "record holding a record", "*.>d",
        Bytes({ 1, 0, 0, 0, 3, 0, 0, 0, '>', '.', 0, 0, 0, 0, 0 }) },
      { "record signature without NUL", "*.>d",
        Bytes({ 1, 0, 0, 0, 2, 0, 0, 0, '>', 'd', 4, 0, 0, 0, 7, 0, 0, 0 }) },
      { "record values short of their length", "*.>d",
        Bytes({ 1, 0, 0, 0, 3, 0, 0, 0, '>', 'd', 0, 5, 0, 0, 0, 7, 0, 0, 0, 0 }) },
      { "second record bad in a reply", "&.<d",
        Bytes({ 2, 0, 0, 0, 3, 0, 0, 0, '>', 's', 0, 6, 0, 0, 0, 2, 0, 0, 0, 'x', 0, 3, 0, 0,
                0, '>', 's', 0, 6, 0, 0, 0, 2, 0, 0, 0, 'x', 'y' }) },
   };
   for (const Case &c : bad) {
      SCOPED_TRACE(c.what);
      void *arr = nullptr;
      int32 n = 0;
      uintptr_t w[16] = { W(&arr), W(&n) };
      // For a '*' signature the words are results, not addresses to store through, so they are
      // cleared. The variables arr and n then stay null and 0, and the free below has nothing to
      // do.
      if (c.sig[0] == '*') {
         memset(w, 0, sizeof w);
      }
      KyrnFerScratch sc = {};
      EXPECT_FALSE(KyrnFerUnmarshal(c.sig, c.payload.data(), (int32)c.payload.size(), w, 16,
                                    &produced, &sc));
      KyrnFer_ScratchFree(&sc);
      /* What a failed reply left is freed without a leak or a stray pointer. */
      KyrnFer_FreeRecords(static_cast<KyrnFerRecord *>(arr), (uint32)n);
   }
}

TEST_F(IpcMarshal, NestedRoundTrip)
{
   uintptr_t inner[2] = { 42, W("x") };
   // The two ends lay out a nested record differently. The sender passes two words, the signature
   // and a pointer to the inner words; the receiver gets the signature followed by the inner
   // values themselves, so 42 and "x" appear as words[2] and words[3].
   auto bytes = Encode(">d>.", { 5, W(">d>s"), W(inner) });
   uintptr_t words[16] = {};
   int produced = 0;
   KyrnFerScratch scratch = {};
   ASSERT_TRUE(KyrnFerUnmarshal(">d>.", bytes.data(), (int32)bytes.size(), words, 16,
                                &produced, &scratch));
   EXPECT_EQ(words[0], 5u);
   EXPECT_STREQ(reinterpret_cast<const char *>(words[1]), ">d>s");
   EXPECT_EQ(words[2], 42u);
   EXPECT_STREQ(reinterpret_cast<const char *>(words[3]), "x");
   KyrnFer_ScratchFree(&scratch);
}

/* ---- the python oracle ---- */

struct Value {
   char dir, letter;
   bool array = false;
   int64_t i = 0;
   double f = 0;
   bool null = false;
   std::string s;
   std::vector<int32_t> ad;
   std::vector<double> af;
   std::vector<int64_t> al;
   std::vector<uint8_t> aa;
   std::vector<std::string> as;
   // Points into the strings of as, so it goes stale when the Value is copied or moved. ToWords
   // rebuilds it right before use.
   std::vector<const char *> asPtr;
};

// Does no escaping, which is enough for signatures, hex digits and the lowercase words
// RandomValues makes.
std::string
Json(const std::string &s)
{
   return "\"" + s + "\"";
}

std::string
Hex(const std::vector<uint8_t> &v)
{
   std::string h;
   char b[3];
   for (uint8_t x : v) {
      snprintf(b, sizeof b, "%02x", x);
      h += b;
   }
   return h;
}

// Walks the signature two characters at a time and draws a value for each pair. An array and the
// count pair after it become one Value, so "*d>d>s" gives two values, not three. A letter without
// a case, such as 'v', still gets an entry, which keeps the list in step with the signature.
std::vector<Value>
RandomValues(const char *sig, std::mt19937 &rng)
{
   std::vector<Value> vals;
   auto word = [&]() { return std::string(1 + rng() % 5, (char)('a' + rng() % 26)); };
   for (size_t i = 0; sig[i] && sig[i + 1]; i += 2) {
      Value v;
      v.dir = sig[i];
      v.letter = sig[i + 1];
      if (v.dir == '*' || v.dir == '&') {
         v.array = true;
         // Zero to five elements, so empty arrays turn up as well.
         int n = rng() % 6;
         for (int k = 0; k < n; k++) {
            switch (v.letter) {
            case 'd': v.ad.push_back((int32_t)rng()); break;
            // Dividing by 7 gives fractions that mostly have no exact binary form, so the low bits
            // of the double are tested too.
            case 'f': v.af.push_back((double)(int32_t)rng() / 7.0); break;
            case 'l': v.al.push_back(((int64_t)rng() << 32) | rng()); break;
            case 'a': v.aa.push_back((uint8_t)rng()); break;
            case 's': v.as.push_back(word()); break;
            }
         }
         // Skips the count pair, whose value is the vector's size.
         i += 2;
      } else {
         switch (v.letter) {
         case 'd': v.i = (int32_t)rng(); break;
         case 'a': v.i = rng() % 2; break;
         case 'f': v.f = (double)(int32_t)rng() / 3.0; break;
         case 'l': v.i = ((int64_t)rng() << 32) | rng(); break;
         case 's': v.null = rng() % 4 == 0; v.s = word(); break;
         // The bound is drawn once, before the loop, giving a block of zero to six bytes.
         case 'b': for (int k = rng() % 7; k > 0; k--) v.aa.push_back((uint8_t)rng()); break;
         }
      }
      vals.push_back(v);
   }
   return vals;
}

// Builds the oracle's input line. Arrays become lists without a separate count, a block becomes a
// hex string, and a 'v' becomes null so that later values keep their position.
std::string
ToJson(const char *sig, const std::vector<Value> &vals)
{
   std::string j = "{\"sig\": " + Json(sig) + ", \"values\": [";
   for (size_t k = 0; k < vals.size(); k++) {
      const Value &v = vals[k];
      if (k) j += ", ";
      char buf[64];
      if (v.array) {
         j += "[";
         size_t n = v.letter == 'd' ? v.ad.size() : v.letter == 'f' ? v.af.size()
                  : v.letter == 'l' ? v.al.size() : v.letter == 'a' ? v.aa.size() : v.as.size();
         for (size_t e = 0; e < n; e++) {
            if (e) j += ", ";
            switch (v.letter) {
            case 'd': j += std::to_string(v.ad[e]); break;
            // Seventeen significant digits are enough to restore a finite double exactly; fewer
            // could make the two encoders differ by rounding alone.
            case 'f': snprintf(buf, sizeof buf, "%.17g", v.af[e]); j += buf; break;
            case 'l': j += std::to_string(v.al[e]); break;
            case 'a': j += std::to_string(v.aa[e]); break;
            case 's': j += Json(v.as[e]); break;
            }
         }
         j += "]";
         continue;
      }
      switch (v.letter) {
      case 'd': case 'a': case 'l': j += std::to_string(v.i); break;
      case 'f': snprintf(buf, sizeof buf, "%.17g", v.f); j += buf; break;
      case 's': j += v.null ? "null" : Json(v.s); break;
      case 'b': j += Json(Hex(v.aa)); break;
      default: j += "null"; break;
      }
   }
   return j + "]}";
}

// Lays the values out as the marshaller's argument words. The result points into vals, which must
// stay alive and unchanged until the words have been encoded. It is not const because asPtr is
// filled here.
std::vector<uintptr_t>
ToWords(std::vector<Value> &vals)
{
   std::vector<uintptr_t> w;
   for (Value &v : vals) {
      if (v.array) {
         const void *p = nullptr;
         size_t n = 0;
         switch (v.letter) {
         case 'd': p = v.ad.data(); n = v.ad.size(); break;
         case 'f': p = v.af.data(); n = v.af.size(); break;
         case 'l': p = v.al.data(); n = v.al.size(); break;
         case 'a': p = v.aa.data(); n = v.aa.size(); break;
         case 's':
            v.asPtr.clear();
            for (auto &s : v.as) v.asPtr.push_back(s.c_str());
            p = v.asPtr.data(); n = v.asPtr.size();
            break;
         }
         w.push_back(W(p));
         w.push_back(n);
         continue;
      }
      switch (v.letter) {
      // The step through uint32_t keeps the sign from spreading into the upper half of the word:
      // -1 becomes 0xffffffff.
      case 'd': case 'a': w.push_back((uint32_t)(int32_t)v.i); break;
      // An 'l' or 'f' takes two slots, with the whole 64-bit value in the first and 0 in the
      // second. This relies on uintptr_t being 64 bits wide.
      case 'l': w.push_back((uintptr_t)v.i); w.push_back(0); break;
      case 'f': { uint64_t bits; memcpy(&bits, &v.f, 8); w.push_back(bits); w.push_back(0); break; }
      case 's': w.push_back(v.null ? 0 : W(v.s.c_str())); break;
      case 'b': w.push_back(W(v.aa.data())); w.push_back(v.aa.size()); break;
      default: break;
      }
   }
   return w;
}

// Writes all lines to a temporary file, runs the python script on it once and returns its output
// lines in order. If the script cannot run, the list comes back short or empty, and the caller
// notices by comparing sizes.
std::vector<std::string>
RunOracle(const std::vector<std::string> &lines)
{
   char inPath[] = "/tmp/kyrnferOracleXXXXXX";
   int fd = mkstemp(inPath);
   EXPECT_GE(fd, 0);
   FILE *f = fdopen(fd, "w");
   for (auto &l : lines) fprintf(f, "%s\n", l.c_str());
   // Closing flushes the buffered lines and also closes fd. It has to come before popen, or the
   // script could read an incomplete file.
   fclose(f);
   std::string cmd = std::string("python3 ") + ZV_TEST_DIR "/kyrnfer_oracle.py < " + inPath;
   FILE *p = popen(cmd.c_str(), "r");
   std::vector<std::string> out;
   char buf[1 << 16];
   // An answer longer than the buffer would arrive in pieces and count as several lines, so larger
   // test values would need a larger buffer.
   while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
      std::string s(buf);
      while (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
   }
   if (p != nullptr) pclose(p);
   unlink(inPath);
   return out;
}

std::vector<uint8_t>
FromHex(const std::string &h)
{
   std::vector<uint8_t> v;
   for (size_t i = 0; i + 1 < h.size(); i += 2) {
      v.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
   }
   return v;
}

/* Checks what a handler sees for the argument part against the values. */
void
CheckInputs(const char *sig, const std::vector<Value> &vals, const uintptr_t *w)
{
   int k = 0;
   for (const Value &v : vals) {
      if (v.array) {
         uint32_t n = (uint32_t)w[k + 1];
         const uint8_t *p = reinterpret_cast<const uint8_t *>(w[k]);
         switch (v.letter) {
         // The size is asserted before the memory is compared, so memcmp cannot run past the
         // expected data. Empty arrays skip it, since either pointer may then be null.
         case 'd': ASSERT_EQ(n, v.ad.size()); if (n) { EXPECT_EQ(memcmp(p, v.ad.data(), 4 * n), 0); } break;
         case 'f': ASSERT_EQ(n, v.af.size()); if (n) { EXPECT_EQ(memcmp(p, v.af.data(), 8 * n), 0); } break;
         case 'l': ASSERT_EQ(n, v.al.size()); if (n) { EXPECT_EQ(memcmp(p, v.al.data(), 8 * n), 0); } break;
         case 'a': ASSERT_EQ(n, v.aa.size()); if (n) { EXPECT_EQ(memcmp(p, v.aa.data(), n), 0); } break;
         case 's':
            ASSERT_EQ(n, v.as.size());
            for (uint32_t e = 0; e < n; e++) {
               EXPECT_STREQ(reinterpret_cast<const char *const *>(p)[e], v.as[e].c_str());
            }
            break;
         }
         k += 2;
         continue;
      }
      switch (v.letter) {
      case 'd': EXPECT_EQ((int32_t)w[k], (int32_t)v.i) << sig; k++; break;
      // Only the low byte carries an 'a' value, so the rest of the word is left out of the
      // comparison.
      case 'a': EXPECT_EQ((int8_t)w[k], (int8_t)v.i) << sig; k++; break;
      case 'l': EXPECT_EQ((int64_t)w[k], v.i) << sig; k += 2; break;
      case 'f': { double d; uint64_t b = w[k]; memcpy(&d, &b, 8); EXPECT_EQ(d, v.f); k += 2; break; }
      case 's':
         if (v.null) { EXPECT_EQ(w[k], 0u); }
         else EXPECT_STREQ(reinterpret_cast<const char *>(w[k]), v.s.c_str());
         k++;
         break;
      case 'b':
         ASSERT_EQ(w[k + 1], v.aa.size());
         if (!v.aa.empty()) {
            EXPECT_EQ(memcmp(reinterpret_cast<void *>(w[k]), v.aa.data(), v.aa.size()), 0);
         }
         k += 2;
         break;
      default: break;
      }
   }
}

/* Reads a reply through output pointers and checks the heap results. */
void
CheckOutputs(const char *ret, const uint8_t *payload, size_t len, const std::vector<Value> &vals)
{
   // The field v has room for the widest scalar and starts at zero. Narrower values are read back
   // from its low bytes, which relies on a little-endian machine.
   struct Out { uint64_t v = 0; int32_t n = 0; void *p = nullptr; };
   // Sized up front because w collects addresses of its elements; growing the vector later would
   // leave those pointing at freed memory.
   std::vector<Out> outs(vals.size());
   std::vector<uintptr_t> w;
   for (size_t k = 0; k < vals.size(); k++) {
      const Value &v = vals[k];
      // Arrays and blocks get a pointer and a count, strings a pointer, other scalars the address
      // of v. A 'v' gets no slot, as it carries nothing.
      if (v.array || v.letter == 'b') {
         w.push_back(W(&outs[k].p));
         w.push_back(W(&outs[k].n));
      } else if (v.letter == 's') {
         w.push_back(W(&outs[k].p));
      } else if (v.letter != 'v') {
         w.push_back(W(&outs[k].v));
      }
   }
   // Fills up with zero words to match the limit of 16 passed to the decoder.
   w.resize(16);
   int produced = 0;
   ASSERT_TRUE(KyrnFerUnmarshal(ret, payload, (int32)len, w.data(), 16, &produced, nullptr)) << ret;
   for (size_t k = 0; k < vals.size(); k++) {
      const Value &v = vals[k];
      Out &o = outs[k];
      if (v.array) {
         switch (v.letter) {
         case 'd': ASSERT_EQ((size_t)o.n, v.ad.size()); if (o.n) { EXPECT_EQ(memcmp(o.p, v.ad.data(), 4 * o.n), 0); } break;
         case 'f': ASSERT_EQ((size_t)o.n, v.af.size()); if (o.n) { EXPECT_EQ(memcmp(o.p, v.af.data(), 8 * o.n), 0); } break;
         case 'l': ASSERT_EQ((size_t)o.n, v.al.size()); if (o.n) { EXPECT_EQ(memcmp(o.p, v.al.data(), 8 * o.n), 0); } break;
         case 'a': ASSERT_EQ((size_t)o.n, v.aa.size()); if (o.n) { EXPECT_EQ(memcmp(o.p, v.aa.data(), o.n), 0); } break;
         case 's':
            ASSERT_EQ((size_t)o.n, v.as.size());
            for (int e = 0; e < o.n; e++) {
               char *s = static_cast<char **>(o.p)[e];
               EXPECT_STREQ(s, v.as[e].c_str());
               // Each string is a heap copy of its own and is freed before the array that holds
               // the pointers.
               free(s);
            }
            break;
         }
         free(o.p);
         continue;
      }
      switch (v.letter) {
      case 'd': EXPECT_EQ((int32_t)o.v, (int32_t)v.i); break;
      case 'a': EXPECT_EQ((uint8_t)o.v, (uint8_t)v.i); break;
      case 'l': EXPECT_EQ((int64_t)o.v, v.i); break;
      case 'f': { double d; memcpy(&d, &o.v, 8); EXPECT_EQ(d, v.f); break; }
      case 's':
         if (v.null) { EXPECT_EQ(o.p, nullptr); }
         else EXPECT_STREQ(static_cast<char *>(o.p), v.s.c_str());
         free(o.p);
         break;
      case 'b':
         ASSERT_EQ((size_t)o.n, v.aa.size());
         if (o.n) { EXPECT_EQ(memcmp(o.p, v.aa.data(), o.n), 0); }
         free(o.p);
         break;
      default: break;
      }
   }
}

TEST_F(IpcMarshal, AgreesWithIndependentEncoder)
{
   KyrnFer_DeclareMessages();
   std::vector<int> numbers;
   for (int n = 130; n <= 139; n++) numbers.push_back(n);
   for (int n = 190; n <= 219; n++) numbers.push_back(n);
   // The fixed seed repeats the same values on each run, so a failure can be reproduced.
   std::mt19937 rng(4911);
   struct Case { std::string sig; std::vector<Value> vals; bool ret; };
   std::vector<Case> cases;
   std::vector<std::string> lines;
   for (int round = 0; round < 4; round++) {
      for (int n : numbers) {
         const KyrnFerMsgType *row = KyrnFer_GetMsgType(n);
         ASSERT_NE(row, nullptr);
         for (int part = 0; part < 2; part++) {
            // A message may lack an argument or a return part; a null part is skipped and adds
            // neither a case nor a line.
            const char *sig = part == 0 ? row->argPart : row->retPart;
            if (sig == nullptr) continue;
            cases.push_back({ sig, RandomValues(sig, rng), part == 1 });
            // Cases and lines grow together, so the oracle's answer number c belongs to cases[c].
            lines.push_back(ToJson(sig, cases.back().vals));
         }
      }
   }
   auto hex = RunOracle(lines);
   ASSERT_EQ(hex.size(), cases.size()) << "python3 oracle did not answer";
   for (size_t c = 0; c < cases.size(); c++) {
      Case &cs = cases[c];
      SCOPED_TRACE(cs.sig);
      // The words are made only now, when cases no longer grows. Made in the loop above, they
      // would point into values that a reallocation had since moved.
      auto words = ToWords(cs.vals);
      auto ours = Encode(cs.sig.c_str(), words);
      EXPECT_EQ(Hex(ours), hex[c]);
      // Decoding starts from the oracle's bytes, not ours, so a mistake shared by our encoder and
      // decoder cannot cancel itself out.
      auto theirs = FromHex(hex[c]);
      if (cs.ret) {
         CheckOutputs(cs.sig.c_str(), theirs.data(), theirs.size(), cs.vals);
      } else {
         uintptr_t w[16] = {};
         int produced = 0;
         KyrnFerScratch scratch = {};
         ASSERT_TRUE(KyrnFerUnmarshal(cs.sig.c_str(), theirs.data(), (int32)theirs.size(), w, 16,
                                      &produced, &scratch));
         CheckInputs(cs.sig.c_str(), cs.vals, w);
         KyrnFer_ScratchFree(&scratch);
      }
   }
}

TEST_F(IpcMarshal, CatalogueRowsAndClasses)
{
   KyrnFer_DeclareMessages();
   int declared = 0;
   for (int n = 1; n < KYRNFER_MAX_MSG; n++) {
      const KyrnFerMsgType *r = KyrnFer_GetMsgType(n);
      // A number without a declared message still yields a row, but with a null name, and that is
      // what is counted.
      declared += r->name != nullptr;
   }
   EXPECT_EQ(declared, 229);
   const KyrnFerMsgType *mixed2 = KyrnFer_GetMsgType(135);
   EXPECT_STREQ(mixed2->name, "IPCTest_ArrayMixed2");
   EXPECT_EQ(mixed2->retSlots, 7);
   const KyrnFerMsgType *release = KyrnFer_GetMsgType(177);
   EXPECT_STREQ(release->name, "MKS_Release");
   EXPECT_EQ(release->retSlots, 0);
   ASSERT_NE(release->retPart, nullptr);   /* "<v": the sender still waits */
   EXPECT_STREQ(release->argPart, ">d>d");
   // A null return part differs from "<v": both carry no values, but only "<v" is a return part.
   EXPECT_EQ(KyrnFer_GetMsgType(150)->retPart, nullptr);

   /* Declaring again leaves the same rows. */
   std::vector<std::string> before;
   for (int n = 1; n < KYRNFER_MAX_MSG; n++) {
      const KyrnFerMsgType *r = KyrnFer_GetMsgType(n);
      // The row's contents are copied into a string because the second declaration may write to
      // the same rows; kept pointers would then compare the new state with itself.
      before.push_back(r->name ? std::string(r->name) + r->signature + std::to_string(r->kind) +
                                    std::to_string(r->roleMask) + std::to_string(r->destClassMask)
                               : "");
   }
   KyrnFer_DeclareMessages();
   for (int n = 1; n < KYRNFER_MAX_MSG; n++) {
      const KyrnFerMsgType *r = KyrnFer_GetMsgType(n);
      // Numbering starts at 1, so message n was saved at index n - 1.
      EXPECT_EQ(before[n - 1], r->name ? std::string(r->name) + r->signature +
                                            std::to_string(r->kind) + std::to_string(r->roleMask) +
                                            std::to_string(r->destClassMask)
                                       : "");
   }
   EXPECT_EQ(IPC_ModuleClassId("MKS"), 6);
   // The name must match as a whole; ending in a known class name is not enough.
   EXPECT_EQ(IPC_ModuleClassId("ServerMKS"), -1);
   EXPECT_EQ(IPC_ModuleClassId("AIO"), 7);
}

TEST_F(IpcMarshal, RenumberingRowsAreInverse)
{
   // Expected inbound lengths in table order, indexed by rows. A version added to the table needs
   // its length at the same position here, and the row count below must change too.
   const int inLens[] = { 461, 802, 781, 760, 719, 676, 674 };
   int rows = 0;
   for (const KyrnFerVersion *v = kyrnferMsgTypeTable; v->major != 0; v++, rows++) {
      SCOPED_TRACE(std::to_string(v->major) + "." + std::to_string(v->minor));
      EXPECT_EQ(v->outboundLen, 461);
      EXPECT_EQ(v->inboundLen, inLens[rows]);
      for (int local = 0; local < v->outboundLen; local++) {
         // A negative entry means the message has no number on the other side, so there is nothing
         // to map back.
         int peer = v->outbound[local];
         if (peer >= 0) {
            ASSERT_LT(peer, v->inboundLen);
            EXPECT_EQ(v->inbound[peer], local);
         }
      }
      // The first loop alone would miss an inbound entry naming a local message whose outbound
      // entry leads elsewhere, so the mapping is checked from the peer's side as well.
      for (int peer = 0; peer < v->inboundLen; peer++) {
         int local = v->inbound[peer];
         if (local >= 0) {
            EXPECT_EQ(v->outbound[local], peer);
         }
      }
   }
   EXPECT_EQ(rows, 7);
   /* Rows the remote console exchanges, as older peers number them. */
   const KyrnFerVersion &v1034 = kyrnferMsgTypeTable[1], &v620 = kyrnferMsgTypeTable[4],
                        &v810 = kyrnferMsgTypeTable[3];
   // Both numbers move by the same 170 in this row: 193 to 363 and 201 to 371.
   EXPECT_EQ(v1034.outbound[193], 363);
   EXPECT_EQ(v1034.outbound[201], 371);
   EXPECT_EQ(v810.outbound[193], 353);
   EXPECT_EQ(v620.outbound[194], -2);
   EXPECT_EQ(v620.outbound[214], -2);
   EXPECT_EQ(kyrnferMsgTypeTable[5].outbound[5], -2);
   // The first row maps 193 to itself. The table uses two negative values, -1 and -2; the loops
   // above treat them alike, but these checks tell them apart.
   EXPECT_EQ(kyrnferMsgTypeTable[0].outbound[193], 193);
   EXPECT_EQ(kyrnferMsgTypeTable[0].outbound[100], -1);
}

} // namespace
