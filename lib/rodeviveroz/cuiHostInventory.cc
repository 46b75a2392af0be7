// The host agent's VM list, read line by line with every field checked.
#include "cuiHostInventory.h"

namespace cui {

namespace {

// Turns a stream of bytes into a checked list of VMs or one error text. Bytes gather in a pending
// buffer until a newline, then the line is sorted by its prefix; an entry is split at spaces first
// and unescaped after, so a name may contain an escaped space. A matching closing count moves the
// state from MORE to DONE, and a fault moves it to BAD, which empties the list and is never left.
// Entries are complete only at DONE, since the count is unchecked until then.
int
Hex(char c)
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

bool
ValidUtf8(const std::string &s)
{
   size_t i = 0;
   while (i < s.size()) {
      unsigned char c = (unsigned char)s[i];
      size_t len;
      unsigned int cp;
      if (c < 0x80) {
         i++;
         continue;
      } else if ((c & 0xe0) == 0xc0) {
         len = 2;
         cp = c & 0x1f;
      } else if ((c & 0xf0) == 0xe0) {
         len = 3;
         cp = c & 0x0f;
      } else if ((c & 0xf8) == 0xf0) {
         len = 4;
         cp = c & 0x07;
      } else {
         return false;
      }
      if (s.size() - i < len) {
         // A sequence cut off by the end of the string is refused before its missing bytes are
         // read.
         return false;
      }
      for (size_t k = 1; k < len; k++) {
         unsigned char d = (unsigned char)s[i + k];
         if ((d & 0xc0) != 0x80) {
            return false;
         }
         cp = (cp << 6) | (d & 0x3f);
      }
      // Overlong forms, surrogates and values past the last code point.
      static const unsigned int kMin[] = { 0, 0, 0x80, 0x800, 0x10000 };
      // kMin is indexed by sequence length. C0 AF decodes to 0x2F, below the 0x80 that two bytes
      // must reach, so it is refused and a character has just one accepted encoding.
      if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
         return false;
      }
      i += len;
   }
   return true;
}

// Splits at single spaces: exactly count fields, none empty.
bool
Split(std::string_view line, size_t count, std::vector<std::string_view> *out)
{
   out->clear();
   size_t start = 0;
   // The loop runs one step past the last character so that the end closes the last field as a
   // space would. A leading, doubled or trailing space makes an empty field and fails.
   for (size_t i = 0; i <= line.size(); i++) {
      if (i == line.size() || line[i] == ' ') {
         if (i == start || out->size() == count) {
            return false;
         }
         out->push_back(line.substr(start, i - start));
         start = i + 1;
      }
   }
   return out->size() == count;
}

} // namespace

// The checks see unescaped bytes, so %00 is refused like a raw NUL and kMaxField counts decoded
// bytes. On failure out may hold the part decoded so far.
bool
HostInventoryReader::Decode(std::string_view field, std::string *out)
{
   out->clear();
   for (size_t i = 0; i < field.size(); i++) {
      char c = field[i];
      if (c == '%') {
         if (field.size() - i < 3) {
            return false;
         }
         int hi = Hex(field[i + 1]);
         int lo = Hex(field[i + 2]);
         if (hi < 0 || lo < 0) {
            return false;
         }
         // %41 gives 4 * 16 + 1 = 65, the letter A.
         c = (char)(hi * 16 + lo);
         i += 2;
      }
      if (c == '\0' || out->size() >= kMaxField) {
         return false;
      }
      out->push_back(c);
   }
   // Checked on the whole result, since one character may be spread over several escapes, as in
   // %C3%A9.
   return ValidUtf8(*out);
}

HostInventoryReader::Result
HostInventoryReader::Fail(const std::string &why)
{
   error_ = why;
   state_ = BAD;
   vms_.clear();
   return BAD;
}

HostInventoryReader::Result
HostInventoryReader::AddLine(std::string_view line)
{
   if (state_ != MORE) {
      // A line after DONE discards the finished list as well; after BAD the first reason is kept.
      return state_ == DONE ? Fail("more after the end of the list") : BAD;
   }
   while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
      line.remove_suffix(1);
   }
   if (line.size() > kMaxLine) {
      return Fail("a line of the list is too long");
   }
   std::vector<std::string_view> f;
   if (line.substr(0, 3) == "vm ") {
      HostVM vm;
      if (!Split(line.substr(3), 3, &f) || !Decode(f[0], &vm.id) || !Decode(f[1], &vm.name)) {
         return Fail("a malformed entry in the list");
      }
      if (f[2] == "poweredOn") {
         vm.state = HostVM::POWERED_ON;
      } else if (f[2] == "poweredOff") {
         vm.state = HostVM::POWERED_OFF;
      } else if (f[2] == "suspended") {
         vm.state = HostVM::SUSPENDED;
      } else {
         return Fail("an unknown power state in the list");
      }
      if (vms_.size() >= kMaxVMs) {
         return Fail("too many virtual machines in the list");
      }
      vms_.push_back(std::move(vm));
      return MORE;
   }
   if (line.substr(0, 4) == "end ") {
      std::string_view n = line.substr(4);
      size_t count = 0;
      // Six digits cap the count at 999999, which covers kMaxVMs and cannot overflow.
      if (n.empty() || n.size() > 6) {
         return Fail("a malformed end of the list");
      }
      for (char c : n) {
         if (c < '0' || c > '9') {
            return Fail("a malformed end of the list");
         }
         count = count * 10 + (size_t)(c - '0');
      }
      if (count != vms_.size()) {
         return Fail("the list is incomplete");
      }
      state_ = DONE;
      return DONE;
   }
   if (line.substr(0, 4) == "err ") {
      std::string text;
      return Fail(Decode(line.substr(4), &text) ? "the host refused the list: " + text
                                               : "the host refused the list");
   }
   return Fail("an unknown line in the list");
}

// An unfinished line waits in pending_ for the next call. A last line that lacks its newline is
// not parsed, so the result then stays MORE.
HostInventoryReader::Result
HostInventoryReader::AddBytes(const char *data, size_t size)
{
   for (size_t i = 0; i < size && state_ != BAD; i++) {
      if (data[i] == '\n') {
         std::string line;
         line.swap(pending_);
         // The return value can be dropped because state_ records it and the loop condition stops
         // at BAD.
         AddLine(line);
         continue;
      }
      // The extra byte leaves room for the CR, which AddLine strips before it applies kMaxLine.
      if (pending_.size() >= kMaxLine + 1) {
         return Fail("a line of the list is too long");
      }
      pending_.push_back(data[i]);
   }
   return state_;
}

} // namespace cui
