// Helpers shared by the crypto tests: temporary directories, files, running the outside
// oracles (the openssl command, python3) and hex text.
#ifndef CRYPTO_TEST_UTIL_H
#define CRYPTO_TEST_UTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "oracle.h"

namespace cryptotest {

typedef std::vector<unsigned char> Bytes;

// Creates a directory of its own and deletes it with everything in it on destruction. A copy would
// delete the same directory, so pass it by reference.
class TempDir {
public:
   TempDir()
   {
      // mkdtemp writes the generated name over the X characters, so this has to be a writable
      // array.
      char tmpl[] = "/tmp/zvcryptoXXXXXX";
      path = mkdtemp(tmpl);
   }
   ~TempDir() { std::string cmd = "rm -rf '" + path + "'"; (void)!system(cmd.c_str()); }
   std::string File(const std::string &name) const { return path + "/" + name; }
   std::string path;
};

inline void
WriteFile(const std::string &path, const void *data, size_t len)
{
   std::ofstream f(path, std::ios::binary);
   f.write(static_cast<const char *>(data), (std::streamsize)len);
}

inline void
WriteFile(const std::string &path, const Bytes &b)
{
   WriteFile(path, b.data(), b.size());
}

inline void
WriteFile(const std::string &path, const std::string &s)
{
   WriteFile(path, s.data(), s.size());
}

inline Bytes
ReadFile(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   // The extra parentheses keep the line from being parsed as a function declaration.
   return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs a shell command; returns its standard output and sets *status to its exit status.
using oracle::Shell;

inline std::string
Hex(const unsigned char *p, size_t n)
{
   static const char d[] = "0123456789abcdef";
   std::string s;
   // High half first: 0x3f becomes "3f".
   for (size_t i = 0; i < n; i++) {
      s += d[p[i] >> 4];
      s += d[p[i] & 15];
   }
   return s;
}

inline std::string
Hex(const Bytes &b)
{
   return Hex(b.data(), b.size());
}

inline Bytes
FromHex(const std::string &h)
{
   Bytes b;
   // Takes two digits per byte; a single digit left at the end is ignored, so "abc" gives just ab.
   for (size_t i = 0; i + 1 < h.size(); i += 2) {
      b.push_back((unsigned char)std::stoul(h.substr(i, 2), nullptr, 16));
   }
   return b;
}

inline std::string
Trim(std::string s)
{
   while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
      s.pop_back();
   }
   return s;
}

// The same seed gives the same bytes on each run, so failures can be repeated. Each byte is the
// low 8 bits of one generator output.
inline Bytes
RandomBytes(size_t n, unsigned seed)
{
   std::mt19937 g(seed);
   Bytes b(n);
   for (auto &c : b) c = (unsigned char)g();
   return b;
}

} // namespace cryptotest

#endif
