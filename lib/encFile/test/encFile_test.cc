// Encrypted data files: the on-disk layout checked with `openssl enc` and `openssl dgst
// -mac HMAC`, a file written by an independent writer (OpenSSL directly) read back,
// random access against an in-memory model, damage and bad headers, plain files, seeks,
// shrinking and growing, and re-keying.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>

#include "encFile.h"
#include "../../crypto/test/cryptoTestUtil.h"

using namespace cryptotest;

namespace {

// Checks encrypted files from two sides: through the EncFile calls, and by reading the raw bytes
// and handing them to OpenSSL. A block on disk is BS data bytes, a 16-byte IV and a 16-byte MAC, D
// bytes in all; block 0 is the header, so data block n is file block n + 1. The fixture gives each
// test a temporary directory, two keys and a path. Tests close or flush the EncFile before they
// look at the raw file, and reopen it where the state must come from disk.
const uint32 BS = 4064, D = 4096;

// Low byte first, as the header fields are stored: 4064 is 0x0FE0 and gives e0 0f 00 00.
Bytes
Le32(uint32 v)
{
   return { (unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
            (unsigned char)(v >> 24) };
}

uint32
GetLe32(const Bytes &b, size_t at)
{
   // The top byte is cast before the shift because as an int a value of 0x80 or more would be
   // shifted into the sign bit.
   return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32)b[at + 3] << 24;
}

// GoogleTest builds a new fixture object for each test, so no file or key carries over from one
// test to the next.
class EncFileTest : public testing::Test {
protected:
   void SetUp() override
   {
      // The raw bytes are kept beside the key object because OpenSSL needs them: the same 16 bytes
      // serve as the AES key and as the HMAC key.
      material = RandomBytes(16, 77);
      ASSERT_EQ(CryptoKey_Create(CryptoCipherAES_128, material.data(), 16, &key), 0);
      Bytes other = RandomBytes(16, 78);
      ASSERT_EQ(CryptoKey_Create(CryptoCipherAES_128, other.data(), 16, &otherKey), 0);
      path = dir.File("data.enc");
   }
   void TearDown() override
   {
      CryptoKey_Free(key);
      CryptoKey_Free(otherKey);
   }

   // By default creates the file at the fixture's path; an empty p stands for that path. A failed
   // open is recorded as a test failure, but the caller still gets whatever f holds.
   EncFile *Open(CryptoKey *k, FileIOOpenAction action = FILEIO_OPEN_CREATE,
                 const std::string &p = "")
   {
      EncFile *f = nullptr;
      EXPECT_EQ(EncFile_Open(&f, (p.empty() ? path : p).c_str(), FILEIO_OPEN_ACCESS_WRITE,
                             action, k), 0u);
      return f;
   }
   // The ASSERT macros need a function returning void, and they leave only this helper: after a
   // failure the calling test goes on.
   void WriteAt(EncFile *f, uint64 pos, const Bytes &b)
   {
      ASSERT_EQ(EncFile_Seek(f, (int64)pos, 0), (int64)pos);
      size_t n = 0;
      ASSERT_EQ(EncFile_Write(f, b.data(), b.size(), &n), 0u);
      ASSERT_EQ(n, b.size());
   }
   // Returns the read's own result and cuts out to the bytes it reported, so a caller can check
   // both on a short read. The 0xEE fill makes bytes that were counted but not stored differ from
   // expected zeros.
   FileIOResult ReadAt(EncFile *f, uint64 pos, size_t len, Bytes *out)
   {
      EncFile_Seek(f, (int64)pos, 0);
      out->assign(len, 0xEE);
      size_t n = 0;
      FileIOResult r = EncFile_Read(f, out->data(), len, &n);
      out->resize(n);
      return r;
   }
   // Opens for reading only, so a probe does not alter the file, and checks that a handle comes
   // back exactly when the result is 0. The close also runs with a null handle after a failed
   // open.
   FileIOResult OpenResult(CryptoKey *k)
   {
      EncFile *f = nullptr;
      FileIOResult r = EncFile_Open(&f, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, k);
      EXPECT_EQ(f == nullptr, r != 0);
      EncFile_Close(f);
      return r;
   }
   // What `openssl dgst -mac HMAC` says of block k's (index, data, IV), first 16 bytes.
   std::string OpensslMac(const Bytes &file, uint64 k, uint32 bs = BS, uint32 d = D)
   {
      Bytes in;
      for (int i = 0; i < 8; i++) in.push_back((unsigned char)(k >> (8 * i)));
      // With the default sizes the MAC input is 8 + 4064 + 16 = 4088 bytes; the stored MAC and
      // what follows it stay out.
      in.insert(in.end(), file.begin() + k * d, file.begin() + k * d + bs + 16);
      WriteFile(dir.File("mac.in"), in);
      std::string out = Shell("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + Hex(material) +
                              " -r " + dir.File("mac.in"));
      // With -r the digest comes first on the line, as 40 hex digits; 32 of them are the 16 bytes
      // kept in the file.
      return out.substr(0, 32);
   }
   // `openssl enc -d -nopad` of block k with the IV stored in it.
   Bytes OpensslDecrypt(const Bytes &file, uint64 k)
   {
      WriteFile(dir.File("blk.in"), Bytes(file.begin() + k * D, file.begin() + k * D + BS));
      // The IV is taken from the 16 bytes right after the block's data, so decryption needs
      // nothing but the file and the key.
      std::string iv = Hex(Bytes(file.begin() + k * D + BS, file.begin() + k * D + BS + 16));
      int st;
      Shell("openssl enc -d -aes-128-cbc -nopad -K " + Hex(material) + " -iv " + iv + " -in " +
            dir.File("blk.in") + " -out " + dir.File("blk.out"), &st);
      EXPECT_EQ(st, 0);
      return ReadFile(dir.File("blk.out"));
   }

   TempDir dir;
   Bytes material;
   CryptoKey *key = nullptr, *otherKey = nullptr;
   std::string path;
};

} // namespace

TEST_F(EncFileTest, NewFileIsOneHeaderBlock)
{
   EncFile_Close(Open(key));
   Bytes f = ReadFile(path);
   ASSERT_EQ(f.size(), D);
   Bytes want = { 0x9e, 0xdd, 0x43, 0x89 };
   // These follow the 4 magic bytes: version at offset 4, data bytes per block at 8, IV size at
   // 12, MAC size at 16, extra bytes at 20 and the data size from 24. Seven words and the magic
   // make 32 bytes.
   for (uint32 v : { 1u, BS, 16u, 16u, 0u, 0u, 0u }) {
      Bytes le = Le32(v);
      want.insert(want.end(), le.begin(), le.end());
   }
   EXPECT_EQ(Hex(Bytes(f.begin(), f.begin() + 32)), Hex(want));
   // The rest of the header's data area and its IV field, bytes 32 to 4079, are zero; the header
   // is stored unenciphered but has a MAC like the other blocks.
   EXPECT_TRUE(std::all_of(f.begin() + 32, f.begin() + BS + 16, [](auto c) { return c == 0; }));
   EXPECT_EQ(Hex(Bytes(f.begin() + BS + 16, f.end())), OpensslMac(f, 0));
   EXPECT_EQ(EncFile_IsEncryptedFile(path.c_str()), 0u);
}

TEST_F(EncFileTest, BlocksDecryptAndAuthenticateWithOpenssl)
{
   // One byte more than a block holds, so the file needs the header and two data blocks, the
   // second with a single byte in use.
   Bytes data = RandomBytes(4065, 1);
   EncFile *f = Open(key);
   WriteAt(f, 0, data);
   ASSERT_EQ(EncFile_Close(f), 0);

   Bytes file = ReadFile(path);
   ASSERT_EQ(file.size(), 3 * D);
   EXPECT_EQ(GetLe32(file, 24), 4065u);
   for (uint64 k = 0; k < 3; k++) {
      EXPECT_EQ(Hex(Bytes(file.begin() + k * D + BS + 16, file.begin() + (k + 1) * D)),
                OpensslMac(file, k)) << k;
   }
   EXPECT_EQ(Hex(OpensslDecrypt(file, 1)), Hex(Bytes(data.begin(), data.begin() + BS)));
   Bytes last = OpensslDecrypt(file, 2);
   // The unused part of the last block is enciphered as zeros: one data byte, then 4063 zeros.
   Bytes want(BS, 0);
   want[0] = data[BS];
   EXPECT_EQ(Hex(last), Hex(want));

   f = Open(key, FILEIO_OPEN);
   Bytes got;
   // A read past the end reports EOF yet delivers what there is, here 4065 of the 5000 bytes.
   EXPECT_EQ(ReadAt(f, 0, 5000, &got), (FileIOResult)FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(Hex(got), Hex(data));
   EncFile_Close(f);
}

TEST_F(EncFileTest, EveryBlockWrittenGetsAFreshIV)
{
   EncFile *f = Open(key);
   Bytes same(BS, 'A');
   WriteAt(f, 0, same);
   WriteAt(f, BS, same);
   // Brings the blocks to disk while the file stays open, so the raw bytes can be compared with
   // those after the rewrite.
   ASSERT_EQ(EncFile_Flush(f), 0u);
   Bytes first = ReadFile(path);
   WriteAt(f, 0, same);   // the same plaintext again
   EncFile_Close(f);
   Bytes second = ReadFile(path);
   // Both helpers take file block numbers, so 1 is the first data block.
   auto iv = [](const Bytes &b, int k) { return Hex(Bytes(b.begin() + k * D + BS, b.begin() + k * D + BS + 16)); };
   auto data = [](const Bytes &b, int k) { return Hex(Bytes(b.begin() + k * D, b.begin() + k * D + BS)); };
   EXPECT_NE(iv(first, 1), iv(first, 2));
   EXPECT_NE(data(first, 1), data(first, 2));
   EXPECT_NE(iv(first, 1), iv(second, 1));
   // Neither IV is the ciphertext block written before it.
   EXPECT_NE(iv(first, 2), Hex(Bytes(first.begin() + BS - 16, first.begin() + BS)));
}

TEST_F(EncFileTest, GapsBecomeZeroBlocks)
{
   EncFile *f = Open(key);
   // 10000 = 2 * 4064 + 1872, so the byte lands at offset 1872 of data block 2, which is file
   // block 3, and two whole blocks before it are skipped.
   WriteAt(f, 10000, { 0x5A });
   EncFile_Close(f);
   Bytes file = ReadFile(path);
   ASSERT_EQ(file.size(), 4 * D);
   // The skipped blocks are real enciphered blocks of zeros, not holes in the file.
   EXPECT_EQ(Hex(OpensslDecrypt(file, 1)), Hex(Bytes(BS, 0)));
   EXPECT_EQ(Hex(OpensslDecrypt(file, 2)), Hex(Bytes(BS, 0)));
   Bytes b3 = OpensslDecrypt(file, 3);
   EXPECT_EQ(b3[1872], 0x5A);
   EXPECT_EQ(std::count(b3.begin(), b3.end(), 0), (long)BS - 1);
}

TEST_F(EncFileTest, RandomAccessMatchesAModel)
{
   std::mt19937 rng(5);
   Bytes model;
   EncFile *f = Open(key);
   // Boundaries and straddles first, then random writes; reopen now and then.
   struct { uint64 pos; size_t len; } fixed[] = {
      { 0, BS }, { BS - 1, 2 }, { 2 * BS, BS }, { BS, 1 }, { 3 * BS - 5, 3 * BS + 10 },
      { 7 * BS, 0 }, { 20000, 1 },
   };
   // Does the same write to the file and to the model, where a gap reads as zeros. The model grows
   // even for an empty write past the end: { 7 * BS, 0 } takes it from 6 * BS + 5 to 28448 bytes.
   auto apply = [&](uint64 pos, size_t len) {
      Bytes b = RandomBytes(len, (unsigned)rng());
      WriteAt(f, pos, b);
      if (model.size() < pos + len) model.resize(pos + len, 0);
      std::copy(b.begin(), b.end(), model.begin() + pos);
   };
   // The longest of these starts 5 bytes before a block's end and stops 5 bytes into another, with
   // three whole blocks between.
   for (auto &w : fixed) apply(w.pos, w.len);
   for (int i = 0; i < 200; i++) {
      apply(rng() % 60000, rng() % 9000);
      // Reopening after rounds 49, 99, 149 and 199 makes the following read depend on what reached
      // the disk.
      if (i % 50 == 49) {
         EncFile_Close(f);
         f = Open(key, FILEIO_OPEN);
      }
      // The start can lie up to 9 bytes past the end, where nothing is available.
      uint64 pos = rng() % (model.size() + 10);
      size_t len = rng() % 9000;
      Bytes got;
      FileIOResult r = ReadAt(f, pos, len, &got);
      size_t avail = pos < model.size() ? std::min<size_t>(len, model.size() - pos) : 0;
      // EOF is expected just when fewer bytes exist than were asked for; a read of length 0
      // succeeds even past the end.
      ASSERT_EQ(r, avail == len ? 0u : (FileIOResult)FILEIO_READ_ERROR_EOF) << i;
      // The start is clamped to the model's size, since an iterator beyond its end would be
      // invalid; the expected bytes are then empty.
      ASSERT_EQ(Hex(got), Hex(Bytes(model.begin() + std::min<size_t>(pos, model.size()),
                                    model.begin() + std::min<size_t>(pos, model.size()) + avail)))
         << i;
   }
   EXPECT_EQ(EncFile_GetSize(f), (int64)model.size());
   EncFile_Close(f);
}

TEST_F(EncFileTest, DamageIsCaughtBeforeAnyDataIsReturned)
{
   EncFile *f = Open(key);
   WriteAt(f, 0, RandomBytes(3 * BS, 9));
   EncFile_Close(f);
   const Bytes good = ReadFile(path);

   // All three offsets lie in file block 1; the last one is the final byte of its MAC.
   struct { const char *what; size_t at; } cases[] = {
      { "data", D + 100 }, { "IV", D + BS + 3 }, { "MAC", D + BS + 16 + 15 },
   };
   for (auto &c : cases) {
      Bytes bad = good;
      bad[c.at] ^= 0x01;
      WriteFile(path, bad);
      // The open succeeds because the header block is intact; a data block's MAC is checked when
      // that block is read.
      f = Open(key, FILEIO_OPEN);
      Bytes got;
      EXPECT_EQ(ReadAt(f, 10, 10, &got), (FileIOResult)ENCFILE_ERROR_BAD_MAC) << c.what;
      EXPECT_TRUE(got.empty()) << c.what;
      EXPECT_EQ(ReadAt(f, BS, 10, &got), 0u) << c.what;   // the other blocks still read
      EncFile_Close(f);
   }
   // Two data blocks swapped: both fail (the block index is authenticated).
   Bytes swapped = good;
   // Data, IV and MAC move together, so each block is still consistent in itself and only its
   // index no longer fits.
   std::swap_ranges(swapped.begin() + D, swapped.begin() + 2 * D, swapped.begin() + 2 * D);
   WriteFile(path, swapped);
   f = Open(key, FILEIO_OPEN);
   Bytes got;
   EXPECT_EQ(ReadAt(f, 0, 1, &got), (FileIOResult)ENCFILE_ERROR_BAD_MAC);
   EXPECT_EQ(ReadAt(f, BS, 1, &got), (FileIOResult)ENCFILE_ERROR_BAD_MAC);
   EXPECT_EQ(ReadAt(f, 2 * BS, 1, &got), 0u);
   EncFile_Close(f);
   // A damaged header block, or the wrong key, fails the open.
   WriteFile(path, good);
   // The header's MAC depends on the key, so a wrong key is noticed before any data block is read.
   EXPECT_EQ(OpenResult(otherKey), (FileIOResult)ENCFILE_ERROR_BAD_MAC);
   Bytes hdr = good;
   // Byte 100 is in the zero area behind the header fields, which the MAC covers too.
   hdr[100] = 1;
   WriteFile(path, hdr);
   EXPECT_EQ(OpenResult(key), (FileIOResult)ENCFILE_ERROR_BAD_MAC);
}

TEST_F(EncFileTest, BadHeadersAndShortFiles)
{
   EncFile *f = Open(key);
   WriteAt(f, 0, RandomBytes(4065, 3));
   EncFile_Close(f);
   const Bytes good = ReadFile(path);
   // Each row puts a little-endian value at an offset; a keep other than 0 then cuts the file to
   // that length. The header's MAC is not redone, so the rows expecting something other than
   // BAD_MAC show checks made before the MAC's. Two data blocks hold 8128 bytes, so a size of 3 *
   // BS = 12192 cannot be true. The value 0x8943dd9e rewrites the same magic, leaving the cut as
   // the only change.
   struct { const char *what; size_t at; uint32 value; size_t keep; FileIOResult want; } cases[] = {
      { "magic", 0, 0x12345678, 0, ENCFILE_ERROR_BAD_MAGIC },
      { "version 2", 4, 2, 0, ENCFILE_ERROR_BAD_VERSION },
      { "BS 8", 8, 8, 0, ENCFILE_ERROR_BAD_MAC },
      { "BS 524288", 8, 524288, 0, ENCFILE_ERROR_CORRUPT },
      { "IV size 8", 12, 8, 0, ENCFILE_ERROR_BAD_MAC },
      { "MAC size 20", 16, 20, 0, ENCFILE_ERROR_BAD_MAC },
      { "extra 8192", 20, 8192, 0, ENCFILE_ERROR_CORRUPT },
      { "size beyond the blocks", 24, 3 * BS, 0, ENCFILE_ERROR_CORRUPT },
      { "4095 bytes", 0, 0x8943dd9e, 4095, ENCFILE_ERROR_CORRUPT },
      { "cut mid-block", 0, 0x8943dd9e, 2 * D + 100, ENCFILE_ERROR_CORRUPT },
      { "cut in the header", 0, 0x8943dd9e, 20, FILEIO_READ_ERROR_EOF },
   };
   for (auto &c : cases) {
      Bytes b = good;
      Bytes v = Le32(c.value);
      std::copy(v.begin(), v.end(), b.begin() + c.at);
      if (c.keep) b.resize(c.keep);
      WriteFile(path, b);
      EXPECT_EQ(OpenResult(key), c.want) << c.what;
      EXPECT_EQ(ReadFile(path).size(), b.size()) << c.what;   // nothing written
   }
   EXPECT_STREQ(EncFile_MsgError(14),
                "@&!*@*@(msg.encfile.badmac)Message authentication code mismatch.");
   // The English form of an error has no message identifier in front, unlike the MsgError form
   // above.
   EXPECT_STREQ(EncFile_ErrorEnglish(16), "Encrypted data file corrupt.");
   EXPECT_STREQ(EncFile_ErrorEnglish(18), "Cannot open encrypted file without key.");
   // Code 6 belongs to FileIO, and its text is passed through unchanged.
   EXPECT_STREQ(EncFile_MsgError(6), FileIO_MsgError(6));
}

// A file made by an independent writer with OpenSSL: extra bytes after each MAC are not
// authenticated, the rest is.
TEST_F(EncFileTest, ReadsAFileWithAnExtraAreaMadeByOpenssl)
{
   // Small blocks make d = 64 + 16 + 16 + 24 = 120, so the reader has to take the sizes from the
   // header rather than assume BS and D.
   const uint32 bs = 64, extra = 24, d = bs + 16 + 16 + extra;
   Bytes plain = RandomBytes(100, 4), file;
   // Appends one block to file. Block 0 goes in unenciphered with a zero IV field, and its iv
   // argument is not used; the others are enciphered, with the IV stored after the data.
   auto block = [&](uint64 k, Bytes data, Bytes iv) {
      Bytes out(d, 0);
      if (k > 0) {
         EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
         int n = 0;
         EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, material.data(), iv.data());
         EVP_CIPHER_CTX_set_padding(c, 0);
         EVP_EncryptUpdate(c, out.data(), &n, data.data(), (int)bs);
         EVP_CIPHER_CTX_free(c);
         std::copy(iv.begin(), iv.end(), out.begin() + bs);
      } else {
         std::copy(data.begin(), data.end(), out.begin());
      }
      Bytes macIn;
      for (int i = 0; i < 8; i++) macIn.push_back((unsigned char)(k >> (8 * i)));
      // The MAC covers the index, the data as stored and the IV, so it can be computed only after
      // those are in place.
      macIn.insert(macIn.end(), out.begin(), out.begin() + bs + 16);
      unsigned char mac[20];
      unsigned int ml;
      HMAC(EVP_sha1(), material.data(), 16, macIn.data(), macIn.size(), mac, &ml);
      std::copy(mac, mac + 16, out.begin() + bs + 16);
      std::fill(out.begin() + bs + 32, out.end(), 0xA5);   // extra: anything
      file.insert(file.end(), out.begin(), out.end());
   };
   Bytes hdr = { 0x9e, 0xdd, 0x43, 0x89 };
   for (uint32 v : { 1u, bs, 16u, 16u, extra, 100u, 0u }) {
      Bytes le = Le32(v);
      hdr.insert(hdr.end(), le.begin(), le.end());
   }
   hdr.resize(bs, 0);
   block(0, hdr, Bytes(16, 0));
   for (uint64 k = 1; k <= 2; k++) {
      Bytes chunk(bs, 0);
      // For k = 2 this copies bytes 64 to 99, which leaves 28 zeros at the end of the chunk.
      std::copy(plain.begin() + (k - 1) * bs, plain.begin() + std::min<size_t>(k * bs, 100),
                chunk.begin());
      block(k, chunk, RandomBytes(16, (unsigned)k));
   }
   file[d + bs + 32 + 3] ^= 0xFF;   // a changed extra byte is harmless
   WriteFile(path, file);

   EncFile *f = Open(key, FILEIO_OPEN);
   ASSERT_NE(f, nullptr);
   Bytes got;
   EXPECT_EQ(ReadAt(f, 0, 200, &got), (FileIOResult)FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(Hex(got), Hex(plain));
   // Our writes keep the layout: append, then an outside check of the new block's MAC.
   WriteAt(f, 100, Bytes(50, 7));
   EncFile_Close(f);
   Bytes after = ReadFile(path);
   // 150 bytes need three 64-byte blocks; with the header that is 480 bytes.
   ASSERT_EQ(after.size(), 4u * d);
   // The append changes the header's size field, fills up block 2 and adds block 3, so these are
   // the blocks whose MACs had to be made anew.
   for (uint64 k : { 0, 2, 3 }) {
      EXPECT_EQ(Hex(Bytes(after.begin() + k * d + bs + 16, after.begin() + k * d + bs + 32)),
                OpensslMac(after, k, bs, d)) << k;
   }
}

TEST_F(EncFileTest, PlainFilesAndTheMissingKey)
{
   EncFile_Close(Open(key));
   EXPECT_EQ(OpenResult(nullptr), (FileIOResult)ENCFILE_ERROR_NEED_KEY);

   std::string plain = dir.File("plain.txt");
   WriteFile(plain, std::string("hello, plain world"));
   // Without a key a plain file opens too, and its bytes are read and resized directly.
   EncFile *f = Open(nullptr, FILEIO_OPEN, plain);
   ASSERT_NE(f, nullptr);
   Bytes got;
   EXPECT_EQ(ReadAt(f, 7, 5, &got), 0u);
   EXPECT_EQ(std::string(got.begin(), got.end()), "plain");
   EXPECT_EQ(EncFile_GetSize(f), 18);
   EXPECT_TRUE(EncFile_SetSize(f, 5));
   EXPECT_EQ(EncFile_Close(f), 0);
   // A plain file does get shorter on disk, whereas an encrypted one keeps its blocks when it
   // shrinks.
   EXPECT_EQ(ReadFile(plain).size(), 5u);

   EXPECT_EQ(EncFile_IsEncryptedFile(plain.c_str()), (FileIOResult)ENCFILE_ERROR_BAD_MAGIC);
   // The first two magic bytes alone are too short to decide, which gives EOF rather than
   // BAD_MAGIC.
   WriteFile(plain, std::string("\x9e\xdd"));
   EXPECT_EQ(EncFile_IsEncryptedFile(plain.c_str()), (FileIOResult)FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(EncFile_IsEncryptedFile(dir.File("none").c_str()), (FileIOResult)FILEIO_FILE_NOT_FOUND);
   EXPECT_EQ(EncFile_Close(nullptr), 0);
}

TEST_F(EncFileTest, SeekEdges)
{
   EncFile *f = Open(key);
   WriteAt(f, 0, Bytes(50, 1));
   // The last argument is 0 for the start, 1 for the current position and 2 for the end. A target
   // below zero becomes 0, as 10 - 20 does further down.
   EXPECT_EQ(EncFile_Seek(f, -5, 0), 0);
   EXPECT_EQ(EncFile_Seek(f, 10, 0), 10);
   EXPECT_EQ(EncFile_Seek(f, -20, 1), 0);
   EXPECT_EQ(EncFile_Seek(f, 0, 2), 50);
   EXPECT_EQ(EncFile_Seek(f, -1, 2), 49);
   EXPECT_EQ(EncFile_Seek(f, 0x7fffffffffffffffLL, 0), 0x7fffffffffffffffLL);
   // Positions are unsigned 64-bit: twice 0x7fff...ff is 2^64 - 2, which comes back as -2 in the
   // signed result. That is a valid position, so not every negative result is an error.
   EXPECT_EQ(EncFile_Seek(f, 0x7fffffffffffffffLL, 1), (int64)0xfffffffffffffffeULL);
   EXPECT_EQ(EncFile_Seek(f, 2, 1), -1);   // would pass 2^64 - 1: the position stays
   EXPECT_EQ(EncFile_Seek(f, 0, 1), (int64)0xfffffffffffffffeULL);
   // The death test runs the call in a child process, so f can still be closed here.
   EXPECT_DEATH(EncFile_Seek(f, 0, 3), "NOT_REACHED");
   EncFile_Close(f);
}

TEST_F(EncFileTest, ShrinkAndGrowNeverBringOldBytesBack)
{
   EncFile *f = Open(key);
   Bytes data = RandomBytes(3 * BS, 11);
   WriteAt(f, 0, data);
   EncFile_Close(f);

   f = Open(key, FILEIO_OPEN);
   ASSERT_TRUE(EncFile_SetSize(f, 100));
   EncFile_Close(f);
   EXPECT_EQ(ReadFile(path).size(), 4u * D);   // not shortened on disk
   // The reopen takes the new size from the header, although the old blocks are still in the file.
   f = Open(key, FILEIO_OPEN);
   Bytes got;
   EXPECT_EQ(ReadAt(f, 0, 500, &got), (FileIOResult)FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(Hex(got), Hex(Bytes(data.begin(), data.begin() + 100)));

   // Growing past the old last block, by a write and by SetSize: zeros, not old content.
   WriteAt(f, 5000, { 9 });
   // Offset 5000 is in data block 1 and this size reaches the end of data block 2; both held
   // random bytes before the shrink and must now read as zeros apart from the 9.
   EXPECT_TRUE(EncFile_SetSize(f, 3 * BS));
   EncFile_Close(f);
   f = Open(key, FILEIO_OPEN);
   EXPECT_EQ(ReadAt(f, 0, 3 * BS, &got), 0u);
   Bytes want(3 * BS, 0);
   std::copy(data.begin(), data.begin() + 100, want.begin());
   want[5000] = 9;
   EXPECT_EQ(Hex(got), Hex(want));

   // Shrinking inside the current (dirty) block drops its tail too.
   WriteAt(f, 0, Bytes(BS, 3));
   ASSERT_TRUE(EncFile_SetSize(f, 10));
   // Growing back to 20 uncovers bytes 10 to 19, which held 3 before the shrink and must now be 0.
   ASSERT_TRUE(EncFile_SetSize(f, 20));
   EXPECT_EQ(ReadAt(f, 0, 20, &got), 0u);
   Bytes w2(20, 0);
   std::fill(w2.begin(), w2.begin() + 10, 3);
   EXPECT_EQ(Hex(got), Hex(w2));
   EncFile_Close(f);
}

TEST_F(EncFileTest, RekeyAndCopy)
{
   Bytes data = RandomBytes(9000, 21);
   EncFile *f = Open(key);
   WriteAt(f, 0, data);
   EncFile_Close(f);

   EncFileRekey *rk = nullptr;
   ASSERT_EQ(EncFile_RekeyStart(path.c_str(), key, otherKey, &rk), 0u);
   // Kept as a string of its own because the path is still needed after rk has been given up.
   std::string tmp = EncFile_RekeyGetTempPath(rk);
   // The name is the path, \".tmp\" and 8 lower-case hex digits, 4 + 8 = 12 characters more.
   ASSERT_EQ(tmp.size(), path.size() + 12);
   EXPECT_EQ(tmp.substr(0, path.size() + 4), path + ".tmp");
   EXPECT_EQ(tmp.find_first_not_of("0123456789abcdef", path.size() + 4), std::string::npos);
   // The new file is already being written by the start call; the commit only has to put it in
   // place.
   EXPECT_EQ(ReadFile(tmp).empty(), false);
   EncFile_RekeyAbort(rk);
   EXPECT_FALSE(ReadFile(path).empty());
   struct stat sb;
   EXPECT_NE(stat(tmp.c_str(), &sb), 0);
   EXPECT_EQ(OpenResult(key), 0u);

   ASSERT_EQ(EncFile_RekeyStart(path.c_str(), key, otherKey, &rk), 0u);
   tmp = EncFile_RekeyGetTempPath(rk);
   EXPECT_EQ(OpenResult(key), 0u);   // untouched until the commit
   ASSERT_EQ(EncFile_RekeyCommit(rk), 0);
   EXPECT_NE(stat(tmp.c_str(), &sb), 0);
   // After the commit the path holds the re-keyed file, so the old key fails at the header's MAC.
   EXPECT_EQ(OpenResult(key), (FileIOResult)ENCFILE_ERROR_BAD_MAC);
   f = Open(otherKey, FILEIO_OPEN);
   Bytes got;
   EXPECT_EQ(ReadAt(f, 0, data.size(), &got), 0u);
   EXPECT_EQ(Hex(got), Hex(data));
   EncFile_Close(f);

   // To a plain copy and back; a copy onto an existing file needs the overwrite flag.
   std::string clear = dir.File("clear.bin");
   // A null key means plain on that side: here the target is written unenciphered, and below the
   // source is read that way.
   ASSERT_EQ(EncFile_CopyWithNewKey(path.c_str(), otherKey, clear.c_str(), nullptr, FALSE), 0u);
   EXPECT_EQ(Hex(ReadFile(clear)), Hex(data));
   EXPECT_EQ(EncFile_CopyWithNewKey(path.c_str(), otherKey, clear.c_str(), nullptr, FALSE),
             (FileIOResult)FILEIO_OPEN_ERROR_EXIST);
   // The refused copy must leave the existing target's content alone.
   EXPECT_EQ(Hex(ReadFile(clear)), Hex(data));
   ASSERT_EQ(EncFile_CopyWithNewKey(clear.c_str(), nullptr, path.c_str(), key, TRUE), 0u);
   EXPECT_EQ(OpenResult(key), 0u);
   // A source that fails midway leaves no target behind.
   Bytes bad = ReadFile(path);
   // Damages file block 2, so the first data block still reads well and the failure comes after
   // the copy has begun.
   bad[2 * D + 5] ^= 1;
   WriteFile(path, bad);
   std::string out = dir.File("out.bin");
   EXPECT_EQ(EncFile_CopyWithNewKey(path.c_str(), key, out.c_str(), otherKey, FALSE),
             (FileIOResult)ENCFILE_ERROR_BAD_MAC);
   EXPECT_NE(stat(out.c_str(), &sb), 0);
}

// Large reads and writes go many whole blocks at a time: what lands on disk is still
// block by block what openssl decrypts and authenticates, and a damaged block in the
// middle of a run delivers exactly the blocks before it.
TEST_F(EncFileTest, LongRunsOfWholeBlocks)
{
   const size_t blocks = 40;
   Bytes data = RandomBytes(blocks * BS + 100, 21);
   EncFile *f = Open(key);
   WriteAt(f, 0, Bytes(data.begin(), data.begin() + 5));   // a partial block first
   // Starts inside block 0, so it completes that block, goes on with 39 whole ones and ends with
   // 100 bytes in data block 40.
   WriteAt(f, 5, Bytes(data.begin() + 5, data.end()));
   WriteAt(f, 3 * BS, Bytes(data.begin() + 3 * BS, data.begin() + 20 * BS));   // overwrite
   EncFile_Close(f);
   Bytes file = ReadFile(path);
   // The 40 full blocks are joined by the header and the one holding the last 100 bytes.
   ASSERT_EQ(file.size(), (blocks + 2) * D);
   // The overwrite covered file blocks 4 to 20, so 4, 20 and 21 sit at its edges; 1 began as a
   // partial block and 41 is the partial last one.
   for (uint64 k : { 1u, 4u, 16u, 17u, 20u, 21u, 41u }) {
      EXPECT_EQ(Hex(Bytes(file.begin() + k * D + BS + 16, file.begin() + (k + 1) * D)),
                OpensslMac(file, k)) << k;
      // File block k holds data block k - 1. For k = 41 the end is limited to the data's size, and
      // the resize adds the zero padding.
      Bytes want(data.begin() + (k - 1) * BS, data.begin() + std::min(data.size(), k * BS));
      want.resize(BS, 0);
      EXPECT_EQ(Hex(OpensslDecrypt(file, k)), Hex(want)) << k;
   }
   f = Open(key, FILEIO_OPEN);
   Bytes got;
   EXPECT_EQ(ReadAt(f, 0, data.size(), &got), 0u);
   EXPECT_EQ(Hex(got), Hex(data));
   EXPECT_EQ(ReadAt(f, BS, data.size(), &got), (FileIOResult)FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(Hex(got), Hex(Bytes(data.begin() + BS, data.end())));
   EncFile_Close(f);

   file[23 * D + 7] ^= 0x40;   // plaintext block 22
   WriteFile(path, file);
   f = Open(key, FILEIO_OPEN);
   size_t n = 0;
   got.assign(data.size(), 0);
   EncFile_Seek(f, 2 * BS, 0);
   EXPECT_EQ(EncFile_Read(f, got.data(), got.size(), &n), (FileIOResult)ENCFILE_ERROR_BAD_MAC);
   // Data blocks 2 to 21 come before the damaged block 22, so 20 blocks are delivered along with
   // the error.
   EXPECT_EQ(n, 20 * BS);
   EXPECT_EQ(Hex(Bytes(got.begin(), got.begin() + n)),
             Hex(Bytes(data.begin() + 2 * BS, data.begin() + 22 * BS)));
   // A read that ends inside the block after a whole one takes both in one go; that
   // block then answers the next read, and a damaged one is still refused.
   EXPECT_EQ(ReadAt(f, 19 * BS, BS + 10, &got), 0u);
   EXPECT_EQ(Hex(got), Hex(Bytes(data.begin() + 19 * BS, data.begin() + 20 * BS + 10)));
   EXPECT_EQ(ReadAt(f, 20 * BS + 10, 20, &got), 0u);
   EXPECT_EQ(Hex(got), Hex(Bytes(data.begin() + 20 * BS + 10, data.begin() + 20 * BS + 30)));
   EXPECT_EQ(ReadAt(f, 21 * BS, BS + 10, &got), (FileIOResult)ENCFILE_ERROR_BAD_MAC);
   // Block 21 is whole and good, so it is delivered; none of the 10 bytes wanted from damaged
   // block 22 are.
   EXPECT_EQ(got.size(), BS);
   EncFile_Close(f);
}
