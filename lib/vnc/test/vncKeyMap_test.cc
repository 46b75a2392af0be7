// The VNC server's keysym-to-scan-code map: the built-in map's telling rows and a
// key-map file in the dictionary format.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "vncKeyMap.h"

namespace {

TEST(VNCKeyMap, BuiltInMapRows)
{
   VNCKeyMap *map = VNCKeyMap_CreateDefault();
   ASSERT_NE(map, nullptr);
   EXPECT_EQ(map->numEntries, 172u);
   for (uint32 i = 1; i < map->numEntries; i++) {
      ASSERT_LE(map->entries[i - 1].keysym, map->entries[i].keysym) << "sorted at " << i;
   }
   struct { uint32 keysym; uint16 code; } rows[] = {
      {0x41, 0x1E}, {0x61, 0x1E},      // A and a: one key
      {0xFF61, 0x137},                 // Print
      {0xFF8D, 0x11C}, {0xFF0D, 0x1C}, // keypad Enter against Return
      {0xFFFF, 0x153},                 // Delete
      {0xFFEA, 0x138}, {0xFFE8, 0x138},// Right Alt and Right Meta
      {0xFFD2, 0x15B}, {0xFFD3, 0x15C}, {0xFF67, 0x15D},
      {0xFF13, 0x100}, {0xFF6B, 0x100},// Pause and Break
      {0xFFB7, 0x47}, {0xFF95, 0x47},  // keypad 7 and Home
      {0x0000, 0x000},                 // keysym 0
      {0x1234, 0x000}, {0xFFFFFFFF, 0},// missing keysyms
   };
   for (auto &r : rows) {
      EXPECT_EQ(VNCKeyMap_Lookup(map, r.keysym), r.code) << std::hex << r.keysym;
   }
   VNCKeyMap_Free(map);
}

TEST(VNCKeyMap, FileInDictionaryFormat)
{
   char path[] = "/tmp/vncKeyMapXXXXXX";
   int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   std::string text =
      "0xff1b = \"0x01\"\n"       // hexadecimal both sides
      "97 = \"30\"\n"             // decimal: a -> 0x1E
      "0101 = \"036\"\n"          // octal: A (65) -> 30
      "0xffff = \"0x153\"\n"      // Delete
      "0x62 = \"nonsense\"\n"     // logged, kept as 0
      "0x10000 = \"0x30000\"\n";  // only the low 16 bits count: logged
   ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
   close(fd);

   VNCKeyMap *map = VNCKeyMap_Load(path);
   unlink(path);
   ASSERT_NE(map, nullptr);
   EXPECT_EQ(map->numEntries, 6u);
   EXPECT_EQ(VNCKeyMap_Lookup(map, 0xFF1B), 0x01);
   EXPECT_EQ(VNCKeyMap_Lookup(map, 0x61), 0x1E);
   EXPECT_EQ(VNCKeyMap_Lookup(map, 0x41), 0x1E);
   EXPECT_EQ(VNCKeyMap_Lookup(map, 0xFFFF), 0x153);
   EXPECT_EQ(VNCKeyMap_Lookup(map, 0x62), 0);
   EXPECT_EQ(VNCKeyMap_Lookup(map, 0x10000), 0);
   EXPECT_EQ(VNCKeyMap_Lookup(map, 0x63), 0);
   VNCKeyMap_Free(map);
}

TEST(VNCKeyMap, FileThatDoesNotLoadGivesNone)
{
   EXPECT_EQ(VNCKeyMap_Load(nullptr), nullptr);
   EXPECT_EQ(VNCKeyMap_Load("/nonexistent/dir/keymap"), nullptr);
   char dir[] = "/tmp/vncKeyMapDirXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   EXPECT_EQ(VNCKeyMap_Load(dir), nullptr);  // a directory is no dictionary
   rmdir(dir);
}

} // namespace
