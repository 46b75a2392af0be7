// Encrypted data files against OpenSSL doing what `openssl enc -aes-128-cbc` does (read,
// AES-128-CBC, write) over the same 64 MiB in the same process: sequential write and read
// (ours also MACs every block), and random 4 KiB reads against pread of the same on-disk
// bytes and their decryption. Each figure is printed as a ratio (speed_ratio above 1:
// faster than the baseline). The *VsCommand pairs time the openssl command itself on a
// file of the same 64 MiB (process start, its own reads and writes included).
//
// bench-target: BM_EncFile_SequentialWrite* speed_ratio >= 0.8 -- encrypted file writes against read+AES+write
// bench-target: BM_EncFile_SequentialRead/* speed_ratio >= 0.8 -- encrypted file reads against read+AES
// bench-target: BM_EncFile_Random4KRead* speed_ratio >= 0.8 -- random 4 KiB reads against pread+decrypt
// bench-target: BM_EncFile_*VsCommand* speed_ratio >= 1.0 -- against the openssl enc command
// bench-target: BM_EncFile_MacOnlyVsRead* speed_ratio report -- the MAC alone against a read
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "encFile.h"
#include "encFileInt.h"
#include "safeAlloc.h"

namespace {

const size_t kTotal = 64u << 20;
const size_t kChunk = 64u << 10;
const unsigned char kKey[16] = { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6 };

struct Files {
   std::string dir, ours, base, plain, scratch;
   CryptoKey *key = nullptr;
   std::vector<unsigned char> data;
   Files()
   {
      char tmpl[] = "/tmp/bench_encFileXXXXXX";
      dir = mkdtemp(tmpl);
      ours = dir + "/ours.enc";
      base = dir + "/base.enc";
      plain = dir + "/plain";
      scratch = dir + "/scratch";
      CryptoKey_Create(CryptoCipherAES_128, kKey, 16, &key);
      data.resize(kChunk);
      for (size_t i = 0; i < kChunk; i++) data[i] = (unsigned char)(i * 131);
   }
   ~Files()
   {
      unlink(ours.c_str());
      unlink(base.c_str());
      unlink(plain.c_str());
      unlink(scratch.c_str());
      rmdir(dir.c_str());
      CryptoKey_Free(key);
   }
};

Files &
F()
{
   static Files f;
   return f;
}

void
OursWrite()
{
   unlink(F().ours.c_str());
   EncFile *f = nullptr;
   EncFile_Open(&f, F().ours.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY, F().key);
   for (size_t done = 0; done < kTotal; done += kChunk) {
      EncFile_Write(f, F().data.data(), kChunk, nullptr);
   }
   EncFile_Close(f);
}

void
BaseWrite()
{
   int fd = open(F().base.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
   unsigned char iv[16] = { 0 };
   EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, kKey, iv);
   std::vector<unsigned char> out(kChunk + 16);
   for (size_t done = 0; done < kTotal; done += kChunk) {
      int n = 0;
      EVP_EncryptUpdate(c, out.data(), &n, F().data.data(), (int)kChunk);
      (void)!write(fd, out.data(), (size_t)n);
   }
   int n = 0;
   EVP_EncryptFinal_ex(c, out.data(), &n);
   (void)!write(fd, out.data(), (size_t)n);
   EVP_CIPHER_CTX_free(c);
   close(fd);
}

void
OursRead()
{
   EncFile *f = nullptr;
   EncFile_Open(&f, F().ours.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, F().key);
   std::vector<unsigned char> buf(kChunk);
   for (size_t done = 0; done < kTotal; done += kChunk) {
      EncFile_Read(f, buf.data(), kChunk, nullptr);
   }
   benchmark::DoNotOptimize(buf.data());
   EncFile_Close(f);
}

void
BaseRead()
{
   int fd = open(F().base.c_str(), O_RDONLY);
   EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
   unsigned char iv[16] = { 0 };
   EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, kKey, iv);
   std::vector<unsigned char> in(kChunk), out(kChunk + 16);
   ssize_t r;
   while ((r = read(fd, in.data(), kChunk)) > 0) {
      int n = 0;
      EVP_DecryptUpdate(c, out.data(), &n, in.data(), (int)r);
   }
   int n = 0;
   EVP_DecryptFinal_ex(c, out.data(), &n);
   benchmark::DoNotOptimize(out.data());
   EVP_CIPHER_CTX_free(c);
   close(fd);
}

void
BM_EncFile_SequentialWrite(benchmark::State &state)
{
   RunPair(state, OursWrite, BaseWrite, kTotal);
}

void
BM_EncFile_SequentialRead(benchmark::State &state)
{
   OursWrite();
   BaseWrite();
   RunPair(state, OursRead, BaseRead, kTotal);
}

const char kCommandKey[] = "-K 09080706050403020100010203040506 -iv 00000000000000000000000000000000";

void
PlainFile()
{
   FILE *p = fopen(F().plain.c_str(), "wb");
   for (size_t done = 0; done < kTotal; done += kChunk) {
      fwrite(F().data.data(), 1, kChunk, p);
   }
   fclose(p);
}

void
Command(bool decrypt, const std::string &in)
{
   std::string cmd = std::string("openssl enc ") + (decrypt ? "-d " : "") + "-aes-128-cbc " +
                     kCommandKey + " -in " + in + " -out " + F().scratch;
   if (system(cmd.c_str()) != 0) {
      fprintf(stderr, "openssl enc failed\n");
   }
}

void
BM_EncFile_SequentialWriteVsCommand(benchmark::State &state)
{
   PlainFile();
   RunPair(state, OursWrite, [] { Command(false, F().plain); }, kTotal);
}

void
BM_EncFile_SequentialReadVsCommand(benchmark::State &state)
{
   OursWrite();
   PlainFile();
   Command(false, F().plain);
   std::rename(F().scratch.c_str(), F().base.c_str());
   RunPair(state, OursRead, [] { Command(true, F().base); }, kTotal);
}

// The MACs alone of the 64 MiB, side by side as reads compute them, against the whole
// baseline read: the floor under our sequential read.
void
BM_EncFile_MacOnlyVsRead(benchmark::State &state)
{
   BaseWrite();
   EncFileMacKey mk;
   EncFileMacKeyInit(&mk, kKey, sizeof kKey);
   std::vector<unsigned char> blocks(16 * 4096);
   for (size_t i = 0; i < blocks.size(); i++) blocks[i] = (unsigned char)(i * 7);
   auto macs = [&] {
      const uint8 *body[16];
      uint64 index[16];
      uint8 out[16][16];
      for (size_t done = 0; done < kTotal; done += 16 * 4064) {
         for (int i = 0; i < 16; i++) {
            body[i] = blocks.data() + i * 4096;
            index[i] = done / 4064 + i;
         }
         EncFileMacMany(&mk, 16, index, body, 4080, out);
      }
      benchmark::DoNotOptimize(out[0][0]);
   };
   RunPair(state, macs, BaseRead, kTotal);
   Util_Zero(&mk, sizeof mk);
}

// 4 KiB reads at random block-aligned plaintext offsets: each lies in one 4064-byte block
// and the next; the baseline reads and decrypts the same two on-disk blocks.
void
BM_EncFile_Random4KRead(benchmark::State &state)
{
   OursWrite();
   const int kReads = 2000;
   std::mt19937 rng(1);
   std::vector<uint64> at(kReads);
   for (auto &a : at) a = (rng() % ((kTotal / 4064) - 2)) * 4064;
   EncFile *f = nullptr;
   EncFile_Open(&f, F().ours.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, F().key);
   int fd = open(F().ours.c_str(), O_RDONLY);
   std::vector<unsigned char> buf(4096), raw(8192), out(8192 + 16);
   auto ours = [&] {
      for (uint64 a : at) {
         EncFile_Seek(f, (int64)a, 0);
         EncFile_Read(f, buf.data(), buf.size(), nullptr);
      }
   };
   auto base = [&] {
      for (uint64 a : at) {
         uint64 block = a / 4064 + 1;
         (void)!pread(fd, raw.data(), 8192, (off_t)(block * 4096));
         for (int k = 0; k < 2; k++) {
            EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
            int n = 0;
            EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, kKey, raw.data() + k * 4096 + 4064);
            EVP_CIPHER_CTX_set_padding(c, 0);
            EVP_DecryptUpdate(c, out.data(), &n, raw.data() + k * 4096, 4064);
            EVP_CIPHER_CTX_free(c);
         }
      }
   };
   RunPair(state, ours, base, 4096.0 * kReads);
   close(fd);
   EncFile_Close(f);
}

} // namespace

BENCHMARK(BM_EncFile_SequentialWrite)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncFile_SequentialRead)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncFile_SequentialWriteVsCommand)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncFile_SequentialReadVsCommand)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncFile_MacOnlyVsRead)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncFile_Random4KRead)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
