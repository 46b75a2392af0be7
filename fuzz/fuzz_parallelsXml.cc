// "DiskDescriptor.xml" of arbitrary bytes is parsed and asked for the images of the member
// "a.hds" and for their parent: every file must parse or fail cleanly, never crash or leak.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzzQuiet.h"
#include "log.h"
#include "parallelsBundle.h"

namespace {

std::string xmlPath;

const std::string &Path()
{
   if (xmlPath.empty()) {
      char tmpl[] = "/tmp/fuzz_parallelsXmlXXXXXX";
      const char *d = mkdtemp(tmpl);
      if (d == nullptr) {
         abort();
      }
      xmlPath = std::string(d) + "/" PARALLELS_BUNDLE_DESCRIPTOR;
      static std::string dir = d;
      atexit([] {
         unlink(xmlPath.c_str());
         rmdir(dir.c_str());
      });
      FuzzQuietLog();
   }
   return xmlPath;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > (64u << 10)) {
      return 0;
   }
   const std::string &p = Path();
   FILE *f = fopen(p.c_str(), "wb");
   fwrite(data, 1, size, f);
   fclose(f);

   ParallelsDescriptor *state = nullptr;
   if (!ParallelsParser_Parse(p.c_str(), &state)) {
      return 0;
   }
   ParallelsLinkInfo *list = nullptr;
   uint32 count = 0;
   if (ParallelsParserGetLinkInfo(state, "a.hds", &list, &count) && list != nullptr) {
      char *parent = nullptr;
      if (ParallelsParserGetParent(state, list->guid, &parent)) {
         free(parent);
      }
   }
   ParallelsParser_FreeLinkInfo(list);
   char *parent = nullptr;
   if (ParallelsParserGetParent(state, "{1}", &parent)) {
      free(parent);
   }
   ParallelsParser_Free(state);
   return 0;
}
