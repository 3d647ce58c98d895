#pragma once

#include <optional>
#include <string_view>

namespace harbright {

enum class ThemePreference { system, light, dark };

struct ThemePreferenceLabel {
  // The stored name of a preference.
  static std::string_view name(ThemePreference preference);
  // Exact, case-sensitive name; none or anything else gives system.
  static ThemePreference fromStorage(std::optional<std::string_view> name);
};

enum class AppLanguage { english, thai, chinese };

struct AppLanguageInfo {
  static std::string_view code(AppLanguage language);  // "en", "th", "zh"
  // Ignores case; "zh-cn" and "zh-hans" are Chinese; anything else English.
  static AppLanguage fromCode(std::optional<std::string_view> code);
};

}  // namespace harbright
