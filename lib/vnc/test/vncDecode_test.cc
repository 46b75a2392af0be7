/*
 * The decoder against hostile and edge-case streams: each broken case ends in one clear
 * result code through slot error with nothing written outside the owner's buffer (the
 * buffer is sized exactly, so the address checker sees any stray write); the cases
 * that only spoil one rectangle leave the stream going.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "vncHarness.h"

namespace {

struct Bytes {
   std::string s;
   Bytes &u8(uint32 v) { s.push_back(char(v)); return *this; }
   Bytes &u16(uint32 v) { u8(v >> 8); return u8(v); }
   Bytes &u32(uint32 v) { u16(v >> 16); return u16(v & 0xffff); }
   Bytes &raw(const std::string &t) { s += t; return *this; }
   Bytes &rect(uint32 x, uint32 y, uint32 w, uint32 h, int32 enc)
   {
      return u16(x).u16(y).u16(w).u16(h).u32(uint32(enc));
   }
   Bytes &update(uint32 n) { return u8(0).u8(0).u16(n); }
};

std::string Deflate(const std::string &in)
{
   z_stream z = {};
   deflateInit(&z, 6);
   std::string out(in.size() + 1024, '\0');
   z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
   z.avail_in = uInt(in.size());
   z.next_out = reinterpret_cast<Bytef *>(out.data());
   z.avail_out = uInt(out.size());
   deflate(&z, Z_SYNC_FLUSH);
   out.resize(out.size() - z.avail_out);
   deflateEnd(&z);
   return out;
}

/* A 16 x 16 true-colour screen at 32 bits per pixel in a buffer of exactly its size. */
struct Fixture {
   Client c{VNC_DECODE_START_MESSAGE, 16 * 16 * 4};
   Fixture()
   {
      MKSModeInfo m = {};
      m.width = 16;
      m.height = 16;
      m.depth = 24;
      m.bpp = 32;
      m.bytesPerLine = 64;
      m.kind = MKS_MODE_KIND_TRUECOLOR;
      EXPECT_EQ(VNCDecode_SetMode(c.dec, &m), VNC_SUCCESS);
      c.mode = m;
   }
   uint32 Pixel(uint32 x, uint32 y) const
   {
      uint32 v;
      memcpy(&v, c.fb.data() + y * 64 + x * 4, 4);
      return v;
   }
};

TEST(VNCDecodeHostile, BrokenStreamsEndWithOneClearCode)
{
   std::string zrleHuge = Bytes().update(1).rect(0, 0, 16, 16, 16).u32(0x7fffffff).s;
   std::string noise(4096, '\0');
   std::mt19937 rng(5);
   for (auto &ch : noise) {
      ch = char(rng());
   }
   std::string zNoise = Deflate(noise);
   std::string zrleBeyond =
      Bytes().update(1).rect(0, 0, 4, 4, 16).u32(uint32(zNoise.size())).raw(zNoise).s;
   struct Case {
      const char *what;
      std::string bytes;
      VNCError code;
   } cases[] = {
      {"raw one pixel past the right edge", Bytes().update(1).rect(1, 0, 16, 1, 0).s,
       VNC_INVALID_BOUNDS},
      {"copy source outside", Bytes().update(1).rect(0, 0, 4, 4, 1).u16(13).u16(0).s,
       VNC_INVALID_BOUNDS},
      {"hextile past the bottom", Bytes().update(1).rect(0, 8, 16, 9, 5).s, VNC_INVALID_BOUNDS},
      {"zrle larger than the rectangle can need", zrleHuge, VNC_NOT_CONFIGURED},
      {"zrle inflating to more than the rectangle can need", zrleBeyond, VNC_OUT_OF_MEMORY},
      {"zrle that is not deflate data",
       Bytes().update(1).rect(0, 0, 4, 4, 16).u32(4).raw("abcd").s, VNC_NOT_CONFIGURED},
      {"cut text above 1 MiB", Bytes().u8(3).u8(0).u16(0).u32(0x100001).s,
       VNC_TOO_MUCH_CUT_TEXT},
      {"colour map past 256 entries", Bytes().u8(1).u8(0).u16(250).u16(7).s,
       VNC_INVALID_COLORMAP},
      {"unknown message", Bytes().u8(7).s, VNC_UNSUPPORTED_MESSAGE},
      {"server message 127", Bytes().u8(127).s, VNC_UNSUPPORTED_MESSAGE},
      {"cursor pseudo-encoding", Bytes().update(1).rect(0, 0, 0, 0, -239).s,
       VNC_UNSUPPORTED_MESSAGE},
      {"unknown cursor type", Bytes().update(1).rect(0, 0, 2, 2, VNC_ENC_DEFINE_CURSOR).u8(2).u8(0).s,
       VNC_UNSUPPORTED_MESSAGE},
      {"cursor larger than any cursor",
       Bytes().update(1).rect(0, 0, 65535, 65535, VNC_ENC_DEFINE_CURSOR).u8(1).u8(0).s,
       VNC_BUFFER_TOO_SMALL},
      {"z-order count past the cap",
       Bytes().update(1).rect(0, 0, 0, 0, VNC_ENC_TUVEX_ZORDER).u32(0x40000000).s,
       VNC_BUFFER_TOO_SMALL},
      {"video data larger than its frame",
       Bytes().update(1).rect(0, 0, 4, 4, VNC_ENC_YUV_OVERLAY).u32(1).u32(0).u32(0x1000000)
          .u8(1).u8(1).u16(4).u16(4).s,
       VNC_BUFFER_TOO_SMALL},
      {"mode change to a big-endian format",
       Bytes().update(1).rect(0, 0, 8, 8, VNC_ENC_MODE_CHANGE).u8(32).u8(24).u8(1).u8(1)
          .u16(255).u16(255).u16(255).u8(16).u8(8).u8(0).u8(0).u8(0).u8(0).s,
       VNC_INVALID_PIXEL_FORMAT},
      {"fill with an operation past 15",
       Bytes().update(1).rect(0, 0, 4, 4, VNC_ENC_ROP_FILL).u32(1).u32(16).s,
       VNC_UNSUPPORTED_MESSAGE},
   };
   for (const Case &k : cases) {
      Fixture f;
      f.c.Feed(k.bytes + std::string(64, '\0'));
      EXPECT_EQ(f.c.error, k.code) << k.what;
      EXPECT_EQ(f.Pixel(15, 0), 0u) << k.what;
      EXPECT_EQ(VNCDecode_DataReady(f.c.dec), VNC_NOT_CONFIGURED) << k.what;
   }
   {  /* Decoded video shorter than its frame is dropped with 198; a full one arrives. */
      for (size_t len : {size_t(10), size_t(32)}) {
         std::string data = Deflate(std::string(len, 'y'));
         Fixture f;
         Bytes b;
         b.update(1).rect(0, 0, 4, 4, VNC_ENC_ZYUV_OVERLAY).u32(1).u32(0)
            .u32(uint32(data.size())).u8(130).u8(1).u16(4).u16(4).raw(data);
         f.c.Feed(b.s);
         EXPECT_EQ(f.c.error, len == 10 ? VNC_BUFFER_TOO_SMALL : VNC_SUCCESS);
         EXPECT_EQ(f.c.videoBytes.size(), len == 10 ? 0u : 1u);
      }
   }
}

TEST(VNCDecodeHostile, ModesThatDoNotFitTheBufferAreRefused)
{
   Fixture f;
   MKSModeInfo m = f.c.mode;
   m.bytesPerLine = 60;   /* below width x bytes per pixel */
   EXPECT_EQ(VNCDecode_SetMode(f.c.dec, &m), VNC_BUFFER_TOO_SMALL);
   m = f.c.mode;
   m.height = 17;
   EXPECT_EQ(VNCDecode_SetMode(f.c.dec, &m), VNC_BUFFER_TOO_SMALL);
   m = f.c.mode;
   m.fbOffset = 4;
   EXPECT_EQ(VNCDecode_SetMode(f.c.dec, &m), VNC_BUFFER_TOO_SMALL);
   m = f.c.mode;
   m.bpp = 12;
   EXPECT_EQ(VNCDecode_SetMode(f.c.dec, &m), VNC_INVALID_MODE);
   /* The refused modes left the old one: a full-screen raw rectangle still fits. */
   f.c.Feed(Bytes().update(1).rect(0, 0, 16, 16, 0).raw(std::string(1024, '\x11')).s);
   EXPECT_EQ(f.c.error, VNC_SUCCESS);
   EXPECT_EQ(f.Pixel(15, 15), 0x11111111u);
}

TEST(VNCDecodeHostile, SpoiledRectanglesEndAloneAndTheStreamGoesOn)
{
   /* ZRLE: subencoding 17, a palette index past its palette, a run past its tile. */
   const std::string tiles[] = {
      std::string("\x11", 1),
      std::string("\x03") + std::string(9, '\x22') + std::string(4 * 1, '\xff'),
      std::string("\x80\x22\x22\x22\xff\xff", 6),
   };
   for (const std::string &t : tiles) {
      Fixture f;
      std::string z = Deflate(t);
      Bytes b;
      b.update(2).rect(0, 0, 4, 4, 16).u32(uint32(z.size())).raw(z);
      b.rect(15, 15, 1, 1, 0).u32(0x00abcdef);
      int before = f.c.updates;
      f.c.Feed(b.s);
      EXPECT_EQ(f.c.error, VNC_SUCCESS);
      EXPECT_EQ(f.c.updates, before + 1);
      EXPECT_EQ(f.Pixel(15, 15), 0xefcdab00u);
   }
   {  /* Hextile: a subrectangle leaving its 8 x 8 tile stops drawing, not reading. */
      Fixture f;
      Bytes b;
      b.update(2).rect(0, 0, 8, 8, 5).u8(2 | 4 | 8).u32(0x01010101).u32(0x02020202).u8(2);
      b.u8(0x00).u8(0x00);          /* (0,0) 1 x 1: drawn */
      b.u8(0x77).u8(0x11);          /* (7,7) 2 x 2: leaves the tile */
      b.rect(15, 15, 1, 1, 0).u32(0x00abcdef);
      f.c.Feed(b.s);
      EXPECT_EQ(f.c.error, VNC_SUCCESS);
      EXPECT_EQ(f.Pixel(0, 0), 0x02020202u);
      EXPECT_EQ(f.Pixel(8, 0), 0u);
      EXPECT_EQ(f.Pixel(15, 15), 0xefcdab00u);
   }
}

TEST(VNCDecodeEdges, MessagesWithoutPayloadAndCursorClearing)
{
   Fixture f;
   f.c.Feed(Bytes().update(0).u8(2).u8(2).s);
   EXPECT_EQ(f.c.updates, 1);
   EXPECT_EQ(f.c.error, VNC_SUCCESS);
   /* A 2 x 2 alpha cursor, then a 0 x 0 definition: no cursor. */
   Bytes b;
   b.update(1).rect(1, 1, 2, 2, VNC_ENC_DEFINE_CURSOR).u8(1).u8(0).raw(std::string(16, '\x7f'));
   f.c.Feed(b.s);
   ASSERT_NE(f.c.cursor, nullptr);
   EXPECT_EQ(f.c.cursor->hotspotX, 1u);
   f.c.Feed(Bytes().update(1).rect(0, 0, 0, 0, VNC_ENC_DEFINE_CURSOR).u8(0).u8(0).s);
   EXPECT_EQ(f.c.cursor, nullptr);
   EXPECT_EQ(f.c.cursorDefs, 2);
   /* Cut text of length 0 and colour maps keep their most significant bytes. */
   f.c.Feed(Bytes().u8(3).u8(0).u16(0).u32(0).s);
   f.c.Feed(Bytes().u8(1).u8(0).u16(255).u16(1).u16(0xab00).u16(0xcd12).u16(0xff).s);
   EXPECT_EQ(f.c.palette[255 * 3], 0xab);
   EXPECT_EQ(f.c.palette[255 * 3 + 1], 0xcd);
   EXPECT_EQ(f.c.palette[255 * 3 + 2], 0);
   EXPECT_EQ(f.c.error, VNC_SUCCESS);
   int32 list[30];
   uint32 n = 29;
   EXPECT_EQ(VNCDecode_GetEncodings(f.c.dec, list, &n), VNC_BUFFER_TOO_SMALL);
   EXPECT_EQ(n, 30u);
}

TEST(VNCDecodeEdges, ZrleLongerThanOneReadDrawsEveryTile)
{
   /* Noise beside palette bands of three and two colours and a solid part: several
    * reads of deflate data, more inflated tiles than the decoder holds at once, and
    * tiles of a width that is no multiple of 8. */
   const uint32 w = 637, h = 480;
   Server s(w, h, 24, 32);
   int32 l[] = {VNC_ENC_ZRLE};
   VNCEncode_SetEncodings(s.enc, l, 1);
   std::mt19937 rng(9);
   for (uint32 y = 0; y < h; y++) {
      for (uint32 x = 0; x < w; x++) {
         uint32 v = x < 320   ? uint32(rng()) & 0xffffff
                    : y < 300 ? 0x102030u * (1 + (x + y) / 7 % 3)
                    : y < 420 ? ((x + y) % 3 ? 0x00c0c0c0u : 0x00101010u)
                              : 0x00336699u;
         memcpy(s.fb.data() + (size_t(y) * w + x) * 4, &v, 4);
      }
   }
   s.Pump(VNC_PUMP_FULL);
   std::string stream = s.Take();
   ASSERT_GT(stream.size(), 200000u);
   Client c(VNC_DECODE_START_MESSAGE);
   MKSModeInfo m = s.mode;
   ASSERT_EQ(VNCDecode_SetMode(c.dec, &m), VNC_SUCCESS);
   c.mode = m;
   c.Feed(stream);
   EXPECT_EQ(c.error, VNC_SUCCESS);
   EXPECT_EQ(c.updates, 1);
   EXPECT_TRUE(SamePicture(s, c));
}

TEST(VNCDecodeEdges, SeekableZrleDecodesFromAResetRectangleAlone)
{
   /* An encoder's stream: the decoder joins at the first rectangle after a full update. */
   Server s(40, 30, 24, 32);
   int32 l[] = {VNC_ENC_SEEKABLE_ZRLE};
   VNCEncode_SetEncodings(s.enc, l, 1);
   for (size_t i = 0; i < s.fb.size(); i += 4) {
      s.fb[i] = uint8(i * 7);
   }
   VNCEncode_UpdateRect(s.enc, 0, VNC_XY(40, 30));
   s.Pump(VNC_PUMP_INCREMENTAL);
   s.Take();   /* never seen by the decoder */
   s.Pump(VNC_PUMP_FULL);
   Client c(VNC_DECODE_START_MESSAGE);
   MKSModeInfo m = s.mode;
   ASSERT_EQ(VNCDecode_SetMode(c.dec, &m), VNC_SUCCESS);
   c.mode = m;
   c.Feed(s.Take());
   EXPECT_EQ(c.error, VNC_SUCCESS);
   EXPECT_TRUE(SamePicture(s, c));
}

} // namespace
