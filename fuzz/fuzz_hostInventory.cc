// The reader of a host agent's VM list over bytes from a server, split into pieces at
// places the input chooses. It must end in a list, a failure or a wait for more without
// reading past its input; the result must not depend on the split; every listed VM has
// an identifier, fields within their bound and no NUL.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cuiHostInventory.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   size_t step = 1 + data[0];
   std::vector<char> buf(data + 1, data + size);

   cui::HostInventoryReader whole;
   cui::HostInventoryReader::Result rw = whole.AddBytes(buf.data(), buf.size());

   cui::HostInventoryReader pieces;
   cui::HostInventoryReader::Result rp = cui::HostInventoryReader::MORE;
   for (size_t i = 0; i < buf.size() && rp != cui::HostInventoryReader::BAD; i += step) {
      // Exact-size copies, so that a read past a piece is caught.
      size_t n = buf.size() - i < step ? buf.size() - i : step;
      std::vector<char> piece(buf.begin() + i, buf.begin() + i + n);
      rp = pieces.AddBytes(piece.data(), piece.size());
   }
   if (rw != rp || whole.GetVMs().size() != pieces.GetVMs().size()) {
      abort();
   }
   for (size_t i = 0; i < whole.GetVMs().size(); i++) {
      const cui::HostVM &a = whole.GetVMs()[i];
      const cui::HostVM &b = pieces.GetVMs()[i];
      if (a.id != b.id || a.name != b.name || a.state != b.state || a.id.empty() ||
          a.id.size() > cui::HostInventoryReader::kMaxField ||
          a.name.size() > cui::HostInventoryReader::kMaxField ||
          memchr(a.id.data(), 0, a.id.size()) != nullptr ||
          memchr(a.name.data(), 0, a.name.size()) != nullptr) {
         abort();
      }
   }
   if (whole.GetVMs().size() > cui::HostInventoryReader::kMaxVMs) {
      abort();
   }
   return 0;
}
