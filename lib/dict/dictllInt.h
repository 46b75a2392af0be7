/*
 * Inside view of the dictionary line grammar for the dictionary loader and writer:
 * the same grammar as dictll.h over string views, without a heap copy per field.
 */
#ifndef DICTLL_INT_H
#define DICTLL_INT_H

#ifdef __cplusplus

#include <string>
#include <string_view>

struct DictLLPair {
   std::string_view name;
   std::string_view value;  // still escaped
   bool escaped;            // value holds at least one "|"
};

/* Splits one line (no line feed) into a pair; false for a raw line. */
bool DictLLSplitLine(std::string_view line, DictLLPair *pair);

/* Appends the unescaped form of an escaped value. */
void DictLLUnescapeAppend(std::string_view escaped, std::string *out);

/* Appends the escaped form of a value. */
void DictLLEscapeAppend(std::string_view value, std::string *out);

/* Appends a whole line as DictLL_WriteLine writes it. */
void DictLLAppendLine(const char *name, std::string_view value, std::string *out);
/* The same for a name (its bytes known), as a pair. */
void DictLLAppendNamedLine(std::string_view name, std::string_view value, std::string *out);

/* Length of the line at the start of buf (up to its line feed, without it). */
size_t DictLLLineLength(const char *buf, size_t size);

#endif

#endif /* DICTLL_INT_H */
