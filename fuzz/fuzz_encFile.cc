// Encrypted data files are read back from disk: any bytes must open or fail cleanly. The
// first input byte picks the mode: the rest as a raw file; a valid file damaged at chosen
// places; or a sequence of seeks, writes, reads and resizes checked against a model.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "encFile.h"
#include "fuzzScratch.h"

namespace {

CryptoKey *
Key(void)
{
   static CryptoKey *key = [] {
      static const uint8_t material[16] = { 3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3 };
      CryptoKey *k = nullptr;
      CryptoKey_Create(CryptoCipherAES_128, material, sizeof material, &k);
      return k;
   }();
   return key;
}

const char *
Path(void)
{
   return fuzzscratch::Path("fuzz_encFile");
}

void
Put(const uint8_t *data, size_t size)
{
   FILE *f = fopen(Path(), "wb");
   if (size > 0) {
      fwrite(data, 1, size, f);
   }
   fclose(f);
}

void
ReadAll(EncFile *f)
{
   std::vector<uint8_t> buf(70000);
   size_t n = 0;
   EncFile_Seek(f, 0, 0);
   (void)EncFile_Read(f, buf.data(), buf.size(), &n);
   if (n > buf.size()) {
      abort();
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   uint8_t mode = data[0] % 3;
   data++;
   size--;
   EncFile *f = nullptr;

   if (mode == 0) {
      Put(data, size);
      if (EncFile_Open(&f, Path(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, Key()) == 0) {
         ReadAll(f);
         EncFile_Close(f);
      } else if (f != nullptr) {
         abort();
      }
      return 0;
   }

   if (mode == 1) {
      // A file with content, then each pair of input bytes damages one byte.
      Put(nullptr, 0);
      if (EncFile_Open(&f, Path(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN, Key()) != 0) {
         return 0;
      }
      std::vector<uint8_t> content(9000, 0x42);
      EncFile_Write(f, content.data(), content.size(), nullptr);
      EncFile_Close(f);
      FILE *raw = fopen(Path(), "r+b");
      for (size_t i = 0; i + 2 < size; i += 3) {
         long at = (long)((data[i] << 8 | data[i + 1]) % 16384);
         fseek(raw, at, SEEK_SET);
         fputc(data[i + 2], raw);
      }
      fclose(raw);
      if (EncFile_Open(&f, Path(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, Key()) == 0) {
         ReadAll(f);
         EncFile_Close(f);
      }
      return 0;
   }

   // Operations against a model: 4 bytes each (op, position, length).
   Put(nullptr, 0);
   if (EncFile_Open(&f, Path(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN, Key()) != 0) {
      return 0;
   }
   std::vector<uint8_t> model;
   for (size_t i = 0; i + 3 < size; i += 4) {
      uint64 pos = (uint64)(data[i + 1] << 6 | data[i + 2] >> 2) * 7;
      size_t len = (size_t)data[i + 3] * 37;
      switch (data[i] % 4) {
      case 0: {
         std::vector<uint8_t> b(len, data[i + 2]);
         EncFile_Seek(f, (int64)pos, 0);
         if (EncFile_Write(f, b.data(), b.size(), nullptr) != 0) {
            abort();
         }
         if (len > 0) {   // an empty write changes nothing, not even the size
            if (model.size() < pos + len) {
               model.resize(pos + len, 0);
            }
            memcpy(model.data() + pos, b.data(), len);
         }
         break;
      }
      case 1: {
         std::vector<uint8_t> b(len);
         size_t n = 0;
         EncFile_Seek(f, (int64)pos, 0);
         (void)EncFile_Read(f, b.data(), len, &n);
         size_t want = pos < model.size() ? std::min(len, (size_t)(model.size() - pos)) : 0;
         if (n != want || (n > 0 && memcmp(b.data(), model.data() + pos, n) != 0)) {
            abort();
         }
         break;
      }
      case 2:
         if (!EncFile_SetSize(f, pos)) {
            abort();
         }
         model.resize(pos, 0);
         break;
      default:
         EncFile_Close(f);
         if (EncFile_Open(&f, Path(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN, Key()) != 0) {
            abort();
         }
         break;
      }
   }
   if (EncFile_GetSize(f) != (int64)model.size()) {
      abort();
   }
   EncFile_Close(f);
   return 0;
}
