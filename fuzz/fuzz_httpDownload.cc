// The download's response reader over bytes from a server: any status line, headers,
// length or chunked body, split into pieces at places the input chooses. It must end in
// success or failure without reading past its input, keep a body within its bound, and
// give the same body whatever the split.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "cuiHttpResponse.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   uint64_t bound = 1 + data[0] * 37;
   size_t step = 1 + data[1];
   std::vector<char> buf(data + 2, data + size);

   cui::http::ResponseParser whole(bound);
   bool okWhole = whole.Feed(buf.data(), buf.size());
   okWhole = okWhole && whole.Finish();

   cui::http::ResponseParser pieces(bound);
   bool okPieces = true;
   for (size_t i = 0; i < buf.size() && okPieces; i += step) {
      // Exact-size copies, so that a read past a piece is caught.
      std::vector<char> piece(buf.begin() + i, buf.begin() + std::min(buf.size(), i + step));
      okPieces = pieces.Feed(piece.data(), piece.size());
   }
   okPieces = okPieces && pieces.Finish();

   if (okWhole != okPieces || whole.Body() != pieces.Body()) {
      abort();
   }
   if (okWhole && (whole.Body().size() > bound || whole.Status() != 200)) {
      abort();
   }
   return 0;
}
