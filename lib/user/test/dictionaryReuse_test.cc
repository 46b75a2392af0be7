// A freed dictionary's memory is kept for the next load: loads and frees from several
// threads at once, large and small texts mixed, each dictionary reading back exactly its
// own values and writing back exactly its own bytes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "dictionary.h"

namespace {

std::string Text(int thread, int round, int lines)
{
   std::string s = "# thread " + std::to_string(thread) + "\n.encoding = \"UTF-8\"\n";
   for (int i = 0; i < lines; i++) {
      s += "t" + std::to_string(thread) + ".key" + std::to_string(i) + " = \"" +
           std::to_string(thread * 1000003 + round * 101 + i) + "\"\n";
   }
   return s;
}

} // namespace

TEST(DictionaryReuse, LoadsInParallelKeepTheirOwnContent)
{
   const int kThreads = 6, kRounds = 40;
   std::vector<std::thread> threads;
   std::vector<int> failures(kThreads, 0);
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t, &failures] {
         for (int r = 0; r < kRounds; r++) {
            int lines = (r % 3 == 0) ? 3000 : 20 + r;   // some take many arena blocks
            std::string text = Text(t, r, lines);
            Dictionary *d = Dictionary_Create();
            if (!Dictionary_LoadFromBuffer(d, text.c_str(), 0, FALSE)) {
               failures[t]++;
            }
            for (int i = 0; i < lines; i += 7) {
               long want = t * 1000003L + r * 101 + i;
               if (Dict_GetLong(d, -1, "t%d.key%d", t, i) != want) {
                  failures[t]++;
               }
            }
            char *buf = nullptr;
            size_t size = 0;
            Dictionary_WriteToBuffer(d, TRUE, &buf, &size);
            if (buf == nullptr || std::string(buf) != text) {   // size counts a final NUL
               failures[t]++;
            }
            free(buf);
            Dictionary_Free(d);
         }
      });
   }
   for (auto &th : threads) th.join();
   for (int t = 0; t < kThreads; t++) {
      EXPECT_EQ(failures[t], 0) << "thread " << t;
   }
}
