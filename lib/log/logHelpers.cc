/*
 * Hex dumps, lap timing and histograms for the log.
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "hostinfo.h"
#include "log.h"
#include "logHelpers.h"

// Formats diagnostic data as complete lines and passes each one to Log. The functions do not
// depend on one another: the dump keeps nothing between calls, while the timer and the histogram
// keep their state in variables of the caller, so the calls of one series must pass the same ones.
void Util_LogHexDump(const char *prefix, const void *bytes, int length)
{
   static const char digits[] = "0123456789abcdef";
   const uint8 *p = (const uint8 *)bytes;
   for (int off = 0; off < length; off += 16) {
      char hex[48 + 1];
      char text[16 + 1];
      memset(hex, ' ', 48);
      memset(text, ' ', 16);
      hex[48] = '\0';
      text[16] = '\0';
      for (int k = 0; k < 16 && off + k < length; k++) {
         uint8 b = p[off + k];
         // Column 3 * k + 2 stays blank, which also separates the hex of a full row from its text.
         hex[3 * k] = digits[b >> 4];
         hex[3 * k + 1] = digits[b & 15];
         text[k] = isprint(b) ? (char)b : '.';
      }
      Log("%s %03x: %s%s\n", prefix, off, hex, text);
   }
}

void Util_LogTiming(uint64 *timer, int count, const char *name)
{
   uint64 now = (uint64)HostinfoSystemTimerUS();
   // Unsigned subtraction modulo 2^32 survives a wrap of the low word: 5 - 0xFFFFFFFE gives 7.
   uint32 elapsed = (uint32)now - (uint32)*timer;
   *timer = now;
   if (count == 0) {
      if (name != NULL) {
         Log("%s: start timing\n", name);
      }
   } else if (count == 1) {
      Log("%s: elapsed time %uus\n", name, elapsed);
   } else {
      Log("%s: elapsed time %uus / %d = %.2fus\n", name, elapsed, count,
          (double)elapsed / count);
   }
}

void Util_LogHistogram(uint32 value, uint32 *buckets, int numBuckets, const char *name,
                       int *samples, int period)
{
   if (numBuckets <= 0) {
      return;
   }
   // A zero counter starts a new period, so the caller has to zero only *samples, not the buckets.
   if (*samples == 0) {
      memset(buckets, 0, numBuckets * sizeof *buckets);
   }
   int bucket = 0;
   // The number of shifts is the rounded-down base-2 logarithm: 0 and 1 give bucket 0, 5 gives 2.
   for (uint32 v = value; v > 1; v >>= 1) {
      bucket++;
   }
   if (bucket > numBuckets - 1) {
      bucket = numBuckets - 1;
   }
   buckets[bucket]++;
   if (++*samples < period) {
      return;
   }
   for (int i = 0; i < numBuckets; i += 4) {
      int n = numBuckets - i < 4 ? numBuckets - i : 4;
      char line[160];
      int len = 0;
      for (int j = 0; j < n; j++) {
         len += snprintf(line + len, sizeof line - len, j == 0 ? "%8u,%-5d" : " %8u,%-5d",
                         i + j < 32 ? 1u << (i + j) : 0u, (int)buckets[i + j]);
      }
      Log("%s: %s\n", name, line);
   }
   *samples = 0;
}
