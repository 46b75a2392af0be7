// Sparse header images come from arbitrary files: probing, decoding, the version rules and
// the dumps must accept or refuse any 2048 bytes cleanly, and compressed grain blocks of
// any content must decode or report corruption.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "compress.h"
#include "sparseFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::vector<uint8_t> img(2048, 0);
   memcpy(img.data(), data, size < img.size() ? size : img.size());
   uint64 off, len, cap;
   if (SparseHeader_ProbeImage(img.data(), &off, &len, &cap)) {
      SparseExtentHeader h;
      SparseHeader_FromDisk(img.data(), &h);
      (void)SparseHeader_CheckVersion(&h, nullptr);
      if (SparseUtil_GrainSizeValid(h.grainSize, FALSE) && h.numGTEsPerGT != 0 &&
          h.capacity < (1ull << 40)) {
         (void)SparseHeader_NumGDEs(&h);
         (void)SparseUtil_HostedOverhead(h.capacity, h.grainSize, h.numGTEsPerGT, 20);
      }
      uint8_t back[512];
      SparseHeader_ToDisk(&h, back);
   }
   uint32 dn, nd;
   if (LegacyHeader_ProbeImage(img.data(), size, &dn, &nd)) {
      LegacySparseHeader l;
      LegacyHeader_FromDisk(img.data(), &l);
      (void)LegacyHeader_Capacity(&l, 0);
      SparseUtil_DumpLegacyHeader("fuzz", &l);
   }
   /* The same bytes as a compressed grain block of an 8-sector grain. */
   std::vector<uint8_t> out(4096);
   struct iovec e = {out.data(), out.size()};
   uint32 skip = size > 0 ? (data[0] & 1) * 512 : 0;
   e.iov_len = 4096 - skip;
   (void)DiskLibCompress_DecodeBlock(DiskLibCompress_GetOps(1), nullptr, data, size, 8,
                                     size > 8 ? data[8] : 0, size > 1 && (data[1] & 1), skip,
                                     (uint32)e.iov_len, &e, 1, nullptr);
   return 0;
}
