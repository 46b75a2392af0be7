// Memory leaves: working display backends of the tests. Each keeps its own picture of
// the visible guest screen, brought up to date by reading the store on updateRect and
// by running the fills and copies it claims through the raster library. Capabilities
// switch slots on and off and set the leaf flags. A slot log serves ordering checks.
#ifndef HOSTOPS_MEMORY_LEAF_H
#define HOSTOPS_MEMORY_LEAF_H

#include <functional>
#include <string>
#include <vector>

#include "mksHostOps.h"

struct MemLeafCaps {
   bool fill = true;
   bool copy = true;
   bool hide = true;
   bool colormap = true;
   bool video = false;
   bool videoOk = true;
   bool clearsCmapFlags = false;
   uint32 flags = MKSHOSTOPS_ANY_FORMAT | MKSHOSTOPS_COLORMAP_OK;
   uint32 depth = 0, bpp = 0;
};

struct MemLeaf {
   MemLeafCaps caps;
   MKSModeInfo mode{};
   MKSHostOpsBackingStore store{};
   std::vector<uint8> clean;   // mirror of the visible screen, pitch = width * Bpp
   const SVGACursorData *cursor = nullptr;
   bool shown = false;
   RasterCursorClip shownClip{};
   std::vector<std::string> log;
   bool logging = true;
   int flushes = 0;
   bool *destroyedFlag = nullptr;
   std::function<void()> onUpdate;   // runs once, inside the next updateRect

   uint32 Bpp() const { return mode.bpp / 8; }
   uint32 Pitch() const { return mode.width * Bpp(); }
   // The picture as shown: the mirror with the cursor composed unless the leaf draws
   // it itself.
   std::vector<uint8> Display() const;
   void Refresh(int32 x1, int32 y1, int32 x2, int32 y2);
   void Note(const std::string &s)
   {
      if (logging) {
         log.push_back(s);
      }
   }
};

// A calloc'd backend record that the chain frees; the C++ side lives behind it.
MKSHostOpsBackend *MemLeaf_New(const MemLeafCaps &caps, MemLeaf **out);
MemLeaf *MemLeaf_Of(MKSHostOpsBackend *b);

// The visible screen of the primary's store, packed at width * Bpp.
std::vector<uint8> StoreVisible();
// What a leaf must show: the store with the cursor composed at clip (when given).
std::vector<uint8> Expected(const SVGACursorData *cursor, const RasterCursorClip *clip);

// A convert-filter maker for chain tests: pass-through forwarding nodes that read the
// primary's store and hand it to their children.
extern const MKSHostOpsFilterFactory kPassFilterFactory;

#endif
