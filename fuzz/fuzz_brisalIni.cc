// The featured appliance's file as the web hands it over: any bytes in
// "~/.zorvik/featuredvm.ini" of a private home must parse or be refused, and a parse
// that is refused must leave the record that was there before.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "brisalMgr.h"
#include "log.h"

namespace {

std::string
Home()
{
   static std::string home;
   if (home.empty()) {
      char tmpl[] = "/tmp/fuzzBrisal.XXXXXX";
      home = mkdtemp(tmpl);
      setenv("HOME", home.c_str(), 1);
      std::string folder = home + "/.zorvik";
      mkdir(folder.c_str(), 0700);
   }
   return home;
}

void
Quiet(const char *, va_list)
{
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool init = (Log_RegisterCallbacks(Quiet, Quiet), true);
   (void)init;
   std::string path = Home() + "/.zorvik/featuredvm.ini";
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      return 0;
   }
   fputs("name = before\ndescription = d\ndownloadUrl = http://e.invalid/\n", f);
   fclose(f);
   lumet::common::BrisalMgr mgr;
   if (!mgr.GetHasContent()) {
      abort();
   }
   f = fopen(path.c_str(), "wb");
   fwrite(data, 1, size, f);
   fclose(f);
   if (!mgr.ParseIniData() && mgr.GetFeaturedVM()->name != "before") {
      abort();
   }
   const lumet::common::BrisalMgr::FeaturedVM *vm = mgr.GetFeaturedVM();
   if (!vm->imagePath.empty() && vm->imageUrl.size() <= 4) {
      abort();
   }
   return 0;
}
