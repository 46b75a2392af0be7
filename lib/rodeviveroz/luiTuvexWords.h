/*
 * The seamless-window helper protocol's words, shared by the GUI and
 * zorvik-tuvex-helper (their texts are their names, as the GUI-daemon words are), and
 * cui::Color, the VM colour the GUI hands the helper in its string form "#rrggbb".
 *
 * Plain C++ with no GLib, so that the helper's fuzz target and its benchmarks take it
 * without the rest of the UI class library. Nothing returned points into the caller's
 * buffers.
 */
#ifndef RODEVIVEROZ_LUI_TUVEX_WORDS_H
#define RODEVIVEROZ_LUI_TUVEX_WORDS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace cui {
namespace ipc {
namespace TuvexHelper {

// GUI (or the --run client) to the helper daemon.
inline constexpr char COMMAND_ID_ADD_VM[] = "COMMAND_ID_ADD_VM";
inline constexpr char COMMAND_ID_REMOVE_VM[] = "COMMAND_ID_REMOVE_VM";
inline constexpr char COMMAND_ID_UPDATE_VM_INFO[] = "COMMAND_ID_UPDATE_VM_INFO";
inline constexpr char COMMAND_ID_SET_TUVEX_ACTIVE[] = "COMMAND_ID_SET_TUVEX_ACTIVE";
inline constexpr char COMMAND_ID_SHOW_APPS_BUTTON[] = "COMMAND_ID_SHOW_APPS_BUTTON";
inline constexpr char COMMAND_ID_HIDE_APPS_BUTTON[] = "COMMAND_ID_HIDE_APPS_BUTTON";
inline constexpr char COMMAND_ID_MENU_CLOSED[] = "COMMAND_ID_MENU_CLOSED";
// Both ways: the --run client to the daemon (VM path, command line), the daemon to the
// GUI that holds the VM (command line).
inline constexpr char COMMAND_ID_GHI_LAUNCH[] = "COMMAND_ID_GHI_LAUNCH";
// The helper daemon to a GUI: x, y, width, height of the VM's applications button.
inline constexpr char COMMAND_ID_SHOW_APPS_MENU[] = "COMMAND_ID_SHOW_APPS_MENU";

} // namespace TuvexHelper
} // namespace ipc

struct Color {
   uint8_t red = 0;
   uint8_t green = 0;
   uint8_t blue = 0;

   bool operator==(const Color &o) const = default;

   // "#rrggbb", lower-case hex.
   std::string ToString() const;
   // Exactly '#' and six hex digits of either case; false (out untouched) otherwise.
   static bool FromString(std::string_view text, Color *out);
};

} // namespace cui

#endif
