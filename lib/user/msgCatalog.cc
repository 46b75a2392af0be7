/*
 * Message catalogs: dictionary files whose entry names are message ids and whose values
 * are the translated formats. This reader follows the dictionary line grammar (name =
 * "value", unquoted values, trailing comments, "|XX" escapes, LF / CR LF / CR line
 * ends, a UTF-8 byte-order mark) and refuses a file as a whole on the first line that a
 * dictionary load would refuse.
 */
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <new>
#include <string>
#include <string_view>

#include "msg.h"
#include "msgInt.h"

struct CaseLess {
   bool operator()(const std::string &a, const std::string &b) const
   {
      return strcasecmp(a.c_str(), b.c_str()) < 0;
   }
};

struct MsgCatalog {
   std::map<std::string, std::string, CaseLess> entries;
};

namespace {

bool
IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

int
HexValue(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   return -1;
}

std::string
Unescape(std::string_view v)
{
   std::string out;
   for (size_t i = 0; i < v.size(); i++) {
      int hi, lo;
      if (v[i] == '|' && i + 2 < v.size() && (hi = HexValue(v[i + 1])) >= 0 &&
          (lo = HexValue(v[i + 2])) >= 0) {
         out.push_back((char)(hi * 16 + lo));
         i += 2;
      } else {
         out.push_back(v[i]);
      }
   }
   return out;
}

/* Splits one line; TRUE with name and value for a pair, FALSE for a raw line. */
bool
SplitLine(std::string_view line, std::string *name, std::string *value)
{
   size_t i = 0, n = line.size();
   while (i < n && IsBlank(line[i])) {
      i++;
   }
   size_t nameStart = i;
   while (i < n && line[i] != '\0' && !IsBlank(line[i]) && line[i] != '#' &&
          line[i] != '=') {
      i++;
   }
   if (i == nameStart) {
      return false;
   }
   std::string_view nm = line.substr(nameStart, i - nameStart);
   while (i < n && IsBlank(line[i])) {
      i++;
   }
   if (i >= n || line[i] != '=') {
      return false;
   }
   i++;
   while (i < n && IsBlank(line[i])) {
      i++;
   }
   std::string_view val;
   if (i < n && line[i] == '"') {
      size_t start = ++i;
      while (i < n && line[i] != '"' && line[i] != '\0') {
         i++;
      }
      if (i >= n || line[i] != '"') {
         return false;
      }
      val = line.substr(start, i - start);
      i++;
   } else {
      size_t start = i;
      while (i < n && line[i] != '\0' && !IsBlank(line[i]) && line[i] != '#') {
         i++;
      }
      val = line.substr(start, i - start);
   }
   while (i < n && IsBlank(line[i])) {
      i++;
   }
   if (i < n && line[i] != '#') {
      return false;
   }
   *name = std::string(nm);
   *value = Unescape(val);
   return true;
}

bool
IsRawLineAllowed(std::string_view line)
{
   size_t i = 0;
   while (i < line.size() && IsBlank(line[i])) {
      i++;
   }
   return i == line.size() || line[i] == '#';
}

bool
IsValidUtf8(const std::string &s)
{
   const unsigned char *p = (const unsigned char *)s.data();
   size_t n = s.size(), i = 0;
   while (i < n) {
      unsigned c = p[i];
      size_t len;
      unsigned min;
      if (c < 0x80) {
         i++;
         continue;
      } else if ((c & 0xE0) == 0xC0) {
         len = 2, min = 0x80, c &= 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
         len = 3, min = 0x800, c &= 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
         len = 4, min = 0x10000, c &= 0x07;
      } else {
         return false;
      }
      if (i + len > n) {
         return false;
      }
      for (size_t k = 1; k < len; k++) {
         if ((p[i + k] & 0xC0) != 0x80) {
            return false;
         }
         c = (c << 6) | (p[i + k] & 0x3F);
      }
      if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
         return false;
      }
      i += len;
   }
   return true;
}

bool
ToUtf8(const std::string &encoding, const std::string &in, std::string *out)
{
   iconv_t cd = iconv_open("UTF-8", encoding.c_str());
   if (cd == (iconv_t)-1) {
      return false;
   }
   std::string result;
   char *src = const_cast<char *>(in.data());
   size_t srcLeft = in.size();
   char buf[1024];
   bool ok = true;
   while (srcLeft > 0) {
      char *dst = buf;
      size_t dstLeft = sizeof buf;
      size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
      result.append(buf, dst - buf);
      if (r == (size_t)-1 && errno != E2BIG) {
         ok = false;
         break;
      }
   }
   iconv_close(cd);
   if (ok) {
      *out = std::move(result);
   }
   return ok;
}

bool
IsEncodingName(const std::string &name)
{
   static const char *const names[] = {"config.encoding", "preferences.encoding",
                                       "vmlist.encoding", "snapshot.encoding",
                                       ".encoding"};
   for (const char *n : names) {
      if (strcasecmp(name.c_str(), n) == 0) {
         return true;
      }
   }
   return false;
}

bool
ReadFile(const char *path, std::string *data)
{
   FILE *f = fopen(path, "rb");
   if (f == nullptr) {
      return false;
   }
   char buf[8192];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      data->append(buf, n);
   }
   bool ok = !ferror(f);
   fclose(f);
   return ok;
}

bool
ParseInto(const char *path, const std::string &data, MsgCatalog *cat)
{
   size_t pos = 0;
   bool bom = false;
   if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      pos = 3;
      bom = true;
   }
   std::string encoding;
   int lineNo = 0;
   while (pos < data.size()) {
      size_t end = data.find_first_of("\r\n", pos);
      std::string_view line(data.data() + pos,
                            (end == std::string::npos ? data.size() : end) - pos);
      pos = end == std::string::npos ? data.size() : end + 1;
      if (end != std::string::npos && data[end] == '\r' && pos < data.size() &&
          data[pos] == '\n') {
         pos++;
      }
      lineNo++;

      std::string name, value;
      if (!SplitLine(line, &name, &value)) {
         if (IsRawLineAllowed(line)) {
            continue;
         }
         Msg_Append(MSG_MAGIC "(msg.dictionary.read.syntaxError)"
                    "File \"%s\" line %d: Syntax error.\n", path, lineNo);
         return false;
      }
      if (IsEncodingName(name)) {
         if (!encoding.empty() && strcasecmp(encoding.c_str(), value.c_str()) != 0) {
            Msg_Append(MSG_MAGIC "(msg.dictionary.hasEncoding)"
                       "File \"%s\" line %d: File already has an encoding \"%s\".\n",
                       path, lineNo, encoding.c_str());
            return false;
         }
         iconv_t cd = iconv_open("UTF-8", value.c_str());
         if (cd == (iconv_t)-1) {
            Msg_Append(MSG_MAGIC "(msg.dictionary.unknownEncoding)"
                       "File \"%s\" line %d: Character encoding \"%s\" is not "
                       "supported.\n", path, lineNo, value.c_str());
            return false;
         }
         iconv_close(cd);
         encoding = value;
         continue;
      }
      if (cat->entries.count(name) != 0) {
         Msg_Append(MSG_MAGIC "(msg.dictionary.alreadyDefined)"
                    "File \"%s\" line %d: Variable \"%s\" is already defined.\n",
                    path, lineNo, name.c_str());
         return false;
      }
      cat->entries.emplace(std::move(name), std::move(value));
   }

   /* A byte-order mark means UTF-8 whatever the default. */
   if (encoding.empty() || bom || strcasecmp(encoding.c_str(), "UTF-8") == 0) {
      for (auto &e : cat->entries) {
         if (!IsValidUtf8(e.second)) {
            Msg_Append(MSG_MAGIC "(msg.dictionary.badDefaultEncoding)"
                       "File \"%s\": Failed to decode file in the default character "
                       "encoding.\n", path);
            return false;
         }
      }
   } else {
      for (auto &e : cat->entries) {
         std::string converted;
         if (!ToUtf8(encoding, e.second, &converted)) {
            Msg_Append(MSG_MAGIC "(msg.dictionary.badEncodedInputNoLine)"
                       "File \"%s\": Value \"%s\" for variable \"%s\" is not valid in "
                       "encoding \"%s\".\n", path, "", e.first.c_str(),
                       encoding.c_str());
            return false;
         }
         e.second = std::move(converted);
      }
   }
   return true;
}

} // namespace

extern "C" {

MsgCatalog *
MsgCatalogLoad(const char *path, MsgCatalog *into)
{
   try {
      std::string data;
      if (path == nullptr || !ReadFile(path, &data)) {
         return nullptr;
      }
      MsgCatalog *cat = new MsgCatalog;
      if (!ParseInto(path, data, cat)) {
         delete cat;
         return nullptr;
      }
      if (into == nullptr) {
         return cat;
      }
      /* A later file may redefine what an earlier one said. */
      for (auto &e : cat->entries) {
         into->entries[e.first] = e.second;
      }
      delete cat;
      return into;
   } catch (const std::bad_alloc &) {
      return nullptr;
   }
}

const char *
MsgCatalogLookup(const MsgCatalog *cat, const char *id)
{
   if (cat == nullptr || id == nullptr) {
      return nullptr;
   }
   auto it = cat->entries.find(id);
   return it == cat->entries.end() ? nullptr : it->second.c_str();
}

void
MsgCatalogFree(MsgCatalog *cat)
{
   delete cat;
}

} // extern "C"
