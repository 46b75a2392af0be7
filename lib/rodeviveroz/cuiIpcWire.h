/*
 * The GUI-daemon protocol's words and its wire form, shared by lumetui, lumetui-daemon and
 * zorvik-tuvex-helper: the command and argument words (whose texts are their names), and
 * one framing of messages on a stream socket.
 *
 * A message is one line ending in '\n': fields separated by TAB, the first field the
 * kind, "C" for a command, "Q<id>" for a request that wants a reply, "A<id>" for the reply
 * to request <id>; a command or request continues with its word and its arguments, a
 * reply with its strings. Inside a field '%' and every byte below 0x20 travel as "%XX"
 * (two upper-case hex digits), and nothing else is escaped, so a decoded message encodes
 * back to the same bytes. A line holds at most kMaxLine bytes before its '\n'.
 *
 * Everything here is plain C++ with no GLib: the daemon, the helper, the fuzz target and
 * the benchmark use it without the rest of the UI class library. Nothing returned points
 * into the caller's buffers.
 */
#ifndef RODEVIVEROZ_CUI_IPC_WIRE_H
#define RODEVIVEROZ_CUI_IPC_WIRE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace cui {
namespace ipc {

// GUI to daemon.
inline constexpr char BC_VMOpened[] = "BC_VMOpened";
inline constexpr char BC_FinishVMOpened[] = "BC_FinishVMOpened";
inline constexpr char BC_FinishKioskVMOpened[] = "BC_FinishKioskVMOpened";
inline constexpr char BC_RegisterVM[] = "BC_RegisterVM";
inline constexpr char BC_VMClosed[] = "BC_VMClosed";
inline constexpr char BC_Switch[] = "BC_Switch";
inline constexpr char BC_GetNumVMsOpened[] = "BC_GetNumVMsOpened";
inline constexpr char BC_Arg_Fullscreen[] = "BC_Arg_Fullscreen";
inline constexpr char BC_Arg_Window[] = "BC_Arg_Window";
inline constexpr char BC_Arg_Forward[] = "BC_Arg_Forward";
inline constexpr char BC_Arg_Backward[] = "BC_Arg_Backward";
inline constexpr char BC_Arg_ThisVMOnly[] = "BC_Arg_ThisVMOnly";
// Daemon to GUI.
inline constexpr char KCC_Topmost[] = "KCC_Topmost";
inline constexpr char KCC_Minimize[] = "KCC_Minimize";
inline constexpr char KCC_CloseLumet[] = "KCC_CloseLumet";
inline constexpr char KCC_Log[] = "KCC_Log";
inline constexpr char KCC_SwitchingEnabled[] = "KCC_SwitchingEnabled";
inline constexpr char KCC_SwitchingDisabled[] = "KCC_SwitchingDisabled";
inline constexpr char KCC_Arg_Fullscreen[] = "KCC_Arg_Fullscreen";
inline constexpr char KCC_Arg_Window[] = "KCC_Arg_Window";
// Replies.
inline constexpr char KCC_Success[] = "KCC_Success";
inline constexpr char KCC_Failure[] = "KCC_Failure";

namespace wire {

inline constexpr size_t kMaxLine = 64 * 1024;

enum class Kind { Command, Request, Reply };

struct Message {
   Kind kind = Kind::Command;
   uint32_t id = 0;                 // requests and replies
   std::string word;                // commands and requests
   std::deque<std::string> args;    // arguments, or a reply's strings
};

enum class DecodeError {
   None = 0,
   Empty,       // no kind field
   BadKind,     // not "C", "Q<id>" or "A<id>"
   BadId,       // not a canonical decimal that fits 32 bits
   BadEscape,   // '%' not followed by two upper-case hex digits of a byte that must be escaped
   RawControl,  // a byte below 0x20 that was not escaped
   NoWord,      // a command or request without its word, or with an empty one
   TooLong,     // over kMaxLine bytes
};

const char *DecodeErrorText(DecodeError e);

// The line of one message, '\n' included; false (out untouched) when it would not fit
// kMaxLine, or a command or request has an empty word.
bool Encode(const Message &m, std::string *out);

// One line without its '\n'. On failure *out is unspecified.
DecodeError Decode(std::string_view line, Message *out);

/*
 * Cuts a byte stream into lines. A line longer than kMaxLine is not kept: its bytes are
 * dropped up to its '\n' and reported once through the overflow callback, so a hostile
 * peer holds at most kMaxLine bytes of the reader's memory.
 */
class LineReader {
public:
   using LineFn = std::function<void(std::string_view line)>;
   using OverflowFn = std::function<void()>;

   void Feed(const char *data, size_t n, const LineFn &line, const OverflowFn &overflow);
   // Bytes of an unfinished line held now.
   size_t Pending() const { return partial_.size(); }

private:
   std::string partial_;
   bool skipping_ = false;
};

} // namespace wire
} // namespace ipc
} // namespace cui

#endif
