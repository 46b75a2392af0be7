// The remote-device channel's frames against hand-made bytes: each layout exactly, the
// bounds of every field, and a stream cut into frames whatever its pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuiRemoteDeviceWire.h"

namespace {

using namespace cui::remdev::wire;

std::string
Bytes(std::initializer_list<int> b)
{
   // The string is filled a byte at a time because a zero byte is part of most layouts, and
   // building from a C string would stop at the first one.
   std::string s;
   for (int c : b) {
      s.push_back(static_cast<char>(c));
   }
   return s;
}

TEST(RemoteDeviceWire, HelloIsItsLayoutExactly)
{
   Hello h;
   h.fileBacking = true;
   // Eight different bytes, so a swapped or dropped one shows in the comparison below.
   h.size = 0x0102030405060708ull;
   h.key = "ide1:0";
   h.path = "/a b";
   std::string p;
   ASSERT_TRUE(EncodeHello(h, &p));
   // Version 1, flag byte 1 for fileBacking, the size in eight bytes with the highest first, a
   // one-byte key length (6), the key, a two-byte path length (0, 4), the path.
   EXPECT_EQ(p, Bytes({1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 6}) + "ide1:0" + Bytes({0, 4}) + "/a b");
   Hello back;
   ASSERT_TRUE(DecodeHello(p, &back));
   EXPECT_TRUE(back.fileBacking);
   EXPECT_EQ(back.size, h.size);
   EXPECT_EQ(back.key, "ide1:0");
   EXPECT_EQ(back.path, "/a b");

   // Each one byte off its layout, or a field out of its bounds.
   struct Case {
      const char *what;
      // The rows cut from p change one thing in an encoding that just decoded. Flag byte 3, for
      // example, keeps the known bit 0 and adds bit 1.
      std::string payload;
   } bad[] = {
      {"another version", Bytes({2}) + p.substr(1)},
      {"an unknown flag", Bytes({1, 3}) + p.substr(2)},
      {"a byte more", p + "x"},
      {"a byte less", p.substr(0, p.size() - 1)},
      {"an empty key", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1}) + "/"},
      {"a key with a slash", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}) + "/" + Bytes({0, 1}) + "/"},
      {"an empty path", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}) + "a" + Bytes({0, 0})},
      {"a NUL in the path", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}) + "a" + Bytes({0, 2, '/', 0})},
      {"nothing", ""},
   };
   for (const Case &c : bad) {
      EXPECT_FALSE(DecodeHello(c.payload, &back)) << c.what;
   }
   h.key = std::string(kMaxKey + 1, 'a');
   EXPECT_FALSE(EncodeHello(h, &p)) << "a key too long";
   // The key is made valid again, so that only the path can be the reason for the next refusal.
   h.key = "floppy0";
   h.path = std::string(kMaxPath + 1, 'p');
   EXPECT_FALSE(EncodeHello(h, &p)) << "a path too long";
}

TEST(RemoteDeviceWire, ReadsAndDataKeepTheirBounds)
{
   std::string p;
   ASSERT_TRUE(EncodeRead({7, 1024, 512}, &p));
   // Four bytes of id, eight of offset, four of length: 1024 is 0x400 and ends in 4, 0; 512 is
   // 0x200 and ends in 2, 0.
   EXPECT_EQ(p, Bytes({0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2, 0}));
   Read r;
   ASSERT_TRUE(DecodeRead(p, &r));
   EXPECT_EQ(r.id, 7u);
   EXPECT_EQ(r.offset, 1024u);
   EXPECT_EQ(r.length, 512u);
   EXPECT_FALSE(EncodeRead({1, 0, 0}, &p)) << "nothing to read";
   EXPECT_FALSE(EncodeRead({1, 0, static_cast<uint32_t>(kMaxBlock + 1)}, &p)) << "too much";
   // The decoder must hold the bounds itself, whatever the encoder refuses: here a length of 0,
   // then 0x00010001 (65537), then a payload of 15 bytes instead of 16.
   EXPECT_FALSE(DecodeRead(Bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), &r));
   EXPECT_FALSE(DecodeRead(Bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}), &r));
   EXPECT_FALSE(DecodeRead(Bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), &r));

   Data d;
   ASSERT_TRUE(EncodeData({3, true, "ab"}, &p));
   // The status byte is 0 for ok and 1 for a failure, the reverse of the bool. No length follows
   // it: the bytes run to the end of the payload.
   EXPECT_EQ(p, Bytes({0, 0, 0, 3, 0}) + "ab");
   ASSERT_TRUE(DecodeData(p, &d));
   EXPECT_TRUE(d.ok);
   EXPECT_EQ(d.bytes, "ab");
   ASSERT_TRUE(DecodeData(Bytes({0, 0, 0, 3, 1}) + "gone", &d));
   EXPECT_FALSE(d.ok);
   EXPECT_EQ(d.bytes, "gone");
   EXPECT_FALSE(DecodeData(Bytes({0, 0, 0, 3, 2}), &d)) << "an unknown status";
   EXPECT_FALSE(DecodeData(Bytes({0, 0, 0, 3, 1, 'a', 0}), &d)) << "a NUL in a reason";
   // A failure's bytes are a reason and are bounded by kMaxText; a block that was read may go up
   // to kMaxBlock.
   EXPECT_FALSE(DecodeData(Bytes({0, 0, 0, 3, 1}) + std::string(kMaxText + 1, 'x'), &d));
   EXPECT_TRUE(DecodeData(Bytes({0, 0, 0, 3, 0}) + std::string(kMaxBlock, 'x'), &d));
   EXPECT_FALSE(DecodeData(Bytes({0, 0, 0, 3, 0}) + std::string(kMaxBlock + 1, 'x'), &d));
   std::string t;
   EXPECT_TRUE(DecodeText(std::string(kMaxText, 'x'), &t));
   EXPECT_FALSE(DecodeText(std::string(kMaxText + 1, 'x'), &t));
   EXPECT_FALSE(DecodeEmpty("x"));
}

TEST(RemoteDeviceWire, AStreamIsCutIntoTheSameFramesInAnyPieces)
{
   std::string stream, f;
   // EncodeFrame appends, so the three calls build one stream.
   ASSERT_TRUE(EncodeFrame(Type::Attached, "", &stream));
   ASSERT_TRUE(EncodeFrame(Type::Data, Bytes({0, 0, 0, 1, 0}) + std::string(3000, 'z'), &stream));
   ASSERT_TRUE(EncodeFrame(Type::Detach, "", &stream));
   // A frame's header is one type byte and a four-byte payload length, zero here.
   EXPECT_EQ(stream.substr(0, 5), Bytes({2, 0, 0, 0, 0}));
   // The stream is 3020 bytes. Pieces of 1 and 4 split the five-byte header, 5 ends right after
   // the first one, and 999 splits the 3005-byte payload and brings its end together with the
   // whole last frame.
   for (size_t piece : {size_t(1), size_t(4), size_t(5), size_t(999), stream.size()}) {
      FrameReader reader;
      std::vector<Type> types;
      for (size_t at = 0; at < stream.size(); at += piece) {
         std::string part = stream.substr(at, piece);
         ASSERT_TRUE(reader.Feed(part.data(), part.size(), [&](const Frame &fr) {
            types.push_back(fr.type);
            return true;
         }));
      }
      EXPECT_EQ(types, (std::vector<Type>{Type::Attached, Type::Data, Type::Detach})) << piece;
      EXPECT_EQ(reader.Pending(), 0u);
   }
   // An unknown type or a length over the bound spoils the stream for good; a refusing
   // caller stops it where it refused.
   for (const std::string &bad : {Bytes({9, 0, 0, 0, 0}), Bytes({5, 0, 1, 0, 6})}) {
      FrameReader reader;
      int frames = 0;
      std::string s = stream + bad + stream;
      // This callback accepts every frame, so the false comes from the bad header. The three
      // frames before it are still delivered, the good ones after it are not.
      EXPECT_FALSE(reader.Feed(s.data(), s.size(), [&](const Frame &) { return ++frames > 0; }));
      EXPECT_EQ(frames, 3);
      EXPECT_TRUE(reader.Bad());
      EXPECT_FALSE(reader.Feed(stream.data(), stream.size(), [&](const Frame &) { return true; }));
   }
   FrameReader reader;
   int frames = 0;
   EXPECT_FALSE(reader.Feed(stream.data(), stream.size(), [&](const Frame &) {
      return ++frames < 2;
   }));
   EXPECT_EQ(frames, 2);
   // A refusal by the caller makes Feed return false too; Bad() tells the two cases apart.
   EXPECT_FALSE(reader.Bad());
   EXPECT_FALSE(EncodeFrame(Type::Data, std::string(kMaxPayload + 1, 'x'), &f));
}

} // namespace
