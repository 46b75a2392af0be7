/*
 * DES as FIPS 46 gives it, bit by bit from its tables: the unit transforms a couple of
 * blocks per login, so clarity wins over speed. Round keys live in the stored schedule
 * form, so a schedule read from the configuration is used as it is.
 */
#include "vncDes.h"

#include <string.h>

namespace {

/* Bit positions count from 1 at the most significant bit, as the standard does. */
const uint8 kIP[64] = {
   58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
   62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
   57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
   61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};
const uint8 kFP[64] = {
   40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
   38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
   36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
   34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};
const uint8 kE[48] = {
   32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
   12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
   22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
};
const uint8 kP[32] = {
   16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
   2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};
const uint8 kPC1[56] = {
   57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};
const uint8 kPC2[48] = {
   14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};
const uint8 kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const uint8 kS[8][64] = {
   {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
    0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
    4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
    15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
   {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
    3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
    0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
    13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
   {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
    13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
    13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
    1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
   {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
    13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
    10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
    3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
   {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
    14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
    4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
    11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
   {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
    10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
    9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
    4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
   {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
    13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
    1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
    6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
   {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
    1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
    7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
    2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

/* The loaded schedule: 16 rounds of two words. */
uint32 gSchedule[32];

/* Picks bits of an n-bit source (position 1 = its top bit) into a new value. */
uint64
Permute(uint64 src, unsigned srcBits, const uint8 *table, unsigned count)
{
   uint64 out = 0;
   for (unsigned i = 0; i < count; i++) {
      out = (out << 1) | ((src >> (srcBits - table[i])) & 1);
   }
   return out;
}

uint8
Reverse(uint8 b)
{
   uint8 r = 0;
   for (int i = 0; i < 8; i++) {
      r = (uint8)((r << 1) | ((b >> i) & 1));
   }
   return r;
}

/* The stored form of one 48-bit round key (groups 1..8 from the top). */
void
StoreRoundKey(uint64 k, uint32 *words)
{
   uint32 g[8];
   for (int i = 0; i < 8; i++) {
      g[i] = (uint32)(k >> (42 - 6 * i)) & 0x3f;
   }
   words[0] = g[0] << 24 | g[2] << 16 | g[4] << 8 | g[6];
   words[1] = g[1] << 24 | g[3] << 16 | g[5] << 8 | g[7];
}

uint64
LoadRoundKey(const uint32 *words)
{
   uint32 g[8] = {
      (words[0] >> 24) & 0x3f, (words[1] >> 24) & 0x3f, (words[0] >> 16) & 0x3f,
      (words[1] >> 16) & 0x3f, (words[0] >> 8) & 0x3f,  (words[1] >> 8) & 0x3f,
      words[0] & 0x3f,         words[1] & 0x3f,
   };
   uint64 k = 0;
   for (int i = 0; i < 8; i++) {
      k = (k << 6) | g[i];
   }
   return k;
}

uint32
Feistel(uint32 r, uint64 key)
{
   uint64 x = Permute(r, 32, kE, 48) ^ key;
   uint32 s = 0;
   for (int i = 0; i < 8; i++) {
      uint32 six = (uint32)(x >> (42 - 6 * i)) & 0x3f;
      uint32 row = ((six >> 4) & 2) | (six & 1);
      uint32 col = (six >> 1) & 0xf;
      s = (s << 4) | kS[i][row * 16 + col];
   }
   return (uint32)Permute(s, 32, kP, 32);
}

}  // namespace

void
VNCDes_LoadKeySchedule(const uint8 schedule[VNC_DES_SCHEDULE_SIZE])
{
   memcpy(gSchedule, schedule, sizeof gSchedule);
}

void
VNCDes_CopyKeySchedule(uint8 schedule[VNC_DES_SCHEDULE_SIZE])
{
   memcpy(schedule, gSchedule, sizeof gSchedule);
}

void
VNCDes_MakeKeySchedule(const uint8 key[8], int direction)
{
   uint64 k = 0;
   for (int i = 0; i < 8; i++) {
      k = (k << 8) | Reverse(key[i]);
   }
   uint64 cd = Permute(k, 64, kPC1, 56);
   uint32 c = (uint32)(cd >> 28) & 0xfffffff, d = (uint32)cd & 0xfffffff;
   uint64 rounds[16];
   for (int i = 0; i < 16; i++) {
      for (int s = 0; s < kShifts[i]; s++) {
         c = ((c << 1) | (c >> 27)) & 0xfffffff;
         d = ((d << 1) | (d >> 27)) & 0xfffffff;
      }
      rounds[i] = Permute(((uint64)c << 28) | d, 56, kPC2, 48);
   }
   for (int i = 0; i < 16; i++) {
      StoreRoundKey(rounds[direction == VNC_DES_DECRYPT ? 15 - i : i], &gSchedule[2 * i]);
   }
}

void
VNCDes_CryptBlock(const uint8 in[8], uint8 out[8])
{
   uint64 block = 0;
   for (int i = 0; i < 8; i++) {
      block = (block << 8) | in[i];
   }
   block = Permute(block, 64, kIP, 64);
   uint32 l = (uint32)(block >> 32), r = (uint32)block;
   for (int i = 0; i < 16; i++) {
      uint32 next = l ^ Feistel(r, LoadRoundKey(&gSchedule[2 * i]));
      l = r;
      r = next;
   }
   block = Permute(((uint64)r << 32) | l, 64, kFP, 64);
   for (int i = 7; i >= 0; i--) {
      out[i] = (uint8)block;
      block >>= 8;
   }
}

void
VNCDes_PasswordKey(const char *password, uint8 key[8])
{
   memset(key, 0, 8);
   if (password != nullptr) {
      size_t n = strlen(password);
      memcpy(key, password, n < 8 ? n : 8);
   }
}
