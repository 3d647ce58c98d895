/*
 * Maps the theme and language enums to short stored strings and back, with system and English as
 * the fallbacks for input that matches nothing.
 */
#include "models/preferences.h"

#include <string>

#include "core/text/text.h"

namespace harbright {

std::string_view ThemePreferenceLabel::name(ThemePreference preference) {
  switch (preference) {
    case ThemePreference::system:
      return "system";
    case ThemePreference::light:
      return "light";
    case ThemePreference::dark:
      return "dark";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "system";
}

ThemePreference ThemePreferenceLabel::fromStorage(std::optional<std::string_view> name) {
  // An empty optional compares unequal to a string, so it needs no check of its own here.
  if (name == "light") return ThemePreference::light;
  if (name == "dark") return ThemePreference::dark;
  return ThemePreference::system;
}

std::string_view AppLanguageInfo::code(AppLanguage language) {
  switch (language) {
    case AppLanguage::english:
      return "en";
    case AppLanguage::thai:
      return "th";
    case AppLanguage::chinese:
      return "zh";
  }
  return "en";
}

AppLanguage AppLanguageInfo::fromCode(std::optional<std::string_view> code) {
  if (!code) return AppLanguage::english;
  std::string lower = text::toLower(*code);
  if (lower == "th") return AppLanguage::thai;
  // Several codes read as Chinese but code() gives only "zh", so "zh-CN" is saved back as "zh".
  if (lower == "zh" || lower == "zh-cn" || lower == "zh-hans") return AppLanguage::chinese;
  return AppLanguage::english;
}

}  // namespace harbright
