// The user's language from LC_ALL, LC_MESSAGES and LANG, in that order.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "userLocale.h"

namespace {

// Drives Locale_GetUserLanguage through a table of environments, setting or unsetting the three
// variables for each row and comparing the result. A rejected value ends the search: with
// LC_MESSAGES at POSIX the row expects no language although LANG says de_DE.
TEST(UserLocale, LanguageOfTheFirstSetVariable)
{
   struct Case {
      const char *all, *messages, *lang;
      const char *language;   // nullptr: none
   } cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", "de"},
      {nullptr, "fr_CA", "de_DE.UTF-8", "fr"},
      {"ja_JP.eucJP", "fr_CA", "de_DE", "ja"},
      {"", "", "es@euro", "es"},
      {nullptr, nullptr, "en", "en"},
      {nullptr, nullptr, "C.UTF-8", nullptr},
      {nullptr, "POSIX", "de_DE", nullptr},
      {nullptr, nullptr, "../../x", nullptr},
      {nullptr, nullptr, "_DE", nullptr},
      {nullptr, nullptr, nullptr, nullptr},
   };
   for (auto &c : cases) {
      // Unset and empty are separate inputs, so a null entry removes the variable and also clears
      // what an earlier row left behind.
      for (auto [name, value] : {std::pair{"LC_ALL", c.all}, {"LC_MESSAGES", c.messages},
                                 {"LANG", c.lang}}) {
         if (value != nullptr) {
            setenv(name, value, 1);
         } else {
            unsetenv(name);
         }
      }
      char *lang = Locale_GetUserLanguage();
      std::string label = std::string(c.lang != nullptr ? c.lang : "<unset>");
      if (c.language == nullptr) {
         EXPECT_EQ(nullptr, lang) << label;
      } else {
         ASSERT_NE(nullptr, lang) << label;
         EXPECT_STREQ(c.language, lang) << label;
      }
      // The string belongs to the caller, and free accepts the null of the rows without a
      // language.
      free(lang);
   }
}

} // namespace
