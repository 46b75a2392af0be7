/*
 * The TT800 quick generator and kernel random bytes.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "log.h"
#include "random.h"

#define TT800_N 25

struct RandomQuickState {
   uint32 x[TT800_N];
   uint32 i;
   uint32 j;
};

/* The 25 initial words of the published TT800 reference generator. */
static const uint32 tt800Init[TT800_N] = {
   0x95F24DAB, 0x0B685215, 0xE76CCAE7, 0xAF3EC239, 0x715FAD23,
   0x24A590AD, 0x69E4B5EF, 0xBF456141, 0x96BC1B7B, 0xA7BDF825,
   0xC1DE75B7, 0x8858A9C9, 0x2DA87693, 0xB657F9DD, 0xFFDC8A9F,
   0x8121DA71, 0x8B823ECB, 0x885D05F5, 0x4E20CD47, 0x5A9AD5D9,
   0x512C0C03, 0xEA857CCD, 0x4CC1D30F, 0x8891A8A1, 0xA6B7AADB,
};

RandomQuickState *
Random_QuickSeed(uint32 seed)
{
   RandomQuickState *rs = malloc(sizeof *rs);
   int k;

   if (rs == NULL) {
      return NULL;
   }
   for (k = 0; k < TT800_N; k++) {
      rs->x[k] = tt800Init[k] ^ seed;
   }
   rs->i = TT800_N - 1;
   rs->j = 6;
   return rs;
}

uint32
Random_Quick(RandomQuickState *rs)
{
   uint32 y;
   uint32 c;

   rs->i = rs->i == TT800_N - 1 ? 0 : rs->i + 1;
   rs->j = rs->j == TT800_N - 1 ? 0 : rs->j + 1;
   y = rs->x[rs->i];
   c = (y >> 1) ^ rs->x[rs->j] ^ ((y & 1) ? 0x8EBFD028u : 0);
   rs->x[rs->i == TT800_N - 1 ? 0 : rs->i + 1] = c;

   c ^= (c << 7) & 0x2B5B2500u;
   c ^= (c << 15) & 0xDB8B0000u;
   return c ^ (c >> 16);
}

Bool
Random_Crypto(size_t size, void *buffer)
{
   unsigned char *p = buffer;
   size_t got = 0;
   int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);

   if (fd < 0) {
      Log("Random_Crypto: Failed to open: %d\n", errno);
      return FALSE;
   }
   while (got < size) {
      ssize_t n = read(fd, p + got, size - got);

      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         int err = n == 0 ? 0 : errno;

         close(fd);
         Log("Random_Crypto: Short read: %d\n", err);
         return FALSE;
      }
      got += (size_t)n;
   }
   if (close(fd) < 0) {
      Log("Random_Crypto: Failed to close: %d\n", errno);
      return FALSE;
   }
   return TRUE;
}
