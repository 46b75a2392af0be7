// The remote-device channel's frames: strict layouts, every length checked before use.
#include "cuiRemoteDeviceWire.h"

namespace cui {
namespace remdev {
namespace wire {

namespace {

// Writes the low bytes of v, most significant first: v = 258 with bytes = 2 appends 01 02. Higher
// bytes are dropped without a sign, so each caller bounds its value before it gets here.
void
Put(std::string *out, uint64_t v, int bytes)
{
   for (int i = bytes - 1; i >= 0; i--) {
      out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
   }
}

// Reads a big-endian integer of that many bytes at *at; false when the payload is too short.
bool
Take(std::string_view p, size_t *at, int bytes, uint64_t *v)
{
   // The first test keeps the subtraction from wrapping below zero. On failure neither *at nor *v
   // has changed.
   if (*at > p.size() || p.size() - *at < static_cast<size_t>(bytes)) {
      return false;
   }
   uint64_t r = 0;
   for (int i = 0; i < bytes; i++) {
      // Without the cast, a byte of 0x80 or more could be sign-extended where char is signed and
      // set all the higher bits of r.
      r = (r << 8) | static_cast<unsigned char>(p[*at + i]);
   }
   *at += bytes;
   *v = r;
   return true;
}

bool
NoNul(std::string_view s)
{
   return s.find('\0') == std::string_view::npos;
}

// A range check, which holds only while the enumerators of Type stay contiguous from Hello to
// Detach.
bool
KnownType(uint8_t t)
{
   return t >= static_cast<uint8_t>(Type::Hello) && t <= static_cast<uint8_t>(Type::Detach);
}

} // namespace

bool
KeyValid(std::string_view key)
{
   if (key.empty() || key.size() > kMaxKey) {
      return false;
   }
   for (char c : key) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == ':';
      if (!ok) {
         return false;
      }
   }
   return true;
}

bool
EncodeFrame(Type type, std::string_view payload, std::string *out)
{
   if (payload.size() > kMaxPayload) {
      return false;
   }
   out->push_back(static_cast<char>(type));
   Put(out, payload.size(), 4);
   out->append(payload);
   return true;
}

bool
EncodeHello(const Hello &h, std::string *payload)
{
   // These bounds also make the lengths fit their fields: a key of at most 32 bytes in one byte, a
   // path of at most 4096 in two.
   if (!KeyValid(h.key) || h.path.empty() || h.path.size() > kMaxPath || !NoNul(h.path)) {
      return false;
   }
   std::string p;
   Put(&p, kVersion, 1);
   Put(&p, h.fileBacking ? 1 : 0, 1);
   Put(&p, h.size, 8);
   Put(&p, h.key.size(), 1);
   p += h.key;
   Put(&p, h.path.size(), 2);
   p += h.path;
   *payload = std::move(p);
   return true;
}

bool
DecodeHello(std::string_view p, Hello *out)
{
   size_t at = 0;
   uint64_t version, flags, size, keyLen, pathLen;
   // The order matters: each Take moves at only within p, so p.size() - at in the last test cannot
   // wrap.
   if (!Take(p, &at, 1, &version) || version != kVersion || !Take(p, &at, 1, &flags) ||
       (flags & ~1u) != 0 || !Take(p, &at, 8, &size) || !Take(p, &at, 1, &keyLen) ||
       p.size() - at < keyLen) {
      return false;
   }
   std::string_view key = p.substr(at, keyLen);
   at += keyLen;
   // The path must fill the rest exactly, so both a cut payload and trailing bytes are refused.
   if (!KeyValid(key) || !Take(p, &at, 2, &pathLen) || p.size() - at != pathLen) {
      return false;
   }
   std::string_view path = p.substr(at);
   if (path.empty() || path.size() > kMaxPath || !NoNul(path)) {
      return false;
   }
   // Written only after every check, so a refused payload leaves *out as it was.
   out->fileBacking = flags == 1;
   out->size = size;
   out->key.assign(key);
   out->path.assign(path);
   return true;
}

bool
EncodeRead(const Read &r, std::string *payload)
{
   if (r.length == 0 || r.length > kMaxBlock) {
      return false;
   }
   payload->clear();
   Put(payload, r.id, 4);
   Put(payload, r.offset, 8);
   Put(payload, r.length, 4);
   return true;
}

bool
DecodeRead(std::string_view p, Read *out)
{
   size_t at = 0;
   uint64_t id, offset, length;
   if (p.size() != 16 || !Take(p, &at, 4, &id) || !Take(p, &at, 8, &offset) ||
       !Take(p, &at, 4, &length) || length == 0 || length > kMaxBlock) {
      return false;
   }
   out->id = static_cast<uint32_t>(id);
   out->offset = offset;
   out->length = static_cast<uint32_t>(length);
   return true;
}

bool
EncodeData(const Data &d, std::string *payload)
{
   // The limit follows the status: a block may hold any bytes up to 65536, which with id and
   // status makes 65541, just kMaxPayload; an error text is held to kMaxText. An empty block
   // passes.
   if (d.bytes.size() > (d.ok ? kMaxBlock : kMaxText) || (!d.ok && !NoNul(d.bytes))) {
      return false;
   }
   payload->clear();
   Put(payload, d.id, 4);
   Put(payload, d.ok ? 0 : 1, 1);
   payload->append(d.bytes);
   return true;
}

bool
DecodeData(std::string_view p, Data *out)
{
   size_t at = 0;
   uint64_t id, status;
   if (!Take(p, &at, 4, &id) || !Take(p, &at, 1, &status) || status > 1) {
      return false;
   }
   std::string_view rest = p.substr(at);
   bool ok = status == 0;
   if (rest.size() > (ok ? kMaxBlock : kMaxText) || (!ok && !NoNul(rest))) {
      return false;
   }
   out->id = static_cast<uint32_t>(id);
   out->ok = ok;
   out->bytes.assign(rest);
   return true;
}

bool
EncodeText(std::string_view text, std::string *payload)
{
   if (text.size() > kMaxText || !NoNul(text)) {
      return false;
   }
   payload->assign(text);
   return true;
}

bool
DecodeText(std::string_view p, std::string *out)
{
   if (p.size() > kMaxText || !NoNul(p)) {
      return false;
   }
   out->assign(p);
   return true;
}

// Collects bytes in buf_ and hands out each whole frame in order. A Read frame is 5 + 16 = 21
// bytes: fed as 10 and then 11, the first call sees 5 of 16 payload bytes and waits, the second
// delivers it. onFrame must not feed the same reader, since delivered frames stay in buf_ until
// the loop ends and would be parsed again.
bool
FrameReader::Feed(const char *data, size_t size, const std::function<bool(const Frame &)> &onFrame)
{
   if (bad_) {
      return false;
   }
   buf_.append(data, size);
   size_t at = 0;
   bool go = true;
   while (go && buf_.size() - at >= kHeader) {
      uint8_t type = static_cast<unsigned char>(buf_[at]);
      uint64_t length = 0;
      size_t h = at + 1;
      // Cannot fail: the loop condition guarantees a whole header.
      Take(buf_, &h, 4, &length);
      // Tested before waiting for the payload, so a huge announced length never makes buf_ grow
      // towards it.
      if (!KnownType(type) || length > kMaxPayload) {
         bad_ = true;
         buf_.clear();
         return false;
      }
      if (buf_.size() - at - kHeader < length) {
         break;
      }
      Frame f;
      f.type = static_cast<Type>(type);
      f.payload.assign(buf_, at + kHeader, length);
      at += kHeader + length;
      go = onFrame(f);
   }
   // Drops the delivered frames in one go, including the one at which onFrame stopped; bytes after
   // it stay pending.
   buf_.erase(0, at);
   return go;
}

} // namespace wire
} // namespace remdev
} // namespace cui
