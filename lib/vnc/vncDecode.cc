/*
 * The VNC decoder's state machine. Every step asks for bytes with a continuation and
 * returns; VNCDecode_DataReady runs the continuation. Owners that deliver at once from
 * inside slot read are served by a loop, not by recursion.
 */
#define ZV_SOURCE_FILE "lib/vnc/vncDecodeZRLERect"

#include "vncDecode.h"

#include <zlib.h>

#if defined(__x86_64__) || defined(__SSE2__)
#include <emmintrin.h>
// Selects the vector loop for two-colour tiles in ZrleTile; without it the general palette path
// draws them.
#define ZV_VNC_SSE2 1
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log.h"
#include "raster.h"
#include "vm_assert.h"

namespace {

// Ids count from 0 and tell decoders apart in log lines; atomic, so decoders created on different
// threads still get distinct ones.
std::atomic<int32> gDecoderCounter{0};

/* Caps on sizes a hostile peer names, beyond what a rectangle can need. */
constexpr uint64 kMaxServerName = 1u << 20;
constexpr uint64 kMaxCursorBytes = 64u << 20;
constexpr uint64 kMaxTuvexCount = 1u << 16;
constexpr uint64 kMaxHandle = 256;
constexpr uint64 kMaxVideoFrame = 64u << 20;

} // namespace

// One step of the parser. It finds the bytes it asked for in the message buffer (raw rows lie in
// the frame buffer instead) and, before it returns, arranges the following step or fails.
typedef void (*Step)(VNCDecoder *d);

// All parser state lives here, because a step returns to the owner between reads and keeps nothing
// on the stack. Create gets the record zeroed, so null pointers and false flags are the starting
// state, and parts made on first use, such as the inflate streams, are recognised by them. Values
// needed after the next read are copied out of buf into fields when that read would overwrite
// them.
struct VNCDecoder {
   int32 id;
   GrowBuf buf;
   MKSModeInfo mode;
   uint8 *fb;
   uint64 fbLength;
   // Rectangles of the current update whose header has not been asked for yet.
   uint32 rectsLeft;
   // The rectangle header as read. Pseudo-encodings reuse these fields: a cursor has its hotspot
   // in rx and ry, and VNC_ENC_MODE_CHANGE2 splits the line length over the two.
   uint16 rx, ry, rw, rh;
   int32 renc;
   /* Raw: the next row to read and how many rows the pending read holds. */
   uint32 rawRow, rawRows;
   /* Hextile. */
   uint16 tx, ty, tw, th;
   uint8 subenc, nsub;
   // Hextile colours carry over from tile to tile, so they are reset for each rectangle and not
   // for each tile.
   uint32 bg, fg;
   bool hexSpoiled;
   /* ZRLE. */
   bool seekable;
   // One stream for the whole connection: later rectangles can refer back to earlier data, so it
   // outlives a rectangle and has to be given the compressed bytes without gaps.
   z_stream zrle;
   bool zrleInit;
   uint8 *zrleOut;      /* the window of inflated tiles, kept for the next rectangle */
   size_t zHave, zPos;  /* inflated bytes in the window, and the next tile's start */
   uint64 zLeft;        /* compressed bytes of the rectangle not yet asked for */
   uint32 zChunk;       /* compressed bytes of the pending read */
   uint64 zCap, zProduced;
   uint32 ztx, zty;     /* the next tile */
   bool zOk, zFlushed;  /* drawing goes on; inflate holds no output back */
   uint32 zHeaderLeft, zHeader;   /* the zlib header bytes still to come, those read */
   bool zEnded;         /* the deflate data ended */
   uint32 zTrailerLeft; /* checksum bytes after the end still to pass over */
   /* Video. */
   z_stream video[4];
   // Set once the stream of that index is initialised; index 0 to 3 stands for compression 2 to 5.
   bool videoInit[4];
   uint8 *videoBuf;
   size_t videoBufSize;
   uint32 vStream, vKey, vLength;
   uint8 vCompression, vFormat;
   uint16 vWidth, vHeight;
   VNCDecodeCallbacks cb;
   // The step to run when the pending read is complete; null while a step runs, until it asks
   // again.
   Step cont;
   // ready: the pending bytes are there. running: Run is on the stack. dead: an error was
   // reported, and only VNCDecode_Start clears it.
   bool ready, running, dead;
   void *user;
   // Owned by the decoder, replaced by the next cursor rectangle and freed by VNCDecode_Destroy.
   SVGACursorData *cursor;
};

namespace {

inline uint8 *B(VNCDecoder *d) { return static_cast<uint8 *>(d->buf.data); }
inline uint32 Bpp(const VNCDecoder *d) { return d->mode.bpp / 8; }

// Reports the first error only. dead is set before the callback, so a further failure raised while
// the owner handles it is not reported again, and Run stops after the current step. Callers return
// right away without asking for more data.
void Fail(VNCDecoder *d, VNCError code)
{
   if (!d->dead) {
      d->dead = true;
      d->cont = nullptr;
      d->cb.error(d->user, code);
   }
}

/* Bytes [from, to) of the message buffer; the first from bytes stay. */
void ReadRange(VNCDecoder *d, uint64 from, uint64 to, Step next)
{
   // Enlarging may move the buffer, so steps fetch B(d) afresh instead of keeping a pointer across
   // reads.
   if (to > GrowBuf_GetAllocatedSize(&d->buf) && !GrowBuf_Enlarge(&d->buf, to)) {
      Fail(d, VNC_OUT_OF_MEMORY);
      return;
   }
   // Set before the read, because an owner with data at hand may call VNCDecode_DataReady from
   // inside it.
   d->cont = next;
   // An empty range, such as a cut text of length 0, does not reach the owner: the step is marked
   // ready and Run's loop picks it up.
   if (to == from) {
      d->ready = true;
      return;
   }
   d->cb.read(d->user, B(d) + from, uint32(to - from));
}

inline void Read(VNCDecoder *d, uint64 n, Step next) { ReadRange(d, 0, n, next); }

// Runs steps while their data is there. A nested call returns at once; the ready flag set just
// before it is seen by the loop already on the stack.
void Run(VNCDecoder *d)
{
   if (d->running) {
      return;
   }
   d->running = true;
   while (d->ready && !d->dead && d->cont) {
      // ready and cont are cleared before the step runs, so that what the step or a nested
      // VNCDecode_DataReady sets anew survives until the loop's next test.
      d->ready = false;
      Step s = d->cont;
      d->cont = nullptr;
      s(d);
   }
   d->running = false;
}

// Assembles n bytes with the first one lowest, the only pixel order accepted, since big-endian
// formats are refused when announced. The bytes 11 22 33 give 0x332211, with the top byte left 0.
inline uint32 GetPixel(const uint8 *p, uint32 n)
{
   uint32 v = 0;
   for (uint32 i = 0; i < n; i++) {
      v |= uint32(p[i]) << (8 * i);
   }
   return v;
}

inline uint8 *First(VNCDecoder *d) { return d->fb + d->mode.fbOffset; }

/* Whether the mode describes a drawable area inside the frame buffer. */
bool FrameFits(const VNCDecoder *d, const MKSModeInfo &m)
{
   uint32 bpp = m.bpp;
   // A mode with an unsupported pixel size passes only if it is empty, as the zeroed mode of a new
   // decoder is.
   if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
      return m.width == 0 || m.height == 0;
   }
   // Computed in 64 bits, so that large sizes cannot wrap round and appear to fit. A 640 x 480
   // mode at 32 bits needs lines of at least 2560 bytes and, without an offset, 1228800 bytes in
   // all.
   if (uint64(m.bytesPerLine) < uint64(m.width) * (bpp / 8)) {
      return false;
   }
   return uint64(m.fbOffset) + uint64(m.height) * m.bytesPerLine <= d->fbLength;
}

// Precondition for writing pixels: a frame buffer, a usable mode and room for it. The last test
// catches an empty mode with no pixel size, which FrameFits lets through. The failure is reported
// here, so callers just return.
bool CanDraw(VNCDecoder *d)
{
   if (d->fb == nullptr || !FrameFits(d, d->mode) || Bpp(d) == 0) {
      Fail(d, VNC_BUFFER_TOO_SMALL);
      return false;
   }
   return true;
}

// Callers pass 16-bit wire values, so the 32-bit sums cannot wrap. A rectangle may end exactly on
// the mode's edge, and an empty one may lie there.
bool Bounds(VNCDecoder *d, uint32 x, uint32 y, uint32 w, uint32 h)
{
   if (x + w > d->mode.width || y + h > d->mode.height) {
      Log("VNCDECODE %d VNCDecode invalid boundsrect (%d,%d x %d,%d) mode (%d,%d)\n",
          d->id, x, y, x + w, y + h, d->mode.width, d->mode.height);
      Fail(d, VNC_INVALID_BOUNDS);
      return false;
   }
   return true;
}

void ReadMessageType(VNCDecoder *d);
void NextRect(VNCDecoder *d);

void Updated(VNCDecoder *d, uint32 x, uint32 y, uint32 w, uint32 h)
{
   if (d->cb.rectUpdated) {
      d->cb.rectUpdated(d->user, x, y, w, h);
   }
}

/* ---- ServerInit and messages ---- */

void OnServerName(VNCDecoder *d)
{
   // The 24 header bytes are still in place: width, height, the 16-byte pixel format and the
   // name's length. The name follows without a terminator, so its length is passed along.
   uint8 *b = B(d);
   VNCPixelFormat pf;
   VNC_PixelFormatFromWire(b + 4, &pf);
   // The decoder does not adopt the announced format by itself: its mode changes only through
   // VNCDecode_SetMode, which the owner can call from this callback.
   if (d->cb.serverInit) {
      d->cb.serverInit(d->user, VNC_Get16(b), VNC_Get16(b + 2), &pf,
                       reinterpret_cast<const char *>(b + 24), VNC_Get32(b + 20));
   }
   ReadMessageType(d);
}

void OnServerHeader(VNCDecoder *d)
{
   uint8 *b = B(d);
   VNCPixelFormat pf;
   VNC_PixelFormatFromWire(b + 4, &pf);
   // Big-endian pixels are turned away because GetPixel takes the low byte first and raw rows land
   // in the frame buffer unconverted.
   if (VNC_CheckPixelFormat(&pf) != VNC_SUCCESS || pf.bigEndian) {
      Warning("VNCDECODE %d VNCDecodeReadServerHeader received unsupported/invalid "
              "mode!", d->id);
      Fail(d, VNC_INVALID_PIXEL_FORMAT);
      return;
   }
   uint64 len = VNC_Get32(b + 20);
   if (len > kMaxServerName) {
      Fail(d, VNC_BUFFER_TOO_SMALL);
      return;
   }
   ReadRange(d, 24, 24 + len, OnServerName);
}

void OnColormapData(VNCDecoder *d)
{
   uint8 *b = B(d);
   uint32 first = VNC_Get16(b + 2), count = VNC_Get16(b + 4);
   // The array dies with this step, so the owner must copy what it keeps; the range handed over
   // excludes its end.
   std::vector<uint16> entries(size_t(count) * 3);
   for (uint32 i = 0; i < count * 3; i++) {
      entries[i] = b[6 + 2 * i];   /* the most significant byte */
   }
   if (d->cb.colormap) {
      d->cb.colormap(d->user, entries.data(), first, first + count);
   }
   ReadMessageType(d);
}

void OnColormapHeader(VNCDecoder *d)
{
   uint8 *b = B(d);
   uint32 first = VNC_Get16(b + 2), count = VNC_Get16(b + 4);
   /* A palette has 256 entries; a range past it would write beyond the owner's. */
   if (first + count > 256) {
      Fail(d, VNC_INVALID_COLORMAP);
      return;
   }
   ReadRange(d, 6, 6 + uint64(count) * 6, OnColormapData);
}

void OnCutText(VNCDecoder *d)
{
   if (d->cb.cutText) {
      d->cb.cutText(d->user, reinterpret_cast<const char *>(B(d) + 8), VNC_Get32(B(d) + 4));
   }
   ReadMessageType(d);
}

void OnCutHeader(VNCDecoder *d)
{
   uint64 len = VNC_Get32(B(d) + 4);
   if (len > VNC_MAX_CUT_TEXT) {
      Fail(d, VNC_TOO_MUCH_CUT_TEXT);
      return;
   }
   ReadRange(d, 8, 8 + len, OnCutText);
}

void OnUpdateHeader(VNCDecoder *d)
{
   d->rectsLeft = VNC_Get16(B(d) + 2);
   NextRect(d);
}

// Byte 0 stays in the buffer and the rest of the fixed header is appended behind it, so later
// steps use offsets counted from the message's start. An unknown type has to be fatal: without its
// length the next message cannot be found.
void OnMessageType(VNCDecoder *d)
{
   uint8 type = B(d)[0];
   switch (type) {
   case VNC_SRV_FB_UPDATE: ReadRange(d, 1, 4, OnUpdateHeader); break;
   case VNC_SRV_SET_COLORMAP: ReadRange(d, 1, 6, OnColormapHeader); break;
   case VNC_SRV_BELL: ReadMessageType(d); break;
   case VNC_SRV_CUT_TEXT: ReadRange(d, 1, 8, OnCutHeader); break;
   default:
      Log("VNCDECODE %d VNCDecode invalid message ID %d\n", d->id, type);
      Fail(d, VNC_UNSUPPORTED_MESSAGE);
   }
}

void ReadMessageType(VNCDecoder *d) { Read(d, 1, OnMessageType); }

/* ---- Rectangles ---- */

/*
 * Raw pixels go straight into the frame buffer's rows: a whole-frame rectangle staged in
 * the message buffer first cost a fresh mapping of its size and a second copy. Rows
 * that lie back to back are asked for together, up to kRawReadBytes at a time.
 */
constexpr uint64 kRawReadBytes = 64u << 20;

void RawRows(VNCDecoder *d);

void OnRawRows(VNCDecoder *d)
{
   // rawRows is what RawRows asked for last, so the owner has now written all of those rows.
   d->rawRow += d->rawRows;
   if (d->rawRow >= d->rh) {
      Updated(d, d->rx, d->ry, d->rw, d->rh);
      NextRect(d);
      return;
   }
   RawRows(d);
}

void RawRows(VNCDecoder *d)
{
   // OnRectHeader deals with empty rectangles itself, so row is not 0 where it divides below.
   uint64 row = uint64(d->rw) * Bpp(d);
   uint64 pitch = d->mode.bytesPerLine;
   uint32 rows = 1;
   // Rows touch only if the rectangle spans the whole line: at 800 x 600, 32 bits and a pitch of
   // 3200, one read of 1920000 bytes fetches everything. Otherwise each row is a read of its own,
   // as a joint read would overwrite the bytes between them.
   if (pitch == row) {
      rows = uint32(std::min<uint64>(d->rh - d->rawRow, std::max<uint64>(1, kRawReadBytes / row)));
   }
   d->rawRows = rows;
   // Set by hand, since ReadRange would direct the bytes into the message buffer.
   d->cont = OnRawRows;
   d->cb.read(d->user, First(d) + (d->ry + uint64(d->rawRow)) * pitch + uint64(d->rx) * Bpp(d),
              uint32(row * rows));
}

void OnCopy(VNCDecoder *d)
{
   // The target was checked with the header; the source becomes known only here and has the same
   // size.
   uint32 sx = VNC_Get16(B(d)), sy = VNC_Get16(B(d) + 2);
   if (!Bounds(d, sx, sy, d->rw, d->rh)) {
      return;
   }
   // An owner with copyRect does the copy itself and gets no rectUpdated for it. Only the other
   // branch touches the frame buffer, so CanDraw is tested there and not with the header.
   if (d->cb.copyRect) {
      d->cb.copyRect(d->user, sx, sy, d->rx, d->ry, d->rw, d->rh);
   } else if (d->rw && d->rh) {
      if (!CanDraw(d)) {
         return;
      }
      Raster_ROPCopyRect(First(d), d->mode.bytesPerLine, First(d), d->mode.bytesPerLine,
                         Bpp(d), sx, sy, RASTER_ROP_COPY, d->rx, d->ry, d->rw, d->rh);
      Updated(d, d->rx, d->ry, d->rw, d->rh);
   }
   NextRect(d);
}

void OnFill(VNCDecoder *d)
{
   uint32 color = VNC_Get32(B(d)), rop = VNC_Get32(B(d) + 4);
   // Only operations 0 to 15 exist. The frame itself was checked with the header, unless the owner
   // does the filling.
   if (rop > 15) {
      Fail(d, VNC_UNSUPPORTED_MESSAGE);
      return;
   }
   if (d->cb.ropFillRect) {
      d->cb.ropFillRect(d->user, color, rop, d->rx, d->ry, d->rw, d->rh);
   } else if (d->rw && d->rh) {
      Raster_ROPFillRect(First(d), d->mode.bytesPerLine, Bpp(d), color, rop, d->rx, d->ry,
                         d->rw, d->rh);
      Updated(d, d->rx, d->ry, d->rw, d->rh);
   }
   NextRect(d);
}

/* Hextile. */
void HexTile(VNCDecoder *d);

void HexAdvance(VNCDecoder *d)
{
   // Tiles run left to right, then down. A rectangle 40 wide at x 0 has tiles at 0, 16 and 32; the
   // next value, 48, is past its edge and starts a new row.
   d->tx += 16;
   if (d->tx >= d->rx + d->rw) {
      d->tx = d->rx;
      d->ty += 16;
   }
   if (d->ty >= d->ry + d->rh) {
      Updated(d, d->rx, d->ry, d->rw, d->rh);
      NextRect(d);
      return;
   }
   HexTile(d);
}

void HexRaw(VNCDecoder *d)
{
   uint32 bpp = Bpp(d);
   // The tile's bytes have been read in either case, so leaving out the copy keeps the stream in
   // step. The source rows are packed to the tile's own width, which is below 16 at the edge.
   if (!d->hexSpoiled) {
      Raster_CopyRect(First(d), d->mode.bytesPerLine, B(d), d->tw * bpp, bpp, 0, 0, d->tx,
                      d->ty, d->tw, d->th);
   }
   HexAdvance(d);
}

/* A fill no wider than a tile: 32-bit pixels stored directly, the raster fill otherwise. */
inline void FillSmall(VNCDecoder *d, uint32 bpp, uint32 c, uint32 x, uint32 y, uint32 w, uint32 h)
{
   if (bpp != 4) {
      Raster_FillRect(First(d), d->mode.bytesPerLine, bpp, c, x, y, w, h);
      return;
   }
   uint8 *row = First(d) + uint64(y) * d->mode.bytesPerLine + uint64(x) * 4;
   for (uint32 j = 0; j < h; j++, row += d->mode.bytesPerLine) {
      for (uint32 i = 0; i < w; i++) {
         memcpy(row + i * 4, &c, 4);
      }
   }
}

void HexSubrects(VNCDecoder *d)
{
   uint32 bpp = Bpp(d);
   bool coloured = d->subenc & 16;
   const uint8 *p = B(d);
   for (uint32 i = 0; i < d->nsub && !d->hexSpoiled; i++) {
      uint32 c = d->fg;
      if (coloured) {
         c = GetPixel(p, bpp);
         p += bpp;
      }
      // Position and size share two bytes, with the size stored less one: 0x21 0x30 is x 2, y 1,
      // width 4, height 1.
      uint32 sx = p[0] >> 4, sy = p[0] & 15, sw = (p[1] >> 4) + 1, sh = (p[1] & 15) + 1;
      p += 2;
      // Offset and size can add up to 31, past a full tile of 16, and edge tiles are smaller
      // still.
      if (sx + sw > d->tw || sy + sh > d->th) {
         /* Drawing ends for this rectangle; its bytes are still read in step. */
         d->hexSpoiled = true;
         break;
      }
      FillSmall(d, bpp, c, d->tx + sx, d->ty + sy, sw, sh);
   }
   HexAdvance(d);
}

void HexColours(VNCDecoder *d)
{
   uint32 bpp = Bpp(d);
   const uint8 *p = B(d) + 1;
   // Background, foreground and count come in this order, each only if its bit is set; a colour
   // that is not sent keeps its value from an earlier tile.
   if (d->subenc & 2) {
      d->bg = GetPixel(p, bpp);
      p += bpp;
   }
   if (d->subenc & 4) {
      d->fg = GetPixel(p, bpp);
      p += bpp;
   }
   // Taken now, because the next Read starts at offset 0 and overwrites these bytes.
   d->nsub = (d->subenc & 8) ? *p : 0;
   if (!d->hexSpoiled) {
      FillSmall(d, bpp, d->bg, d->tx, d->ty, d->tw, d->th);
   }
   uint64 each = (d->subenc & 16) ? bpp + 2 : 2;
   // With no subrectangles this reads nothing, and HexSubrects merely moves on to the next tile.
   Read(d, d->nsub * each, HexSubrects);
}

void OnHexSubencoding(VNCDecoder *d)
{
   uint32 bpp = Bpp(d);
   d->subenc = B(d)[0];
   // The raw bit wins over the others, which are not looked at, and the remembered colours stay as
   // they are.
   if (d->subenc & 1) {
      Read(d, uint64(d->tw) * d->th * bpp, HexRaw);
      return;
   }
   if (d->subenc & 0xE0) {
      /* Not a hextile subencoding: nothing after it can be parsed. */
      Fail(d, VNC_UNSUPPORTED_MESSAGE);
      return;
   }
   // For 0x0E at 4 bytes per pixel this is two colours and a count, 9 bytes, read in behind the
   // subencoding byte.
   uint64 n = ((d->subenc & 2) ? bpp : 0) + ((d->subenc & 4) ? bpp : 0) +
              ((d->subenc & 8) ? 1 : 0);
   ReadRange(d, 1, 1 + n, HexColours);
}

void HexTile(VNCDecoder *d)
{
   // Edge tiles shrink to what the rectangle leaves: in a width of 40 the third tile is 8 wide.
   d->tw = uint16(std::min<uint32>(16, d->rx + d->rw - d->tx));
   d->th = uint16(std::min<uint32>(16, d->ry + d->rh - d->ty));
   Read(d, 1, OnHexSubencoding);
}

/* ZRLE. */
struct ZIn {
   // p moves forward as a tile is parsed and must not pass end, so Has is asked before each item.
   // It compares the remaining distance instead of forming p + n, which could lie outside the
   // buffer.
   const uint8 *p, *end;
   bool Has(uint64 n) const { return uint64(end - p) >= n; }
};

// Draws one tile from the inflated bytes and advances in.p past what it used. False means that the
// bytes ran out or that a tile type, index or run was invalid; pixels written before that stay.
// The caller has checked the rectangle against the frame, so only the input is checked here. The
// first byte picks the form: 0 raw, 1 solid, 2 to 16 packed palette, 128 plain runs, 130 and up
// palette runs.
bool ZrleTile(VNCDecoder *d, ZIn &in, uint32 x, uint32 y, uint32 w, uint32 h)
{
   uint32 bpp = Bpp(d);
   // At 32 bits a pixel travels without its fourth byte, so 3 bytes are read and the top byte
   // becomes 0; 8-bit and 16-bit pixels are sent whole.
   uint32 cp = (d->mode.bpp == 32 || d->mode.bpp == 24) ? 3 : bpp;
   uint8 *first = First(d);
   uint32 pitch = d->mode.bytesPerLine;
   auto put = [&](uint32 px, uint32 py, uint32 v) {
      uint8 *q = first + uint64(y + py) * pitch + uint64(x + px) * bpp;
      switch (bpp) {
      case 4: memcpy(q, &v, 4); break;
      case 2: q[0] = uint8(v); q[1] = uint8(v >> 8); break;
      case 1: q[0] = uint8(v); break;
      default:
         for (uint32 i = 0; i < bpp; i++) {
            q[i] = uint8(v >> (8 * i));
         }
         break;
      }
   };
   if (!in.Has(1)) {
      return false;
   }
   uint32 sub = *in.p++;
   // Large enough for the biggest palette, 127 entries for a first byte of 255.
   uint32 palette[128];
   if (sub == 0) {
      if (!in.Has(uint64(w) * h * cp)) {
         return false;
      }
      for (uint32 py = 0; py < h; py++) {
         if (bpp == 4 && cp == 3) {
            uint8 *q = first + uint64(y + py) * pitch + uint64(x) * 4;
            /* Four bytes read at a time, the fourth dropped, while one more is there;
             * through a local pointer, which the stores cannot alias. */
            const uint8 *src = in.p;
            // The wide load touches one byte past its pixel, hence the minus one. With exactly 192
            // bytes left for a last row of 64 pixels, (192 - 1) / 3 gives 63 fast pixels, and the
            // final one is put together byte by byte.
            uint32 fast = uint32(std::min<uint64>(w, uint64(in.end - src - 1) / 3));
            uint32 px = 0;
            for (; px < fast; px++, src += 3) {
               uint32 v;
               memcpy(&v, src, 4);
               v &= 0xffffffu;
               memcpy(q + px * 4, &v, 4);
            }
            for (; px < w; px++, src += 3) {
               uint32 v = uint32(src[0]) | uint32(src[1]) << 8 | uint32(src[2]) << 16;
               memcpy(q + px * 4, &v, 4);
            }
            in.p = src;
            continue;
         }
         for (uint32 px = 0; px < w; px++) {
            put(px, py, GetPixel(in.p, cp));
            in.p += cp;
         }
      }
      return true;
   }
   if (sub == 1) {
      if (!in.Has(cp)) {
         return false;
      }
      Raster_FillRect(first, pitch, bpp, GetPixel(in.p, cp), x, y, w, h);
      in.p += cp;
      return true;
   }
   // Palette runs carry their palette size plus 128, so 130 means 2 entries.
   uint32 psize = sub >= 130 ? sub - 128 : sub;
   if ((sub >= 17 && sub <= 127) || sub == 129) {
      return false;
   }
   if (sub != 128) {
      if (!in.Has(uint64(psize) * cp)) {
         return false;
      }
      for (uint32 i = 0; i < psize; i++) {
         palette[i] = GetPixel(in.p, cp);
         in.p += cp;
      }
   }
   if (sub <= 16) {
      // Indices take the smallest of 1, 2 or 4 bits that can number the palette. Each row starts
      // on a fresh byte, so 10 pixels at 1 bit take 2 bytes.
      uint32 bits = psize <= 2 ? 1 : psize <= 4 ? 2 : 4;
      uint32 rowBytes = (w * bits + 7) / 8;
      if (!in.Has(uint64(rowBytes) * h)) {
         return false;
      }
      // Each byte carries 8 / bits indices, the first in its top bits.
      const uint32 mask = (1u << bits) - 1, perByte = 8 / bits;
#ifdef ZV_VNC_SSE2
      // A one-bit index is 0 or 1 and both entries exist, so this path needs no index check.
      if (bpp == 4 && psize == 2) {
         /* Two colours: each index byte is eight pixels, picked by a bit mask per lane. */
         const __m128i p0 = _mm_set1_epi32(int(palette[0]));
         // The first colour xor diff gives the second, and a lane whose mask is 0 keeps the first.
         // The index byte 0xA0 thus puts the second colour into pixels 0 and 2.
         const __m128i diff = _mm_set1_epi32(int(palette[0] ^ palette[1]));
         const __m128i hi = _mm_setr_epi32(128, 64, 32, 16), lo = _mm_setr_epi32(8, 4, 2, 1);
         for (uint32 py = 0; py < h; py++) {
            const uint8 *row = in.p + py * rowBytes;
            uint8 *q = first + uint64(y + py) * pitch + uint64(x) * 4;
            uint32 px = 0;
            // Only whole groups of eight, so the stores stay inside the tile. The loop below takes
            // the rest, with row already at the byte that holds them.
            for (; px + 8 <= w; px += 8, row++) {
               __m128i b = _mm_set1_epi32(*row);
               __m128i m1 = _mm_cmpeq_epi32(_mm_and_si128(b, hi), hi);
               __m128i m2 = _mm_cmpeq_epi32(_mm_and_si128(b, lo), lo);
               _mm_storeu_si128(reinterpret_cast<__m128i *>(q + px * 4),
                                _mm_xor_si128(p0, _mm_and_si128(diff, m1)));
               _mm_storeu_si128(reinterpret_cast<__m128i *>(q + px * 4 + 16),
                                _mm_xor_si128(p0, _mm_and_si128(diff, m2)));
            }
            for (uint32 k = 0; px < w; k++, px++) {
               memcpy(q + px * 4, &palette[(*row >> (7 - k)) & 1], 4);
            }
         }
         in.p += uint64(rowBytes) * h;
         return true;
      }
#endif
      if (bpp == 4) {
         // Which byte values hold only indices inside the palette: checked once a byte,
         // not once a pixel (all of them when the palette fills its index width).
         bool valid[256];
         // A palette of 3 has 2-bit indices, so a byte such as 0xC0, which begins with index 3, is
         // marked invalid. With 2, 4 or 16 entries no index can be too large and the inner loop
         // does not run.
         for (uint32 v = 0; v < 256; v++) {
            valid[v] = true;
            for (uint32 k = 0; k < perByte && psize != mask + 1; k++) {
               valid[v] = valid[v] && ((v >> (8 - bits * (k + 1))) & mask) < psize;
            }
         }
         for (uint32 py = 0; py < h; py++) {
            const uint8 *row = in.p + py * rowBytes;
            uint8 *q = first + uint64(y + py) * pitch + uint64(x) * 4;
            uint32 px = 0;
            // Whole bytes only: the table judges all of a byte's indices, and the unused bits that
            // pad a row must not count. A partial last byte is checked index by index below.
            for (; px + perByte <= w; row++) {
               uint32 b = *row;
               if (!valid[b]) {
                  return false;
               }
               for (uint32 k = 0; k < perByte; k++, px++) {
                  memcpy(q + px * 4, &palette[(b >> (8 - bits * (k + 1))) & mask], 4);
               }
            }
            for (uint32 k = 0; px < w; k++, px++) {
               uint32 idx = (*row >> (8 - bits * (k + 1))) & mask;
               if (idx >= psize) {
                  return false;
               }
               memcpy(q + px * 4, &palette[idx], 4);
            }
         }
         in.p += uint64(rowBytes) * h;
         return true;
      }
      for (uint32 py = 0; py < h; py++) {
         const uint8 *row = in.p + py * rowBytes;
         uint8 *q = first + uint64(y + py) * pitch + uint64(x) * bpp;
         for (uint32 px = 0; px < w; row++) {
            uint32 b = *row;
            for (uint32 k = 0; k < perByte && px < w; k++, px++) {
               uint32 idx = (b >> (8 - bits * (k + 1))) & mask;
               if (idx >= psize) {
                  return false;
               }
               if (bpp == 4) {
                  memcpy(q + px * 4, &palette[idx], 4);
               } else {
                  put(px, py, palette[idx]);
               }
            }
         }
      }
      in.p += uint64(rowBytes) * h;
      return true;
   }
   /* Runs, plain (128) or palette (130 and up), continuing across rows. */
   uint64 total = uint64(w) * h, at = 0;
   uint32 cx = 0, cy = 0;   // the position of pixel at
   while (at < total) {
      uint32 v;
      bool runLong = true;
      if (sub == 128) {
         if (!in.Has(cp)) {
            return false;
         }
         v = GetPixel(in.p, cp);
         in.p += cp;
      } else {
         if (!in.Has(1)) {
            return false;
         }
         uint32 idx = *in.p++;
         // The top bit says that a length follows; without it the index stands for a single pixel.
         runLong = idx & 128;
         idx &= 127;
         if (idx >= psize) {
            return false;
         }
         v = palette[idx];
      }
      // The length is 1 plus the sum of the bytes up to and including the first that is not 255:
      // 255, 255, 10 gives 521.
      uint64 len = 1;
      if (runLong) {
         for (;;) {
            if (!in.Has(1)) {
               return false;
            }
            uint8 b = *in.p++;
            len += b;
            if (b != 255) {
               break;
            }
            // Gives up as soon as the run is longer than the tile, without reading further bytes
            // of 255.
            if (len > total) {
               return false;
            }
         }
      }
      // Tested before drawing, so the loop below cannot run past the tile's last row.
      if (at + len > total) {
         return false;
      }
      // The run in row pieces: each piece is one span of stores.
      at += len;
      while (len > 0) {
         // At column 60 of a tile 64 wide, a run of 10 is drawn as 4 pixels and then 6 on the next
         // row.
         uint32 n = uint32(std::min<uint64>(len, w - cx));
         if (bpp == 4) {
            uint8 *q = first + uint64(y + cy) * pitch + uint64(x + cx) * 4;
            for (uint32 k = 0; k < n; k++) {
               memcpy(q + k * 4, &v, 4);
            }
         } else {
            for (uint32 k = 0; k < n; k++) {
               put(cx + k, cy, v);
            }
         }
         len -= n;
         cx += n;
         if (cx == w) {
            cx = 0;
            cy++;
         }
      }
   }
   return true;
}

/*
 * ZRLE data is inflated and drawn as it arrives: compressed input in pieces of at most
 * kZrleChunk bytes, the inflated tiles through a window of kZrleWindow bytes that is
 * refilled whenever less than kZrleTileRoom is left. No tile of valid data is longer
 * than kZrleTileRoom (64 x 64 runs of a 3-byte pixel and a length byte, and a full
 * palette), so a tile the window cannot hold is one the data does not hold either.
 * The stream's bytes are all inflated even after a bad tile ends the drawing, and no
 * more than an honest rectangle can need: the tiles, their pixels and 16 bytes.
 */
constexpr uint32 kZrleChunk = 64u << 10;
constexpr size_t kZrleTileRoom = 32u << 10;
// Room for three: once ZrleInflate has moved a remainder of less than one tile room to the front,
// more than two are free for output.
constexpr size_t kZrleWindow = 3 * kZrleTileRoom;

void ZrleGo(VNCDecoder *d);

void OnZrleChunk(VNCDecoder *d)
{
   // inflate reads straight from the message buffer, so no further Read may be issued until
   // avail_in is 0; ZrleGo keeps to that.
   d->zrle.next_in = B(d);
   d->zrle.avail_in = d->zChunk;
   d->zLeft -= d->zChunk;
   ZrleGo(d);
}

/*
 * The stream's two-byte header, checked here: the deflate data after it is inflated
 * raw, since the checksum of a zlib stream is only compared at its end, which a ZRLE
 * stream (one per connection) does not reach, and computing it costs a pass over every
 * inflated byte. A stream that ends anyway may carry its 4-byte checksum after it.
 */
bool ZrleWrapper(VNCDecoder *d)
{
   z_stream &z = d->zrle;
   // The two bytes may arrive in separate reads, so they are gathered across calls. 0x78 0x9C
   // passes: the low 8 means deflate, the 7 a 32 KB window, 0x789C is 31 x 996, and bit 0x20,
   // which asks for a preset dictionary, is clear.
   while (d->zHeaderLeft > 0 && z.avail_in > 0) {
      d->zHeader = (d->zHeader << 8 | *z.next_in++) & 0xffff;
      z.avail_in--;
      if (--d->zHeaderLeft == 0) {
         uint32 cmf = d->zHeader >> 8, flg = d->zHeader & 255;
         if ((cmf & 15) != Z_DEFLATED || (cmf >> 4) > 7 || d->zHeader % 31 != 0 ||
             (flg & 0x20)) {
            Fail(d, VNC_NOT_CONFIGURED);
            return false;
         }
      }
   }
   // After the end only the checksum may follow, possibly in pieces; it is passed over without
   // being compared. Any byte beyond it is an error.
   if (d->zEnded) {
      uint32 n = std::min<uint32>(d->zTrailerLeft, z.avail_in);
      z.next_in += n;
      z.avail_in -= n;
      d->zTrailerLeft -= n;
      if (z.avail_in != 0) {
         Fail(d, VNC_OUT_OF_MEMORY);
         return false;
      }
      d->zFlushed = true;
   }
   return true;
}

/* More inflated bytes into the window; false when the stream failed. */
bool ZrleInflate(VNCDecoder *d)
{
   if (!ZrleWrapper(d)) {
      return false;
   }
   if (d->zHeaderLeft > 0 || d->zEnded) {
      return true;   /* everything given is taken; more input is needed, or none */
   }
   // The undrawn rest moves to the front, because ZrleTile needs a tile's bytes in one piece.
   if (d->zPos > 0) {
      memmove(d->zrleOut, d->zrleOut + d->zPos, d->zHave - d->zPos);
      d->zHave -= d->zPos;
      d->zPos = 0;
   }
   // The window itself has space at this point, so 0 means that the rectangle's cap is used up.
   uint64 room = std::min<uint64>(kZrleWindow - d->zHave, d->zCap - d->zProduced);
   if (room == 0) {
      /* As much as the rectangle can need: any byte more is refused. */
      if (d->zrle.avail_in != 0 || d->zLeft != 0) {
         Fail(d, VNC_OUT_OF_MEMORY);
         return false;
      }
      d->zFlushed = true;
      return true;
   }
   d->zrle.next_out = d->zrleOut + d->zHave;
   d->zrle.avail_out = uInt(room);
   int r = inflate(&d->zrle, Z_SYNC_FLUSH);
   if (r == Z_MEM_ERROR) {
      Fail(d, VNC_OUT_OF_MEMORY);
      return false;
   }
   if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
      Fail(d, VNC_NOT_CONFIGURED);
      return false;
   }
   uint64 got = room - d->zrle.avail_out;
   d->zHave += got;
   d->zProduced += got;
   // If inflate filled all the room it may hold more output, so an empty input alone does not mean
   // that it is done. The next call then yields more bytes or returns Z_BUF_ERROR, which only says
   // that no progress was possible and is therefore not a failure.
   d->zFlushed = d->zrle.avail_out != 0 || r == Z_STREAM_END || r == Z_BUF_ERROR;
   // Input left behind the end in this chunk belongs to the checksum, so it is dealt with at once.
   if (r == Z_STREAM_END) {
      d->zEnded = true;
      d->zTrailerLeft = 4;
      return ZrleWrapper(d);
   }
   return true;
}

// Draws a tile if the window surely holds one, inflates more if not, and asks for the next chunk
// when the input is used up. That last case returns to the owner, and OnZrleChunk comes back in
// with the state kept in d. Once all input is in, the remaining tiles are drawn from what is left,
// however little. The rectangle ends only when its compressed bytes are used up too, so that the
// stream is in step for the next one.
void ZrleGo(VNCDecoder *d)
{
   for (;;) {
      bool inputDone = d->zrle.avail_in == 0 && d->zFlushed;
      bool tilesLeft = d->zOk && d->zty < d->rh;
      if (!tilesLeft || d->zHave - d->zPos < kZrleTileRoom) {
         if (!inputDone) {
            if (!tilesLeft) {
               d->zPos = d->zHave;   /* nothing more to draw: the bytes only go by */
            }
            if (!ZrleInflate(d)) {
               return;
            }
            continue;
         }
         // Reached only with avail_in at 0, so overwriting the previous chunk loses nothing.
         if (d->zLeft != 0) {
            d->zChunk = uint32(std::min<uint64>(d->zLeft, kZrleChunk));
            Read(d, d->zChunk, OnZrleChunk);
            return;
         }
         if (!tilesLeft) {
            break;
         }
      }
      ZIn in = {d->zrleOut + d->zPos, d->zrleOut + d->zHave};
      // Tiles at the right and lower edges are cut: a width of 100 gives 64 and 36. After a false
      // result tilesLeft stays false, so the position advanced below no longer matters.
      d->zOk = ZrleTile(d, in, d->rx + d->ztx, d->ry + d->zty,
                        std::min<uint32>(64, d->rw - d->ztx), std::min<uint32>(64, d->rh - d->zty));
      d->zPos = size_t(in.p - d->zrleOut);
      d->ztx += 64;
      if (d->ztx >= d->rw) {
         d->ztx = 0;
         d->zty += 64;
      }
   }
   // The whole rectangle is reported, even if a bad tile ended the drawing early.
   Updated(d, d->rx, d->ry, d->rw, d->rh);
   NextRect(d);
}

void OnZrleLength(VNCDecoder *d)
{
   uint32 word = VNC_Get32(B(d));
   // The top bit is a flag and not part of the length; only the seekable encoding acts on it, by
   // starting the stream afresh.
   uint64 len = word & 0x7fffffffu;
   if (!d->zrleInit) {
      memset(&d->zrle, 0, sizeof d->zrle);
      // Negative window bits make inflate expect bare deflate data, as ZrleWrapper takes off the
      // header and the checksum.
      int r = inflateInit2(&d->zrle, -MAX_WBITS);
      VERIFY(r == Z_OK);
      d->zrleInit = true;
      d->zHeaderLeft = 2;
      d->zEnded = false;
   }
   if (d->seekable && (word & 0x80000000u)) {
      inflateReset(&d->zrle);
      d->zHeaderLeft = 2;
      d->zEnded = false;
   }
   /*
    * No honest encoder needs more than the deflate bound of the largest tile data a
    * rectangle can have (each pixel a run with a length byte).
    */
   uint64 tiles = uint64((d->rw + 63) / 64) * ((d->rh + 63) / 64);
   // For one 64 x 64 tile at 4 bytes per pixel: 509 + 4096 x 5 = 20989, and with an eighth and
   // 4096 added the limit is 27708 compressed bytes.
   uint64 worst = tiles * (1 + 127 * 4) + uint64(d->rw) * d->rh * (Bpp(d) + 1);
   if (len > worst + worst / 8 + 4096) {
      Fail(d, VNC_NOT_CONFIGURED);
      return;
   }
   if (!d->zrleOut) {
      d->zrleOut = static_cast<uint8 *>(malloc(kZrleWindow));
      if (!d->zrleOut) {
         Fail(d, VNC_OUT_OF_MEMORY);
         return;
      }
   }
   // For the same tile, 1 + 16384 + 16 = 16401 inflated bytes.
   d->zCap = tiles + uint64(d->rw) * d->rh * Bpp(d) + 16;
   d->zProduced = 0;
   d->zHave = d->zPos = 0;
   // With no input and nothing held back, ZrleGo begins by asking for the first chunk.
   d->zFlushed = true;
   d->zrle.avail_in = 0;
   d->zLeft = len;
   d->ztx = d->zty = 0;
   d->zOk = true;
   ZrleGo(d);
}

/* Video. */
uint64 FrameBytes(uint32 format, uint32 w, uint32 h)
{
   // Format 2 is one full plane and two of half the width and height, rounded down; other formats
   // take 2 bytes a pixel. A 6 x 4 frame has 24 + 12 = 36 bytes against 48.
   return format == 2 ? uint64(w) * h + 2 * (uint64(w / 2) * (h / 2)) : uint64(w) * 2 * h;
}

void OnVideoData(VNCDecoder *d)
{
   uint8 *data = B(d) + 18;
   uint32 length = d->vLength;
   // Without a consumer the area is filled with pixel value 0 and the data dropped; OnRectHeader
   // has run CanDraw for this case.
   if (!d->cb.videoFrame) {
      if (d->rw && d->rh) {
         Raster_FillRect(First(d), d->mode.bytesPerLine, Bpp(d), 0, d->rx, d->ry, d->rw,
                         d->rh);
      }
      Updated(d, d->rx, d->ry, d->rw, d->rh);
      NextRect(d);
      return;
   }
   uint32 c = d->vCompression & 0x7f;
   // Compressions 2 to 5 each have an inflate stream of their own, kept from frame to frame; with
   // other values the data is handed on as it came. The top bit restarts a stream, which one just
   // initialised does not need.
   if (c >= 2 && c <= 5) {
      uint64 need = uint64(d->vWidth) * 2 * d->vHeight;
      if (need > d->videoBufSize) {
         uint8 *nb = static_cast<uint8 *>(realloc(d->videoBuf, need ? need : 1));
         if (!nb) {
            Fail(d, VNC_OUT_OF_MEMORY);
            return;
         }
         d->videoBuf = nb;
         d->videoBufSize = need;
      }
      z_stream &z = d->video[c - 2];
      if (!d->videoInit[c - 2]) {
         memset(&z, 0, sizeof z);
         int r = inflateInit(&z);
         if (r != Z_OK) {
            Log("VNCDECODE %d video inflateInit error %d\n", d->id, r);
            Fail(d, VNC_OUT_OF_MEMORY);
            return;
         }
         d->videoInit[c - 2] = true;
      } else if (d->vCompression & 0x80) {
         inflateReset(&z);
      }
      z.next_in = data;
      z.avail_in = length;
      z.next_out = d->videoBuf;
      // OnVideoHeader limits need to 64 MiB, so it fits in a uInt.
      z.avail_out = uInt(need);
      int r = inflate(&z, Z_SYNC_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && !(r == Z_BUF_ERROR && need == 0)) {
         Log("VNCDECODE %d video inflate error %d\n", d->id, r);
         Fail(d, VNC_OUT_OF_MEMORY);
         return;
      }
      // Input left over means that the frame inflates to more than its size allows, or that data
      // follows its end.
      if (z.avail_in != 0) {
         Log("VNCDECODE %d video inflate from %d incomplete %d, avail %d\n", d->id,
             length, z.avail_in, z.avail_out);
         Fail(d, VNC_BUFFER_TOO_SMALL);
         return;
      }
      data = d->videoBuf;
      length = uint32(need - z.avail_out);
   }
   if (length < FrameBytes(d->vFormat, d->vWidth, d->vHeight)) {
      /* A frame shorter than its size would make the consumer read past it. */
      Fail(d, VNC_BUFFER_TOO_SMALL);
      return;
   }
   d->cb.videoFrame(d->user, d->vStream, d->vKey, data, length, d->vFormat, d->vWidth,
                    d->vHeight, d->rx, d->ry, d->rw, d->rh);
   NextRect(d);
}

void OnVideoHeader(VNCDecoder *d)
{
   uint8 *b = B(d);
   d->vStream = VNC_Get32(b);
   d->vKey = VNC_Get32(b + 4);
   d->vLength = VNC_Get32(b + 8);
   d->vCompression = b[12];
   d->vFormat = b[13];
   d->vWidth = uint16(VNC_Get16(b + 14));
   d->vHeight = uint16(VNC_Get16(b + 16));
   // Length 0 carries no frame: the buffer is released and the owner is told by a null data
   // pointer. The inflate streams stay as they are.
   if (d->vLength == 0) {
      free(d->videoBuf);
      d->videoBuf = nullptr;
      d->videoBufSize = 0;
      if (d->cb.videoFrame) {
         d->cb.videoFrame(d->user, d->vStream, d->vKey, nullptr, 0, d->vFormat, d->vWidth,
                          d->vHeight, d->rx, d->ry, d->rw, d->rh);
      }
      NextRect(d);
      return;
   }
   // A 640 x 480 frame is 614400 bytes, so up to 695296 may be sent for it; the margin leaves room
   // for data that does not compress.
   uint64 frame = uint64(d->vWidth) * 2 * d->vHeight;
   if (frame > kMaxVideoFrame || d->vLength > frame + frame / 8 + 4096) {
      Fail(d, VNC_BUFFER_TOO_SMALL);
      return;
   }
   ReadRange(d, 18, 18 + uint64(d->vLength), OnVideoData);
}

/* Cursor. */
void OnCursorData(VNCDecoder *d)
{
   uint8 type = B(d)[0];
   const uint8 *data = B(d) + 2;
   // The old cursor goes before the owner hears of the new one, so a pointer from an earlier
   // defineCursor must not be used once this callback comes. A 0 x 0 cursor leaves null, which is
   // passed on as such.
   if (d->cursor) {
      VNCDecode_FreeCursor(d->cursor);
      d->cursor = nullptr;
   }
   if (d->rw || d->rh) {
      auto *c = static_cast<SVGACursorData *>(calloc(1, sizeof(SVGACursorData)));
      // Rows are padded to 32 bits: 10 pixels at 24 bits are 240 bits and take 32 bytes. Type 0
      // brings two such planes, the AND mask and then the XOR mask; type 1 has one 4-byte value
      // per pixel.
      uint64 plane = uint64((uint64(d->rw) * d->mode.bpp + 31) / 32) * 4 * d->rh;
      uint64 size = type == 0 ? plane : uint64(d->rw) * d->rh * 4;
      uint8 *a = static_cast<uint8 *>(malloc(size ? size : 1));
      uint8 *x = type == 0 ? static_cast<uint8 *>(malloc(size ? size : 1)) : nullptr;
      if (!c || !a || (type == 0 && !x)) {
         free(c);
         free(a);
         free(x);
         Fail(d, VNC_OUT_OF_MEMORY);
         return;
      }
      c->type = type;
      c->hotspotX = d->rx;
      c->hotspotY = d->ry;
      c->width = d->rw;
      c->height = d->rh;
      memcpy(a, data, size);
      if (type == 0) {
         memcpy(x, data + size, size);
         c->u.color.depth = d->mode.depth;
         c->u.color.bpp = d->mode.bpp;
         c->u.color.andMask = a;
         c->u.color.xorMask = x;
      } else {
         c->u.alpha.image = reinterpret_cast<const uint32 *>(a);
      }
      d->cursor = c;
   }
   if (d->cb.defineCursor) {
      d->cb.defineCursor(d->user, d->cursor);
   }
   NextRect(d);
}

void OnCursorType(VNCDecoder *d)
{
   uint8 type = B(d)[0];
   uint64 size;
   if (type == 0) {
      // The size of a type 0 cursor follows from the current mode, so a cursor with pixels is
      // refused while no mode is set.
      if (d->rw && d->rh && d->mode.bpp != 8 && d->mode.bpp != 16 && d->mode.bpp != 24 &&
          d->mode.bpp != 32) {
         Fail(d, VNC_NOT_CONFIGURED);
         return;
      }
      size = 2 * (uint64((uint64(d->rw) * d->mode.bpp + 31) / 32) * 4 * d->rh);
   } else if (type == 1) {
      size = uint64(d->rw) * d->rh * 4;
   } else {
      Fail(d, VNC_UNSUPPORTED_MESSAGE);
      return;
   }
   if (size > kMaxCursorBytes) {
      Fail(d, VNC_BUFFER_TOO_SMALL);
      return;
   }
   ReadRange(d, 2, 2 + size, OnCursorData);
}

/* Small fixed-size pseudo-rectangles. */
void OnFixed(VNCDecoder *d)
{
   uint8 *b = B(d);
   const VNCDecodeCallbacks &cb = d->cb;
   void *u = d->user;
   // OnRectHeader asks for exactly as many bytes as each case reads, so the two must be changed
   // together.
   switch (d->renc) {
   case VNC_ENC_CURSOR_STATE:
      if (cb.cursorState) cb.cursorState(u, VNC_Get16(b));
      break;
   case VNC_ENC_TYPEMATIC:
      // The last two arguments are in the opposite order to the wire: bytes 6 to 9 are passed
      // before bytes 2 to 5.
      if (cb.typematicInfo) cb.typematicInfo(u, VNC_Get16(b), VNC_Get32(b + 6), VNC_Get32(b + 2));
      break;
   case VNC_ENC_LED_STATE:
      if (cb.ledState) cb.ledState(u, VNC_Get32(b));
      break;
   case VNC_ENC_VM_STATE:
      if (cb.vmState) cb.vmState(u, VNC_Get16(b));
      break;
   case VNC_ENC_TUVEX_WINDOW_RECT:
      // Positions are signed here, as a window may begin left of or above the desktop: 0xFFF6 is
      // -10.
      if (cb.tuvexWindowRect)
         cb.tuvexWindowRect(u, VNC_Get32(b), int16(d->rx), int16(d->ry), d->rw, d->rh);
      break;
   case VNC_ENC_TUVEX_WINDOW_STATE:
      if (cb.tuvexWindowState) cb.tuvexWindowState(u, VNC_Get32(b), VNC_Get32(b + 4));
      break;
   case VNC_ENC_TUVEX_WINDOW_ATTR:
      if (cb.tuvexWindowAttr)
         cb.tuvexWindowAttr(u, VNC_Get32(b), VNC_Get32(b + 4), VNC_Get32(b + 8));
      break;
   case VNC_ENC_TUVEX_WINDOW_TYPE:
      if (cb.tuvexWindowType) cb.tuvexWindowType(u, VNC_Get32(b), VNC_Get32(b + 4));
      break;
   case VNC_ENC_TUVEX_WINDOW_ICON:
      if (cb.tuvexWindowIcon) cb.tuvexWindowIcon(u, VNC_Get32(b), VNC_Get32(b + 4));
      break;
   case VNC_ENC_TUVEX_WINDOW_DESKTOP:
      if (cb.tuvexWindowDesktop) cb.tuvexWindowDesktop(u, VNC_Get32(b), VNC_Get32(b + 4));
      break;
   case VNC_ENC_TUVEX_ACTIVE_DESKTOP:
      if (cb.tuvexActiveDesktop) cb.tuvexActiveDesktop(u, VNC_Get32(b));
      break;
   }
   NextRect(d);
}

void OnModeChange(VNCDecoder *d)
{
   VNCPixelFormat pf;
   VNC_PixelFormatFromWire(B(d), &pf);
   if (VNC_CheckPixelFormat(&pf) != VNC_SUCCESS || pf.bigEndian) {
      Warning("VNCDECODE %d VNCDecodeReadModeChange received unsupported/invalid mode!\n",
              d->id);
      Fail(d, VNC_INVALID_PIXEL_FORMAT);
      return;
   }
   if (!d->cb.modeChange) {
      Fail(d, VNC_NOT_CONFIGURED);
      return;
   }
   // One form sends the line length in place of the position, with rx as its upper half, so rx 1
   // and ry 0 mean 65536. The other implies packed lines.
   uint32 bpl = d->renc == VNC_ENC_MODE_CHANGE2 ? (uint32(d->rx) << 16) | d->ry
                                               : d->rw * pf.bitsPerPixel / 8;
   d->cb.modeChange(d->user, d->rw, d->rh, &pf, bpl);
   NextRect(d);
}

void OnSharedFBHandle(VNCDecoder *d)
{
   uint8 *b = B(d);
   // The handle's bytes lie in the message buffer, so the owner must copy them before the next
   // read.
   if (d->cb.sharedFBInfo) {
      d->cb.sharedFBInfo(d->user, VNC_Get32(b), VNC_Get32(b + 4), VNC_Get32(b + 8), b + 12);
   }
   NextRect(d);
}

void OnSharedFBInfo(VNCDecoder *d)
{
   uint64 len = VNC_Get32(B(d) + 8);
   if (len > kMaxHandle) {
      Fail(d, VNC_BUFFER_TOO_SMALL);
      return;
   }
   ReadRange(d, 12, 12 + len, OnSharedFBHandle);
}

void OnRegionRects(VNCDecoder *d)
{
   uint8 *b = B(d);
   uint32 id = VNC_Get32(b), n = VNC_Get16(b + 4);
   miRegion *reg = nullptr;
   if (n > 0) {
      std::vector<miRegionRect> rects(n);
      for (uint32 i = 0; i < n; i++) {
         const uint8 *p = b + 8 + 8 * i;
         rects[i] = {int32(VNC_Get16(p)), int32(VNC_Get16(p + 2)), uint16(VNC_Get16(p + 4)),
                     uint16(VNC_Get16(p + 6))};
      }
      reg = miRegionFromRects(int32(n), rects.data(), 0);
   }
   // The region passes to the callback, as it is not freed here afterwards; a window without
   // rectangles gives null.
   if (d->cb.tuvexWindowRegion) {
      d->cb.tuvexWindowRegion(d->user, id, reg);
   } else {
      miRegionFree(reg);
   }
   NextRect(d);
}

void OnRegionHeader(VNCDecoder *d)
{
   // The count has 16 bits, so the body is bounded at 65535 x 8 bytes without a further check.
   ReadRange(d, 8, 8 + uint64(VNC_Get16(B(d) + 4)) * 8, OnRegionRects);
}

void OnTitle(VNCDecoder *d)
{
   uint8 *b = B(d);
   uint32 len = VNC_Get16(b + 4);
   if (d->cb.tuvexWindowTitle) {
      GrowBuf title;
      GrowBuf_Init(&title);
      if (!GrowBuf_Append(&title, b + 8, len)) {
         Fail(d, VNC_OUT_OF_MEMORY);
         return;
      }
      // The title buffer is destroyed right after the call, so the owner takes what it needs
      // during it.
      d->cb.tuvexWindowTitle(d->user, VNC_Get32(b), &title);
      GrowBuf_Destroy(&title);
   }
   NextRect(d);
}

void OnTitleHeader(VNCDecoder *d)
{
   ReadRange(d, 8, 8 + uint64(VNC_Get16(B(d) + 4)), OnTitle);
}

void OnZOrder(VNCDecoder *d)
{
   uint8 *b = B(d);
   uint32 n = VNC_Get32(b);
   std::vector<uint32> ids(n);
   for (uint32 i = 0; i < n; i++) {
      ids[i] = VNC_Get32(b + 4 + 4 * i);
   }
   if (d->cb.tuvexZOrder) {
      d->cb.tuvexZOrder(d->user, ids.data(), n);
   }
   NextRect(d);
}

void OnZOrderHeader(VNCDecoder *d)
{
   // Held in 64 bits and capped before use, so n * 4 cannot wrap.
   uint64 n = VNC_Get32(B(d));
   if (n > kMaxTuvexCount) {
      Fail(d, VNC_BUFFER_TOO_SMALL);
      return;
   }
   ReadRange(d, 4, 4 + n * 4, OnZOrder);
}

void OnRectHeader(VNCDecoder *d)
{
   uint8 *b = B(d);
   d->rx = uint16(VNC_Get16(b));
   d->ry = uint16(VNC_Get16(b + 2));
   d->rw = uint16(VNC_Get16(b + 4));
   d->rh = uint16(VNC_Get16(b + 6));
   d->renc = int32(VNC_Get32(b + 8));
   auto pixels = [d]() {
      return Bounds(d, d->rx, d->ry, d->rw, d->rh) && CanDraw(d);
   };
   // Each branch has to ask for data, call NextRect or fail; one that did none of these would
   // leave no step to run, and decoding would stall.
   switch (d->renc) {
   case VNC_ENC_RAW:
      if (pixels()) {
         if (d->rw == 0 || d->rh == 0) {
            Updated(d, d->rx, d->ry, d->rw, d->rh);
            NextRect(d);
         } else {
            d->rawRow = 0;
            RawRows(d);
         }
      }
      break;
   case VNC_ENC_COPYRECT:
      if (Bounds(d, d->rx, d->ry, d->rw, d->rh)) {
         Read(d, 4, OnCopy);
      }
      break;
   case VNC_ENC_HEXTILE:
      if (pixels()) {
         d->tx = d->rx;
         d->ty = d->ry;
         d->bg = d->fg = 0;
         d->hexSpoiled = false;
         if (d->rw == 0 || d->rh == 0) {
            Updated(d, d->rx, d->ry, d->rw, d->rh);
            NextRect(d);
         } else {
            HexTile(d);
         }
      }
      break;
   case VNC_ENC_ZRLE:
   case VNC_ENC_SEEKABLE_ZRLE:
      if (pixels()) {
         d->seekable = d->renc == VNC_ENC_SEEKABLE_ZRLE;
         Read(d, 4, OnZrleLength);
      }
      break;
   case VNC_ENC_ROP_FILL:
      // An owner that fills by itself needs no frame buffer here, so CanDraw is asked only without
      // ropFillRect.
      if (Bounds(d, d->rx, d->ry, d->rw, d->rh) && (d->cb.ropFillRect || CanDraw(d))) {
         Read(d, 8, OnFill);
      }
      break;
   case VNC_ENC_SHARED_FB:
      if (Bounds(d, d->rx, d->ry, d->rw, d->rh)) {
         if (d->cb.sharedFBRect) {
            d->cb.sharedFBRect(d->user, d->rx, d->ry, d->rw, d->rh);
         }
         NextRect(d);
      }
      break;
   case VNC_ENC_ZYUV_OVERLAY:
   case VNC_ENC_YUV_OVERLAY:
      if (Bounds(d, d->rx, d->ry, d->rw, d->rh) && (d->cb.videoFrame || CanDraw(d))) {
         Read(d, 18, OnVideoHeader);
      }
      break;
   case VNC_ENC_DEFINE_CURSOR: Read(d, 2, OnCursorType); break;
   case VNC_ENC_CURSOR_STATE: Read(d, 2, OnFixed); break;
   case VNC_ENC_CURSOR_POSITION:
      if (d->cb.cursorPosition) {
         d->cb.cursorPosition(d->user, d->rx, d->ry);
      }
      NextRect(d);
      break;
   case VNC_ENC_TYPEMATIC: Read(d, 10, OnFixed); break;
   case VNC_ENC_LED_STATE: Read(d, 4, OnFixed); break;
   case VNC_ENC_MODE_CHANGE:
   case VNC_ENC_MODE_CHANGE2: Read(d, 16, OnModeChange); break;
   case VNC_ENC_VM_STATE: Read(d, 2, OnFixed); break;
   case VNC_ENC_SHARED_FB_INFO: Read(d, 12, OnSharedFBInfo); break;
   case VNC_ENC_TUVEX_WINDOW_RECT: Read(d, 4, OnFixed); break;
   case VNC_ENC_TUVEX_WINDOW_REGION: Read(d, 8, OnRegionHeader); break;
   case VNC_ENC_TUVEX_WINDOW_TITLE: Read(d, 8, OnTitleHeader); break;
   case VNC_ENC_TUVEX_ZORDER: Read(d, 4, OnZOrderHeader); break;
   case VNC_ENC_TUVEX_WINDOW_STATE: Read(d, 8, OnFixed); break;
   case VNC_ENC_TUVEX_WINDOW_ATTR: Read(d, 12, OnFixed); break;
   case VNC_ENC_TUVEX_WINDOW_TYPE:
   case VNC_ENC_TUVEX_WINDOW_ICON:
   case VNC_ENC_TUVEX_WINDOW_DESKTOP: Read(d, 8, OnFixed); break;
   case VNC_ENC_TUVEX_ACTIVE_DESKTOP: Read(d, 4, OnFixed); break;
   case VNC_ENC_DESKTOP_SIZE:
      if (d->cb.desktopSize) {
         d->cb.desktopSize(d->user, d->rw, d->rh);
      }
      NextRect(d);
      break;
   default:
      Log("VNCDECODE %d VNCDecode invalid rectangle encoding ID %d\n", d->id, d->renc);
      Fail(d, VNC_UNSUPPORTED_MESSAGE);
   }
}

void NextRect(VNCDecoder *d)
{
   // An update of 0 rectangles comes straight here. The decoder is still used after
   // updateComplete, so the owner must not destroy it from that callback.
   if (d->rectsLeft == 0) {
      if (d->cb.updateComplete) {
         d->cb.updateComplete(d, d->user);
      }
      if (!d->dead) {
         ReadMessageType(d);
      }
      return;
   }
   d->rectsLeft--;
   Read(d, 12, OnRectHeader);
}

} // namespace

extern "C" {

VNCError VNCDecode_Create(VNCDecoder **out)
{
   auto *d = static_cast<VNCDecoder *>(calloc(1, sizeof(VNCDecoder)));
   if (!d) {
      return VNC_OUT_OF_MEMORY;
   }
   GrowBuf_Init(&d->buf);
   if (!GrowBuf_Enlarge(&d->buf, 4096)) {
      free(d);
      return VNC_OUT_OF_MEMORY;
   }
   d->id = gDecoderCounter.fetch_add(1);
   *out = d;
   return VNC_SUCCESS;
}

void VNCDecode_Destroy(VNCDecoder *d)
{
   if (!d) {
      return;
   }
   GrowBuf_Destroy(&d->buf);
   if (d->cursor) {
      VNCDecode_FreeCursor(d->cursor);
   }
   if (d->zrleInit) {
      inflateEnd(&d->zrle);
   }
   for (int i = 0; i < 4; i++) {
      if (d->videoInit[i]) {
         inflateEnd(&d->video[i]);
      }
   }
   free(d->videoBuf);
   free(d->zrleOut);
   free(d);
}

// The table is copied, so the caller's may go away. Only read is demanded here; error is checked
// by VNCDecode_Start.
VNCError VNCDecode_SetCallbacks(VNCDecoder *d, const VNCDecodeCallbacks *table)
{
   if (!table->read) {
      return VNC_NOT_CONFIGURED;
   }
   d->cb = *table;
   return VNC_SUCCESS;
}

VNCError VNCDecode_SetFrameBuffer(VNCDecoder *d, uint8 *address, uint64 length)
{
   // The buffer must hold the current mode. A new decoder has an empty one, so the buffer can be
   // set first and the mode after it, the order VNCDecode_SetMode needs.
   if (length < uint64(d->mode.height) * d->mode.bytesPerLine + d->mode.fbOffset) {
      return VNC_BUFFER_TOO_SMALL;
   }
   d->fb = address;
   d->fbLength = length;
   return VNC_SUCCESS;
}

// read may already be called before this returns, so the owner must be ready for it.
VNCError VNCDecode_Start(VNCDecoder *d, void *user, uint32 flags)
{
   if (!d->cb.read || !d->cb.error || flags > 1) {
      return VNC_NOT_CONFIGURED;
   }
   d->user = user;
   d->dead = false;
   if (flags == VNC_DECODE_START_SERVER_INIT) {
      Read(d, 24, OnServerHeader);
   } else {
      ReadMessageType(d);
   }
   Run(d);
   return VNC_SUCCESS;
}

// To be called once per read, after all the requested bytes are in place. It may come from inside
// slot read; after an error it is refused.
VNCError VNCDecode_DataReady(VNCDecoder *d)
{
   if (d->dead) {
      return VNC_NOT_CONFIGURED;
   }
   d->ready = true;
   Run(d);
   return VNC_SUCCESS;
}

// count holds the list's capacity on entry and the number of encodings on return, also when the
// list is too short.
VNCError VNCDecode_GetEncodings(VNCDecoder *, int32 *list, uint32 *count)
{
   if (*count < VNC_NUM_ANNOUNCED_ENCODINGS) {
      *count = VNC_NUM_ANNOUNCED_ENCODINGS;
      return VNC_BUFFER_TOO_SMALL;
   }
   memcpy(list, VNC_AnnouncedEncodings, sizeof VNC_AnnouncedEncodings);
   *count = VNC_NUM_ANNOUNCED_ENCODINGS;
   return VNC_SUCCESS;
}

VNCError VNCDecode_SetMode(VNCDecoder *d, const MKSModeInfo *mode)
{
   uint32 bpp = mode->bpp;
   if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
      return VNC_INVALID_MODE;
   }
   // Tested before anything is stored, so a refused mode leaves the previous one in force.
   if (!FrameFits(d, *mode)) {
      return VNC_BUFFER_TOO_SMALL;
   }
   d->mode = *mode;
   return VNC_SUCCESS;
}

void VNCDecode_SetID(VNCDecoder *d, int32 id) { d->id = id; }
int32 VNCDecode_GetID(const VNCDecoder *d) { return d->id; }

void VNCDecode_FreeCursor(SVGACursorData *c)
{
   if (!c) {
      return;
   }
   if (c->type == SVGA_CURSOR_TYPE_COLOR) {
      free(const_cast<uint8 *>(c->u.color.andMask));
      free(const_cast<uint8 *>(c->u.color.xorMask));
   } else if (c->type == SVGA_CURSOR_TYPE_ALPHA) {
      free(const_cast<uint32 *>(c->u.alpha.image));
   } else {
      Warning("Unknown cursor type %d in SVGAFreeCursorData.\n", c->type);
      NOT_REACHED();
   }
   free(c);
}

} // extern "C"
