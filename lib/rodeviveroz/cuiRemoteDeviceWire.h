/*
 * The wire form of a remote-device channel: the connection on which a console serves a
 * file or device of its own host to a drive of a VM that runs on a server. The console
 * opens it to the VM process's "remoteDevice" service (through the server's
 * authentication daemon, as its other connections), says which drive it serves and how
 * big the image is, and then answers the VM's block reads until either side ends.
 *
 * A frame is a type byte, a payload length (4 bytes, big-endian) and the payload; every
 * integer is big-endian. A payload holds at most kMaxPayload bytes, and each decoder
 * takes only a payload of exactly its own layout, so a decoded message encodes back to
 * the same bytes.
 *
 *   Hello    console → VM   version 1 (1), flags (1: bit 0 = an image file, the others
 *                           zero), size in bytes (8), key length (1) and key (1..kMaxKey
 *                           of A-Z a-z 0-9 ':'), path length (2) and path (1..kMaxPath,
 *                           no NUL): the drive and what the console serves it from
 *   Attached VM → console   empty: the drive is connected to the console's image
 *   Error    either way     a text (0..kMaxText bytes, no NUL); the sender then closes
 *   Read     VM → console   request id (4), offset (8), length (4, 1..kMaxBlock)
 *   Data     console → VM   request id (4), status (1: 0 the bytes follow, 1 a text of
 *                           why they cannot be read follows), 0..kMaxBlock bytes
 *   Detach   VM → console   empty: the VM disconnected the drive; the console closes
 *
 * The console ends the channel by closing it; a channel that closes without Detach or
 * Error was lost. Plain C++ without GLib: the VM process's stand-in and the fuzz target
 * use it without the rest of the UI class library.
 */
#ifndef RODEVIVEROZ_CUI_REMOTE_DEVICE_WIRE_H
#define RODEVIVEROZ_CUI_REMOTE_DEVICE_WIRE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cui {
namespace remdev {
namespace wire {

inline constexpr size_t kHeader = 5;
inline constexpr size_t kMaxBlock = 64 * 1024;
inline constexpr size_t kMaxKey = 32;
inline constexpr size_t kMaxPath = 4096;
inline constexpr size_t kMaxText = 1024;
inline constexpr size_t kMaxPayload = kMaxBlock + 5;
inline constexpr uint8_t kVersion = 1;

enum class Type : uint8_t { Hello = 1, Attached = 2, Error = 3, Read = 4, Data = 5, Detach = 6 };

struct Frame {
   Type type = Type::Error;
   std::string payload;
};

struct Hello {
   bool fileBacking = false;
   uint64_t size = 0;
   std::string key;
   std::string path;
};

struct Read {
   uint32_t id = 0;
   uint64_t offset = 0;
   uint32_t length = 0;
};

struct Data {
   uint32_t id = 0;
   bool ok = true;
   std::string bytes;   // the block, or why it cannot be read
};

// Whether a drive's key may travel (and name a drive): 1..kMaxKey of A-Z a-z 0-9 ':'.
bool KeyValid(std::string_view key);

// A whole frame; false (out untouched) when the payload is too long.
bool EncodeFrame(Type type, std::string_view payload, std::string *out);
// The payloads; false when a field is out of its bounds.
bool EncodeHello(const Hello &h, std::string *payload);
bool EncodeRead(const Read &r, std::string *payload);
bool EncodeData(const Data &d, std::string *payload);
bool EncodeText(std::string_view text, std::string *payload);

bool DecodeHello(std::string_view payload, Hello *out);
bool DecodeRead(std::string_view payload, Read *out);
bool DecodeData(std::string_view payload, Data *out);
bool DecodeText(std::string_view payload, std::string *out);
// Attached and Detach carry nothing.
inline bool DecodeEmpty(std::string_view payload) { return payload.empty(); }

// Cuts frames out of a byte stream fed in pieces of any size. A header with an unknown
// type or a length over kMaxPayload makes the stream bad for good: Feed returns false
// then and on every later call. onFrame returns false when the caller is done with the
// stream: Feed stops there and returns false too. After a Feed that returned true, less
// than kHeader + kMaxPayload bytes (part of one frame) are kept.
class FrameReader {
public:
   bool Feed(const char *data, size_t size, const std::function<bool(const Frame &)> &onFrame);
   size_t Pending() const { return buf_.size(); }
   bool Bad() const { return bad_; }

private:
   std::string buf_;
   bool bad_ = false;
};

} // namespace wire
} // namespace remdev
} // namespace cui

#endif
