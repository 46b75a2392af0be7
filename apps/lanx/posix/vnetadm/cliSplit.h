/*
 * The postinstall argument splitter of vnetadm, alone so that the fuzzer drives the
 * same code: "component,old-version,new-version", the new version not empty. On a
 * refusal asSplit holds the text as far as it was split.
 */
#ifndef VNETADM_CLI_SPLIT_H
#define VNETADM_CLI_SPLIT_H

#include <string>
#include <string_view>

inline bool
CLISplitPostinstall(const char *arg, std::string *component, std::string *oldVersion,
                    std::string *newVersion, std::string *asSplit)
{
   std::string_view s(arg);
   size_t c1 = s.find(',');
   if (c1 == std::string_view::npos) {
      *asSplit = std::string(s);
      return false;
   }
   *component = std::string(s.substr(0, c1));
   std::string_view rest = s.substr(c1 + 1);
   size_t c2 = rest.find(',');
   if (c2 == std::string_view::npos) {
      *asSplit = std::string(rest);
      return false;
   }
   *oldVersion = std::string(rest.substr(0, c2));
   std::string_view nv = rest.substr(c2 + 1);
   if (nv.empty()) {
      *asSplit = std::string(nv);
      return false;
   }
   *newVersion = std::string(nv);
   return true;
}

#endif
