// The package tool's argument rules over command lines made from bytes: the input is cut
// at NUL bytes into at most 8 words after the program name. The rules never read past
// the vector, every word they keep is one of argv's, and the command word is found in
// any case.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "quvTool.h"

namespace {

bool
IsArg(const char *p, const std::vector<char *> &argv)
{
   for (char *a : argv) {
      if (a == p) {
         return true;
      }
   }
   return false;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::vector<std::string> words = {"zorvik-quvtool"};
   size_t start = 0;
   for (size_t i = 0; i <= size && words.size() < 9; i++) {
      if (i == size || data[i] == '\0') {
         words.emplace_back((const char *)data + start, i - start);
         start = i + 1;
      }
   }
   if (size == 0) {
      words.pop_back();
   }
   std::vector<char *> argv;
   for (auto &w : words) {
      argv.push_back(&w[0]);
   }
   // Exactly argc entries: no terminating NULL to lean on.
   QuvToolWords r = QuvToolParseWords((int)argv.size(), argv.data());
   for (const char *p : {r.commandWord, r.config, r.param, r.param2}) {
      if (p != nullptr && !IsArg(p, argv)) {
         abort();
      }
   }
   if (r.outcome == QUVTOOL_WORDS_OK && (r.config == nullptr || r.command == QUVTOOL_CMD_NONE)) {
      abort();
   }
   if (r.idMissing && (r.param != nullptr || r.command != QUVTOOL_CMD_CHECK_MASTER_ID)) {
      abort();
   }
   if (argv.size() > 1) {
      std::string upper = words[1];
      for (char &c : upper) {
         c = (char)toupper((unsigned char)c);
      }
      if (QuvToolLookupCommand(upper.c_str()) != QuvToolLookupCommand(words[1].c_str())) {
         abort();
      }
   }
   return 0;
}
