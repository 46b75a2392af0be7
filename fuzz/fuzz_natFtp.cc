// The FTP rewriter's two directions, both variants: the input's first byte picks the
// variant and the activeftp setting, the next ones cut the rest into chunks at arbitrary
// points, and each chunk goes alternately to the guest side and the host side, as the TCP
// relay hands them over. Listeners it opens are real and reaped between inputs.
#include <arpa/inet.h>

#include "fuzzNat.h"
#include "natFtp.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzNat_Setup();
   if (size < 2) {
      return 0;
   }
   bool incoming = (data[0] & 1) != 0;
   uint32_t guest = inet_addr("10.77.8.101");
   FtpAlgState *s = FtpAlg_NewState(incoming, (data[0] & 4) ? guest : inet_addr("10.77.8.102"),
                                    inet_addr("10.250.0.2"), inet_addr("10.250.0.1"));
   if (s == nullptr) {
      return 0;
   }
   FtpAlg_SetActive(s, (data[0] >> 1) & 1);
   uint8_t cuts = data[1];
   size_t off = 2;
   std::string toHost, toGuest;
   for (int k = 0; off < size && k < 256; k++) {
      size_t n = 1 + ((cuts + k * 37) % 97);
      if (n > size - off) {
         n = size - off;
      }
      bool last = off + n == size;
      if (k & 1) {
         FtpAlg_FromHost(s, data + off, n, last, &toGuest);
      } else {
         FtpAlg_FromGuest(s, data + off, n, last, &toHost);
      }
      off += n;
   }
   FtpAlg_TakeMade(s);
   FtpAlg_FreeState(s);
   NatPoll_ReapDeleted();
   return 0;
}
