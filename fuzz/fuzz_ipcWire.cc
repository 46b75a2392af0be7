// The GUI-daemon wire form: any bytes from a peer are cut into lines and decoded without
// harm, and every line that decodes encodes back to exactly its bytes.
#include <cstdlib>
#include <string>

#include "cuiIpcWire.h"

using namespace cui::ipc::wire;

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   LineReader reader;
   auto check = [](std::string_view line) {
      Message m;
      if (Decode(line, &m) != DecodeError::None) {
         return;
      }
      std::string again;
      if (!Encode(m, &again) || again.size() != line.size() + 1 ||
          again.compare(0, line.size(), line) != 0 || again.back() != '\n') {
         abort();
      }
   };
   // Fed twice: whole, and in uneven pieces, which must give the same lines.
   std::string whole, pieces;
   reader.Feed(reinterpret_cast<const char *>(data), size,
               [&](std::string_view l) { check(l); whole.append(l).push_back('\n'); }, [] {});
   LineReader again;
   for (size_t i = 0, step = 1; i < size; i += step, step = step % 7 + 1) {
      size_t n = std::min(step, size - i);
      again.Feed(reinterpret_cast<const char *>(data) + i, n,
                 [&](std::string_view l) { pieces.append(l).push_back('\n'); }, [] {});
   }
   if (whole != pieces || reader.Pending() > kMaxLine || again.Pending() != reader.Pending()) {
      abort();
   }
   return 0;
}
