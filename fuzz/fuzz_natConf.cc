// nat.conf text through the reader: key look-ups, integers and section iteration.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "fuzzScratch.h"
#include "natd.h"

// Each input overwrites one scratch file, which natG.confPath names from the first call on; the
// look-ups and section walks then run with that path set, and their results are freed or ignored.
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const char *path = fuzzscratch::Path("fuzz_natConf-");
   static bool ready;
   if (!ready) {
      ready = true;
      NatGlobals_Reset();
      natG.confPath = path;
   }
   FILE *f = fopen(path, "w");
   if (f == nullptr) {
      return 0;
   }
   fwrite(data, 1, size, f);
   // Closing flushes the buffered bytes, so they are in the file before the first look-up.
   fclose(f);
   static const char *keys[][2] = {
      { "host", "ip" }, { "host", "device" }, { "host", "hostMAC" }, { "udp", "timeout" },
      { "HOST", "MAC" }, { "arp", "expireTimeout" }, { "tcp", "timeWaitTimeout" },
   };
   for (const auto &k : keys) {
      free(NatConf_GetString(k[0], k[1]));
      (void)NatConf_GetInt(k[0], k[1], 7);
   }
   for (const char *section : { "IncomingTCP", "PrivilegedUDP", "host" }) {
      NatConfIter *it = NatConf_OpenSection(section);
      char *key, *value;
      int n = 0;
      // The cap is tested before the fetch: after 10000 entries the walk stops without obtaining
      // another key and value that nobody would free.
      while (it != nullptr && n++ < 10000 && (key = NatConf_NextEntry(it, &value)) != nullptr) {
         uint8_t mac[6];
         int v;
         (void)NatParseMac(value, mac);
         (void)NatConf_ParseInt(value, &v);
         free(key);
         free(value);
      }
      NatConf_CloseSection(it);
   }
   return 0;
}
