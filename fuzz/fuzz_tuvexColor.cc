// The VM colour's string form: FromString accepts exactly what ToString writes (in
// either case of hex digit), and the two round-trip.
#include <cstdlib>
#include <string>
#include <string_view>

#include "luiTuvexWords.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string_view text(reinterpret_cast<const char *>(data), size);
   cui::Color c{1, 2, 3};
   if (!cui::Color::FromString(text, &c)) {
      if (!(c == cui::Color{1, 2, 3})) {
         abort();   // a refused text leaves the colour alone
      }
      return 0;
   }
   std::string back = c.ToString();
   if (back.size() != 7 || back.size() != text.size()) {
      abort();
   }
   for (size_t i = 0; i < back.size(); i++) {
      char t = text[i];
      if (t >= 'A' && t <= 'F') {
         t = char(t - 'A' + 'a');
      }
      if (t != back[i]) {
         abort();
      }
   }
   cui::Color again;
   if (!cui::Color::FromString(back, &again) || !(again == c)) {
      abort();
   }
   return 0;
}
