#include "luiTuvexWords.h"

namespace cui {

namespace {

int
HexValue(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

} // namespace

std::string
Color::ToString() const
{
   static const char kDigits[] = "0123456789abcdef";
   std::string s = "#";
   for (uint8_t b : {red, green, blue}) {
      s += kDigits[b >> 4];
      s += kDigits[b & 0xf];
   }
   return s;
}

bool
Color::FromString(std::string_view text, Color *out)
{
   if (text.size() != 7 || text[0] != '#') {
      return false;
   }
   uint8_t bytes[3];
   for (int i = 0; i < 3; i++) {
      int hi = HexValue(text[1 + 2 * i]);
      int lo = HexValue(text[2 + 2 * i]);
      if (hi < 0 || lo < 0) {
         return false;
      }
      bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
   }
   out->red = bytes[0];
   out->green = bytes[1];
   out->blue = bytes[2];
   return true;
}

} // namespace cui
