// The remote-device channel's frames: any bytes from a peer are cut into frames and
// decoded without harm, the same frames come out whatever the pieces, nothing more than
// one frame stays pending, and every payload that decodes encodes back to its bytes.
#include <cstdlib>
#include <string>

#include "cuiRemoteDeviceWire.h"

using namespace cui::remdev::wire;

namespace {

void
Check(const Frame &f)
{
   std::string again;
   bool decoded = false;
   switch (f.type) {
   case Type::Hello: {
      Hello h;
      decoded = DecodeHello(f.payload, &h);
      if (decoded && (!EncodeHello(h, &again) || !KeyValid(h.key))) {
         abort();
      }
      break;
   }
   case Type::Read: {
      Read r;
      decoded = DecodeRead(f.payload, &r);
      if (decoded && (!EncodeRead(r, &again) || r.length == 0 || r.length > kMaxBlock)) {
         abort();
      }
      break;
   }
   case Type::Data: {
      Data d;
      decoded = DecodeData(f.payload, &d);
      if (decoded && !EncodeData(d, &again)) {
         abort();
      }
      break;
   }
   case Type::Error: {
      std::string t;
      decoded = DecodeText(f.payload, &t);
      if (decoded && !EncodeText(t, &again)) {
         abort();
      }
      break;
   }
   case Type::Attached:
   case Type::Detach:
      decoded = DecodeEmpty(f.payload);
      break;
   }
   if (decoded && again != f.payload) {
      abort();
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   auto collect = [](std::string *into) {
      return [into](const Frame &f) {
         Check(f);
         std::string whole;
         if (!EncodeFrame(f.type, f.payload, &whole)) {
            abort();
         }
         into->append(whole);
         return true;
      };
   };
   std::string whole, pieces;
   FrameReader a, b;
   bool okA = a.Feed(reinterpret_cast<const char *>(data), size, collect(&whole));
   bool okB = true;
   for (size_t i = 0, step = 1; i < size && okB; i += step, step = step % 11 + 1) {
      size_t n = std::min(step, size - i);
      okB = b.Feed(reinterpret_cast<const char *>(data) + i, n, collect(&pieces));
   }
   if (okA != okB || whole != pieces || a.Pending() != b.Pending() ||
       a.Pending() >= kHeader + kMaxPayload) {
      abort();
   }
   // What was cut out is the input's beginning, byte for byte.
   if (okA && (whole.size() + a.Pending() != size ||
               whole.compare(0, whole.size(), reinterpret_cast<const char *>(data),
                             whole.size()) != 0)) {
      abort();
   }
   return 0;
}
