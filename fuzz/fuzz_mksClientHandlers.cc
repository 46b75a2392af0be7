// The typed-message session's handlers fed the word lists the message layer would hand
// them: scalars as the VM process sends them and arrays of exactly the length the
// message carried, on the real front end with a leaf that reads back every rectangle
// reported, so a write or read outside the image or an array shows.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "fuzzFrontEnd.h"
#include "kyrnfer.h"
#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "mksRemoteKyrnfer.h"
#include "msg.h"
#include "pollDefault.h"
#include "preference.h"
#include "vthread.h"

namespace {

using namespace fuzzfe;

struct ClientReader : Reader {
   // Mostly small values, sometimes anything: layouts and rectangles need both.
   uint32_t Value()
   {
      switch (U8() % 4) {
      case 0: return U8();
      case 1: return U16() % 1100;
      case 2: return (uint32_t)-(int32_t)(U8() % 4);
      default: return U32();
      }
   }
};

// Updates may come before any store here, and bpp below 8.
void
ClientUpdate(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2, int32 y2)
{
   Mirror *m = M(b);
   if (m->store.base == nullptr) {
      return;
   }
   int64_t l = x1 < 0 ? 0 : x1, t = y1 < 0 ? 0 : y1;
   int64_t r = x2 > (int64_t)m->mode.width ? m->mode.width : x2;
   int64_t bt = y2 > (int64_t)m->mode.height ? m->mode.height : y2;
   uint32 Bpp = (m->mode.bpp + 7) / 8;
   for (int64_t y = t; y < bt; y++) {
      const uint8 *row = m->store.base + m->mode.fbOffset + y * m->mode.bytesPerLine;
      for (int64_t x = l * Bpp; x < r * Bpp; x++) {
         m->sum += row[x];
      }
   }
}

void NoPost(int, const char *, const char *) {}
uint64 gNow = 1000000;
uint64 Clock() { return gNow; }

void
NoPosts()
{
   // Posts would wait for Enter on the console.
   static MsgCallback hooks = {};
   hooks.post = NoPost;
   Msg_SetCallback(&hooks);
}

void
Start()
{
   StartCore(NoPosts);
   MKSHostOps_AddOutput(&NewMirror(MKSHOSTOPS_ANY_FORMAT | MKSHOSTOPS_COLORMAP_OK, 0, 0,
                                   ClientUpdate)->base,
                        MKSHOSTOPS_KIND_VNC);
   MKSClient_SetClock(Clock);
}

// Each handler: scalar words before its array, and whether it has one.
struct Row {
   KyrnFerHandler fn;
   int scalars;
   bool array;
};

const Row kRows[] = {
   {MKSClient_ReceiveFBLayout, 13, false},     {MKSClient_ReceiveFBUpdate, 4, true},
   {MKSClient_ReceiveRectRLE, 4, true},        {MKSClient_ReceiveRectHextile, 4, true},
   {MKSClient_ReceiveFBCMapUpdate, 2, true},   {MKSClient_ReceiveRectFill, 6, false},
   {MKSClient_ReceiveRectCopy, 7, false},      {MKSClient_ReceiveDefineCursor, 7, true},
   {MKSClient_ReceiveDisplayCursor, 4, false}, {MKSClient_ReceiveDisplayCursorBypass, 6, false},
   {MKSClient_ReceiveUpdateStart, 2, false},   {MKSClient_ReceiveUpdateEnd, 2, false},
   {MKSClient_GetSelection, 0, false},         {MKSClient_SetSelection, 1, true},
   {MKSClient_ReceiveDefineAlphaCursor, 5, true},
};

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = (Start(), true);
   (void)started;
   MKSClient_Reset();
   MKSClient_PowerOn();
   ClientReader in{{data, size}};
   for (int ops = 0; in.n > 0 && ops < 24; ops++) {
      const Row &row = kRows[in.U8() % (sizeof kRows / sizeof kRows[0])];
      uintptr_t words[KYRNFER_MAX_WORDS] = {};
      for (int i = 0; i < row.scalars; i++) {
         words[i] = (uintptr_t)(intptr_t)(int32)in.Value();
      }
      // The array is exactly as long as the message made it; nothing beyond is readable.
      std::vector<uint32> array;
      if (row.array) {
         uint32 count = in.U16() % 4096;
         array.resize(count);
         for (uint32 i = 0; i < count && in.n > 0; i++) {
            array[i] = in.U32();
         }
         words[row.scalars] = reinterpret_cast<uintptr_t>(count ? array.data() : nullptr);
         words[row.scalars + 1] = count;
      }
      gNow += in.U16() * 100;
      row.fn(words);
   }
   return 0;
}
