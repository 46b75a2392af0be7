// Hot keys as a policy or a preference writes them, "<virtual key>,<modifiers>" with the
// virtual key of the keyboard layer hot keys are defined in, turned into the form the
// console hooks keys by: its key code (a set-1 scan code, 0x100 added for the extended
// keys, as the console's keyboard map gives them) with the same modifier bits.
#include "luiUtils.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "log.h"

namespace lui {
namespace Utils {

namespace {

struct KeyCode {
   unsigned int virtualKey;
   unsigned int scanCode;
};

// Letters and digits by their characters, then the named keys.
constexpr KeyCode kKeys[] = {
   {'A', 0x1e}, {'B', 0x30}, {'C', 0x2e}, {'D', 0x20}, {'E', 0x12}, {'F', 0x21},
   {'G', 0x22}, {'H', 0x23}, {'I', 0x17}, {'J', 0x24}, {'K', 0x25}, {'L', 0x26},
   {'M', 0x32}, {'N', 0x31}, {'O', 0x18}, {'P', 0x19}, {'Q', 0x10}, {'R', 0x13},
   {'S', 0x1f}, {'T', 0x14}, {'U', 0x16}, {'V', 0x2f}, {'W', 0x11}, {'X', 0x2d},
   {'Y', 0x15}, {'Z', 0x2c},
   {'0', 0x0b}, {'1', 0x02}, {'2', 0x03}, {'3', 0x04}, {'4', 0x05}, {'5', 0x06},
   {'6', 0x07}, {'7', 0x08}, {'8', 0x09}, {'9', 0x0a},
   {0x08, 0x0e},  /* Backspace */ {0x09, 0x0f},  /* Tab */ {0x0d, 0x1c},  /* Enter */
   {0x1b, 0x01},  /* Esc */ {0x20, 0x39},  /* Space */
   {0x21, 0x149}, /* Page Up */ {0x22, 0x151}, /* Page Down */ {0x23, 0x14f}, /* End */
   {0x24, 0x147}, /* Home */ {0x25, 0x14b}, /* Left */ {0x26, 0x148}, /* Up */
   {0x27, 0x14d}, /* Right */ {0x28, 0x150}, /* Down */ {0x2c, 0x137}, /* Print Screen */
   {0x2d, 0x152}, /* Insert */ {0x2e, 0x153}, /* Delete */
   {0x60, 0x52}, {0x61, 0x4f}, {0x62, 0x50}, {0x63, 0x51}, {0x64, 0x4b},   /* Num 0-4 */
   {0x65, 0x4c}, {0x66, 0x4d}, {0x67, 0x47}, {0x68, 0x48}, {0x69, 0x49},   /* Num 5-9 */
   {0x6a, 0x37},  /* Num * */ {0x6b, 0x4e},  /* Num + */ {0x6d, 0x4a},  /* Num - */
   {0x6e, 0x53},  /* Num . */ {0x6f, 0x135}, /* Num / */
   {0x70, 0x3b}, {0x71, 0x3c}, {0x72, 0x3d}, {0x73, 0x3e}, {0x74, 0x3f}, {0x75, 0x40},
   {0x76, 0x41}, {0x77, 0x42}, {0x78, 0x43}, {0x79, 0x44}, {0x7a, 0x57}, {0x7b, 0x58},
   {0x91, 0x46},  /* Scroll Lock */
   {0xba, 0x27},  /* ; */ {0xbb, 0x0d},  /* = */ {0xbc, 0x33},  /* , */
   {0xbd, 0x0c},  /* - */ {0xbe, 0x34},  /* . */ {0xbf, 0x35},  /* / */
   {0xc0, 0x29},  /* ` */ {0xdb, 0x1a},  /* [ */ {0xdc, 0x2b},  /* \ */
   {0xdd, 0x1b},  /* ] */ {0xde, 0x28},  /* ' */
};

// One number of the pair: decimal, or hexadecimal after "0x"; nothing else around it.
bool
ParseNumber(const std::string &text, unsigned long limit, unsigned int &out)
{
   if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
      return false;
   }
   char *end = nullptr;
   unsigned long v = strtoul(text.c_str(), &end, 0);
   if (end == nullptr || *end != '\0' || v > limit) {
      return false;
   }
   out = static_cast<unsigned int>(v);
   return true;
}

} // namespace

utf::string
VirtualHotkeyToScanCodeHotkey(const utf::string &hotkey)
{
   if (hotkey.empty()) {
      return utf::string();
   }
   std::string text(hotkey);
   size_t comma = text.find(',');
   unsigned int vk = 0, modifiers = 0;
   if (comma == std::string::npos || !ParseNumber(text.substr(0, comma), 0xff, vk) ||
       !ParseNumber(text.substr(comma + 1), 0xffff, modifiers)) {
      Log("lui::Utils: the hot key \"%s\" is not a key and its modifiers\n", text.c_str());
      return utf::string();
   }
   // Virtual keys name keys, not characters: 0x61 to 0x7a are the keypad's and the
   // function keys, never lower-case letters.
   for (const KeyCode &k : kKeys) {
      if (k.virtualKey == vk) {
         char out[32];
         snprintf(out, sizeof out, "%#x,%#x", k.scanCode, modifiers);
         return out;
      }
   }
   Log("lui::Utils: the hot key's key %#x has no key code on this keyboard\n", vk);
   return utf::string();
}

} // namespace Utils
} // namespace lui
