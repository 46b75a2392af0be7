/*
 * The guest memory of the 3D test role: regions by id, each a byte vector. The GL
 * manager maps guest memory through MKSRole_MapGuestMemory, which this defines (so a
 * program includes this header once); a mapping, like a blob written into a region,
 * must lie inside its region, whatever the stream asked for.
 */
#pragma once

#include <string.h>

#include <map>
#include <vector>

#include "svga3d_surface.h"
#include "vm_basic_types.h"

namespace guestregions {

inline std::map<uint32, std::vector<uint8>> gGuest;

inline void
Blob(uint32 region, uint32 offset, const uint8 *bytes, uint32 length)
{
   auto it = gGuest.find(region);
   if (it != gGuest.end() && offset <= it->second.size() &&
       length <= it->second.size() - offset) {
      memcpy(it->second.data() + offset, bytes, length);
   }
}

}  // namespace guestregions

extern "C" void *
MKSRole_MapGuestMemory(const Svga3dGuestImageRef *guest, uint64 length, int)
{
   auto &g = guestregions::gGuest;
   auto it = g.find(guest->regionId);
   if (it == g.end() || guest->offset > it->second.size() ||
       length > it->second.size() - guest->offset) {
      return nullptr;
   }
   return it->second.data() + guest->offset;
}
