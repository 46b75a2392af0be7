// The hex dump, lap timer and histogram lines, character for character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logCapture.h"
#include "logHelpers.h"

namespace {

// Runs the helpers under a LogCapture and compares the captured lines with the expected text. Each
// test creates its own capture first, then calls the helper, then reads the lines back through
// LogCapture::Logs. The timing test parses the numbers out, since real laps vary, while the dump
// and histogram texts are fixed.
TEST(LogHelpers, HexDump)
{
   LogCapture cap;
   std::string bytes = "A\nbcdefghijklmnopqrs";
   ASSERT_EQ(bytes.size(), 20u);
   Util_LogHexDump("P", bytes.data(), 0);
   Util_LogHexDump("P", bytes.data(), -3);
   EXPECT_TRUE(cap.Empty());
   Util_LogHexDump("P", bytes.data(), (int)bytes.size());
   std::vector<std::string> lines = LogCapture::Logs();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0],
             "P 000: 41 0a 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f A.bcdefghijklmno\n");
   // Four bytes fill 11 hex columns (the blank after the last is padding), so 37 blanks bring the
   // text to its usual column.
   EXPECT_EQ(lines[1], "P 010: 70 71 72 73" + std::string(48 - 11, ' ') + "pqrs" +
                          std::string(12, ' ') + "\n");
}

TEST(LogHelpers, Timing)
{
   LogCapture cap;
   uint64 timer = 0;
   Util_LogTiming(&timer, 0, NULL);
   EXPECT_TRUE(cap.Empty());
   EXPECT_NE(timer, 0u);
   Util_LogTiming(&timer, 0, "t");
   Util_LogTiming(&timer, 1, "t");
   Util_LogTiming(&timer, 4, "t");
   std::vector<std::string> lines = LogCapture::Logs();
   ASSERT_EQ(lines.size(), 3u);
   EXPECT_EQ(lines[0], "t: start timing\n");
   unsigned us = 0;
   EXPECT_EQ(sscanf(lines[1].c_str(), "t: elapsed time %uus\n", &us), 1) << lines[1];
   unsigned us4 = 0;
   double per = -1;
   EXPECT_EQ(sscanf(lines[2].c_str(), "t: elapsed time %uus / 4 = %lfus\n", &us4, &per), 2)
      << lines[2];
   // The printed quotient has two decimals, so rounding moves it by at most 0.005.
   EXPECT_NEAR(per, us4 / 4.0, 0.01);
   // The lap is the difference of the low 32 bits: a wrap between calls is no jump.
   timer = 0xFFFFFFFFFFFFFFFFull;
   Util_LogTiming(&timer, 1, "w");
   EXPECT_LT(LogCapture::Logs().back().size(), 40u);
}

TEST(LogHelpers, Histogram)
{
   LogCapture cap;
   uint32 buckets[6] = {9, 9, 9, 9, 9, 9};
   int samples = 0;
   // 0 and 1 fall in bucket 0, 2 and 3 in bucket 1, 4 in bucket 2; 1000 would be bucket 9 and is
   // held to the last, 5. The nines vanish because samples starts at 0.
   for (uint32 v : {0u, 1u, 2u, 3u, 4u, 1000u}) {
      Util_LogHistogram(v, buckets, 6, "h", &samples, 100);
   }
   EXPECT_EQ(std::vector<uint32>(buckets, buckets + 6), (std::vector<uint32>{2, 2, 1, 0, 0, 1}));
   EXPECT_TRUE(cap.Empty());

   samples = 0;
   // These land in buckets 0, 3 and 5 (64 would be 6), and the third sample reaches the period and
   // prints.
   for (uint32 v : {1u, 8u, 64u}) {
      Util_LogHistogram(v, buckets, 6, "h", &samples, 3);
   }
   std::vector<std::string> lines = LogCapture::Logs();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0], "h:        1,1            2,0            4,0            8,1    \n");
   EXPECT_EQ(lines[1], "h:       16,0           32,1    \n");
   EXPECT_EQ(samples, 0);
   Util_LogHistogram(2, buckets, 6, "h", &samples, 3);
   // Printing resets only the counter; the old counts go when the next sample arrives.
   EXPECT_EQ(std::vector<uint32>(buckets, buckets + 6), (std::vector<uint32>{0, 1, 0, 0, 0, 0}));
}

}  // namespace
