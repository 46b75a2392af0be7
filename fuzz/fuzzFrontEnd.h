/*
 * The host-operations front end as the remote console runs it, for fuzz targets: the
 * core started once with a home of its own (no user preferences), the logs quiet, and a
 * leaf that mirrors the store below the primary and reads back every pixel of each
 * rectangle it is handed, so ASan sees a write or read outside the image.
 */
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "pollDefault.h"
#include "preference.h"
#include "vthread.h"

namespace fuzzfe {

struct Reader {
   const uint8_t *p;
   size_t n;
   uint32_t U8() { return n ? (n--, *p++) : 0; }
   uint32_t U16() { return U8() | U8() << 8; }
   uint32_t U32() { return U16() | U16() << 16; }
};

struct Mirror {
   MKSHostOpsBackend base;
   MKSModeInfo mode;
   MKSHostOpsBackingStore store;
   uint64_t sum;
};

inline Mirror *M(MKSHostOpsBackend *b) { return reinterpret_cast<Mirror *>(b); }
inline void SetMode(MKSHostOpsBackend *b, const MKSModeInfo *m) { M(b)->mode = *m; }
inline void Store(MKSHostOpsBackend *b, MKSHostOpsBackingStore *s) { M(b)->store = *s; }
inline void Flush(MKSHostOpsBackend *) {}
inline void Show(MKSHostOpsBackend *, int32, int32, int32, int32, int32, int32) {}

// Reads every pixel of the rectangle that lies in its mode, as an output does.
inline void
Update(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2, int32 y2)
{
   Mirror *m = M(b);
   int64_t l = std::max<int64_t>(x1, 0), t = std::max<int64_t>(y1, 0);
   int64_t r = std::min<int64_t>(x2, m->mode.width), bt = std::min<int64_t>(y2, m->mode.height);
   uint32 Bpp = m->mode.bpp / 8;
   for (int64_t y = t; y < bt; y++) {
      const uint8 *row = m->store.base + m->mode.fbOffset + y * m->mode.bytesPerLine;
      for (int64_t x = l * Bpp; x < r * Bpp; x++) {
         m->sum += row[x];
      }
   }
}

inline void
Quiet(const char *, va_list)
{
}

// A mirroring leaf with the given leaf flags, depth and bpp (0: any), not yet added.
inline Mirror *
NewMirror(uint32 flags, uint32 depth = 0, uint32 bpp = 0,
          void (*update)(MKSHostOpsBackend *, int32, int32, int32, int32) = Update)
{
   auto *m = static_cast<Mirror *>(calloc(1, sizeof(Mirror) + sizeof(MKSHostOpsBackend)));
   m->base.setMode = SetMode;
   m->base.updateRect = update;
   m->base.flush = Flush;
   m->base.showCursor = Show;
   m->base.backingStore = Store;
   m->base.u.leaf.flags = flags;
   m->base.u.leaf.depth = depth;
   m->base.u.leaf.bpp = bpp;
   return m;
}

/*
 * The remote console's core, powered on. afterPreferences runs once the preferences are
 * up and before the thread registry and the poll loop (settings, message hooks).
 */
inline void
StartCore(void (*afterPreferences)() = nullptr)
{
   static char home[] = "/tmp/zvfuzzfrontendXXXXXX";
   if (mkdtemp(home) != nullptr) {
      setenv("HOME", home, 1);
      atexit([] { rmdir(home); });
   }
   Preference_DisableUserPreferences();
   Preference_IDontWantPoll();
   Preference_Init();
   if (afterPreferences != nullptr) {
      afterPreferences();
   }
   VThread_Init(1, "mks");
   logState.logFunc = Quiet;
   logState.warningFunc = Quiet;
   PollDefault_Install();
   MKS_SetRemote(TRUE);
   MKS_Init();
   MKS_PowerOn();
}

}  // namespace fuzzfe
