// Help links: topics, parameters and percent-encoding (checked against python's
// urllib.parse.quote with nothing kept safe).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "url.h"

namespace {

std::string
Get(int topic, Bool params)
{
   char *s = URL_Get(topic, params);
   std::string r = s ? s : "<NULL>";
   free(s);
   return r;
}

std::string
PythonQuote(const std::string &text)
{
   std::string cmd = "python3 -c 'import sys,urllib.parse; "
                     "import re; q = urllib.parse.quote(sys.argv[1].encode(), safe=\"\"); "
                     "print(re.sub(\"%..\", lambda m: m.group(0).lower(), q))' '" +
                     text + "'";
   FILE *p = popen(cmd.c_str(), "r");
   char buf[1024] = "";
   if (p != nullptr) {
      if (fgets(buf, sizeof buf, p) == nullptr) {
         buf[0] = '\0';
      }
      pclose(p);
   }
   std::string s = buf;
   if (!s.empty() && s.back() == '\n') {
      s.pop_back();
   }
   return s;
}

} // namespace

TEST(Url, TopicsAndParameters)
{
   const std::string base = "http://" URL_INFO_HOST_DEFAULT "/info?id=";
   EXPECT_EQ(Get(0, TRUE), "<NULL>");
   EXPECT_EQ(Get(14, TRUE), "<NULL>");
   EXPECT_EQ(Get(8, TRUE), base + "8");
   EXPECT_EQ(Get(700, FALSE), base + "700");

   URL_SetParam(URL_PARAM_LOGFILE, "/tmp/a b.log");
   EXPECT_EQ(Get(8, TRUE), base + "8&logFile=%2ftmp%2fa%20b%2elog");
   EXPECT_EQ(Get(8, FALSE), base + "8");
   EXPECT_EQ(Get(5, TRUE), base + "5");   // topic 5 carries no parameters
   URL_SetParam(URL_PARAM_CORELOCATION, "/cores");
   EXPECT_EQ(Get(8, TRUE), base + "8&logFile=%2ftmp%2fa%20b%2elog&coreLocation=%2fcores");
   URL_ClearParams();
   EXPECT_EQ(Get(8, TRUE), base + "8");
}

TEST(Url, PercentEncodingMatchesPython)
{
   // Python keeps "-._~" as they are; this encoder keeps only letters and digits.
   for (const char *text : {"abcXYZ019", "a b/c", "\xc3\xa9t\xc3\xa9", "100%", "x+y=z&q"}) {
      char buf[256];
      URL_PercentEncode(text, buf, sizeof buf);
      std::string want = PythonQuote(text);
      std::string fixed;
      for (char c : want) {
         switch (c) {
         case '-': fixed += "%2d"; break;
         case '.': fixed += "%2e"; break;
         case '_': fixed += "%5f"; break;
         case '~': fixed += "%7e"; break;
         default: fixed += c;
         }
      }
      EXPECT_EQ(buf, fixed) << text;
   }
   // The output stops before it would pass size - 4 bytes.
   char small[8];
   URL_PercentEncode("abcdefgh", small, sizeof small);
   EXPECT_STREQ(small, "abcd");
   URL_PercentEncode("a b", small, sizeof small);
   EXPECT_STREQ(small, "a%20");
   URL_PercentEncode("ab c", small, sizeof small);
   EXPECT_STREQ(small, "ab");
}
