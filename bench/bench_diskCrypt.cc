// Sequential reads and writes of an encrypted flat disk through a disk handle, against
// OpenSSL's EVP AES-128-CBC encrypting the same number of bytes in 512-byte blocks in this
// process (what "openssl speed -evp aes-128-cbc" measures for that block size). The disk
// path does per sector one block encryption for the IV and one CBC pass, plus the file
// I/O (from the host's page cache) and the bounce buffer; the data cache is off so that
// the figure is the encryption path's own.
//
// bench-target: BM_EncryptedSeqWrite time/BM_EVP_AES128CBC_512 <= 1.5 -- encrypted disk writes against EVP in 512-byte blocks
// bench-target: BM_EncryptedSeqRead time/BM_EVP_AES128CBC_512 <= 1.5 -- encrypted disk reads against EVP in 512-byte blocks
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "benchRatio.h"
#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "dataCache.h"
#include "diskCrypt.h"
#include "diskLib.h"
#include "keySafe.h"

namespace {

constexpr SectorType kSectors = 64 * 2048;   // 64 MiB
constexpr SectorType kRequest = 128;         // 64 KiB per request

struct Setup {
   std::string dir;
   KeySafeUserRing *ring = nullptr;
   DiskHandle h = nullptr;
   std::vector<uint8> buf = std::vector<uint8>(kRequest * 512, 0x3c);
   EVP_CIPHER_CTX *ctx = nullptr;
   std::vector<uint8> evpOut = std::vector<uint8>(kRequest * 512 + 16);

   Setup()
   {
      char tmpl[] = "/tmp/zvbenchcryptXXXXXX";
      dir = mkdtemp(tmpl);
      DiskLib_Init();
      KeySafeUserRing_Create(&ring);
      KeySafeUserRing_AddPassphrase(ring, "bench pass phrase");
      DiskLibSectorCipher *c = nullptr;
      DiskLibSectorCipher_Generate(CryptoCipherAES_128, &c);
      DiskLibEncryptionList *list = DiskLibAllocEncryptionList();
      DiskLibAddEncryptionKey(list, 0x5eed, c);
      DiskLibSectorCipher_Release(c);
      KeySafe *safe = nullptr;
      DiskLibExportEncryptionKeys(ring, list, &safe);
      DiskLibFreeEncryptionList(list);
      char *text = nullptr;
      size_t len = 0;
      KeySafe_Export(safe, &text, &len);
      KeySafe_Destroy(safe);
      std::string keys(text);
      Crypto_Free(text, len);
      std::ofstream(dir + "/disk.vmdk")
         << "# Disk DescriptorFile\nversion=2\nCID=12345678\nparentCID=ffffffff\n"
            "createType=\"monolithicFlat\"\nkeyID=00005eed\nencryptionKeys=\""
         << keys << "\"\n\nRW " << kSectors << " FLAT \"disk-flat.img\" 0\n\n"
                    "ddb.adapterType = \"lsilogic\"\n";
      {
         std::ofstream f(dir + "/disk-flat.img", std::ios::binary);
         std::vector<char> chunk(1 << 20, 0);
         for (SectorType i = 0; i < kSectors / 2048; i++) {
            f.write(chunk.data(), chunk.size());
         }
      }
      diskLibMiscOptions.dataCache[DATACACHE_OPT_SIZE_LO] = 0;
      diskLibMiscOptions.dataCache[DATACACHE_OPT_SIZE_HI] = 0;
      if (DiskLib_Open((dir + "/disk.vmdk").c_str(), 0, ring, &h) != DISKLIBERR_SUCCESS) {
         fprintf(stderr, "cannot open the encrypted disk\n");
         abort();
      }
      diskLibMiscOptions = defaultDiskLibMiscOptions;
      ctx = EVP_CIPHER_CTX_new();
      static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
      static const unsigned char iv[16] = {0};
      EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
      EVP_CIPHER_CTX_set_padding(ctx, 0);
   }
   ~Setup()
   {
      DiskLib_Close(h);
      DiskLib_Exit();
      KeySafeUserRing_Destroy(ring);
      EVP_CIPHER_CTX_free(ctx);
      (void)!system(("rm -rf '" + dir + "'").c_str());
   }
};

Setup &
S()
{
   static Setup s;
   return s;
}

void
BM_EVP_AES128CBC_512(benchmark::State &state)
{
   for (auto _ : state) {
      for (SectorType k = 0; k < kRequest; k++) {
         int n = 0;
         EVP_EncryptUpdate(S().ctx, S().evpOut.data() + k * 512, &n, S().buf.data() + k * 512,
                           512);
      }
      benchmark::DoNotOptimize(S().evpOut.data());
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * kRequest * 512));
}

void
BM_EncryptedSeqWrite(benchmark::State &state)
{
   SectorType sector = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(DiskLib_Write(S().h, sector, kRequest, S().buf.data(), nullptr,
                                             nullptr));
      sector = (sector + kRequest) % kSectors;
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * kRequest * 512));
}

void
BM_EncryptedSeqRead(benchmark::State &state)
{
   SectorType sector = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(DiskLib_Read(S().h, sector, kRequest, S().buf.data(), nullptr,
                                            nullptr));
      sector = (sector + kRequest) % kSectors;
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * kRequest * 512));
}

BENCHMARK(BM_EVP_AES128CBC_512);
BENCHMARK(BM_EncryptedSeqWrite);
BENCHMARK(BM_EncryptedSeqRead);

} // namespace

int
main(int argc, char **argv)
{
   return benchratio::Main(argc, argv, {{"BM_EncryptedSeqWrite", "BM_EVP_AES128CBC_512"},
                                        {"BM_EncryptedSeqRead", "BM_EVP_AES128CBC_512"}});
}
