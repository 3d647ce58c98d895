#pragma once

// The texts the window shows in the interface language.  Three tables
// (English, Thai, Chinese) live as JSON files in app/l10n/, compiled into the
// library as a resource and loaded once on first use.
//
// Views read the installed instance with l10n() (English when none is
// installed) and look texts up with t():
//
//   l10n().t("availableCount", {{"count", credentialCount}});
//
// The root view installs the instance for its language with
// AppLocalizations::install(); views that keep texts subscribe to
// AppLocalizations::languageChanges() and set their texts again.

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/event_stream.h"
#include "models/preferences.h"

namespace harbright {

// A placeholder's value: null (the placeholder becomes empty text), a text,
// or an integer (written in plain decimal).
class LocalizationValue {
 public:
  LocalizationValue(std::nullptr_t) {}
  LocalizationValue(std::string text) : _text(std::move(text)) {}
  LocalizationValue(std::string_view text) : _text(std::string(text)) {}
  LocalizationValue(const char* text) {
    if (text) _text = text;
  }
  // Other text types that convert to std::string (Glib::ustring).
  template <typename Text>
  requires(std::convertible_to<Text, std::string> && !std::convertible_to<Text, std::string_view> &&
           !std::same_as<std::remove_cvref_t<Text>, std::optional<std::string>>) LocalizationValue(Text&& text)
      : _text(static_cast<std::string>(std::forward<Text>(text))) {}
  // An empty optional is null.
  template <typename Optional>
  requires std::same_as<std::remove_cvref_t<Optional>, std::optional<std::string>> LocalizationValue(Optional&& text)
      : _text(std::forward<Optional>(text)) {}
  LocalizationValue(std::nullopt_t) {}
  template <std::integral Integer>
  requires(!std::same_as<Integer, bool> && !std::same_as<Integer, char>) LocalizationValue(Integer number)
      : _text(std::to_string(number)) {}
  LocalizationValue(bool) = delete;

  bool isNull() const { return !_text.has_value(); }
  // The text that replaces the placeholder.
  std::string_view text() const { return _text ? std::string_view(*_text) : std::string_view(); }

 private:
  std::optional<std::string> _text;
};

// Placeholder values by name, applied in this order.
using LocalizationValues = std::vector<std::pair<std::string, LocalizationValue>>;

class AppLocalizations {
 public:
  // "en", "th", "zh", in this order.
  static const std::vector<std::string>& supportedLocales();

  // Only the language code of the locale counts ("th_TH.UTF-8", "zh-Hant-TW"
  // and "zh" serve the same table); a code other than "th" or "zh" is English.
  explicit AppLocalizations(std::string locale = "en");

  const std::string& locale() const { return _locale; }
  // The table this instance reads.
  AppLanguage language() const { return _language; }

  // The key's text in this language, else in English, else the key itself,
  // with each "{name}" of values replaced everywhere, in the order given; a
  // value's inserted text is open to the replacements after it.
  std::string t(std::string_view key, const LocalizationValues& values = {}) const;

  // The installed instance, or English when none is installed.
  static AppLocalizations of();
  // Installs the instance views read (std::nullopt removes it).  When that
  // changes the table views read, languageChanges() delivers the new
  // instance in a later loop turn.
  static void install(std::optional<AppLocalizations> localizations);
  static EventStream<AppLocalizations>& languageChanges();

  // Makes the instances for the locales the root view asks for.
  class Delegate {
   public:
    static const Delegate& instance();
    // True when the locale's language code is one of supportedLocales().
    bool isSupported(std::string_view locale) const;
    AppLocalizations load(std::string_view locale) const;
    // The tables never change, so a new delegate never reloads.
    bool shouldReload(const Delegate& previous) const;
  };

 private:
  std::string _locale;
  AppLanguage _language;
};

// The installed localizations (AppLocalizations::of()).
AppLocalizations l10n();

// The language code of a locale name: the part before "-", "_", "." or "@",
// in lower case ("zh_CN.UTF-8" gives "zh").
std::string localeLanguageCode(std::string_view locale);

}  // namespace harbright
