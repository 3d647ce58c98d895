#include "core/text/text.h"

#include <glib.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace harbright::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One step of UTF-8 decoding: the code point (or nullopt for an ill-formed
// sequence) and how many bytes it took.  An ill-formed sequence is its
// maximal subpart, so one bad lead byte never swallows the text after it.
struct Step {
  std::optional<char32_t> codePoint;
  std::size_t length;
};

Step decodeAt(std::string_view bytes, std::size_t i) {
  const auto c = static_cast<unsigned char>(bytes[i]);
  if (c < 0x80) return {c, 1};
  int need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t value = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {std::nullopt, 1};
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= bytes.size()) return {std::nullopt, j - i};
    const auto d = static_cast<unsigned char>(bytes[j]);
    const unsigned char low = k == 0 ? lo : 0x80;
    const unsigned char high = k == 0 ? hi : 0xBF;
    if (d < low || d > high) return {std::nullopt, j - i};
    value = (value << 6) | (d & 0x3F);
  }
  return {value, j - i};
}

// Plain ASCII is checked eight bytes at a time: the word at i (i + 8 at
// most the size) has no high bit set.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
uint64_t wordAt(std::string_view bytes, std::size_t i) {
  uint64_t word;
  __builtin_memcpy(&word, bytes.data() + i, 8);
  return word;
}

// Well-formed UTF-8; NUL counts as a character here.
bool isWellFormed(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (i + 8 <= bytes.size() && (wordAt(bytes, i) & kHighBits) == 0) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Step step = decodeAt(bytes, i);
    if (!step.codePoint) return false;
    i += step.length;
  }
  return true;
}

// The text itself when well-formed, else its lenient decoding kept in store.
std::string_view wellFormed(std::string_view value, std::string& store) {
  if (isWellFormed(value)) return value;
  store = decodeLenient(value);
  return store;
}

// Unicode White_Space plus the byte-order mark; GLib's test alone misses
// U+000B and U+0085.
bool isSpace(char32_t c) { return c == 0x0B || c == 0x85 || c == 0xFEFF || g_unichar_isspace(c); }

// Start of the code point that ends at `end` (exclusive) in well-formed text.
std::size_t previousStart(std::string_view v, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::size_t firstNonSpace(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size()) {
    Step step = decodeAt(v, i);
    if (!isSpace(*step.codePoint)) break;
    i += step.length;
  }
  return i;
}

std::size_t endOfNonSpace(std::string_view v, std::size_t from) {
  std::size_t end = v.size();
  while (end > from) {
    std::size_t start = previousStart(v, end);
    if (!isSpace(*decodeAt(v, start).codePoint)) break;
    end = start;
  }
  return end;
}

std::size_t unitsOf(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// In well-formed UTF-8 each byte that is not a continuation byte starts a
// code point, and the four-byte ones take two UTF-16 units: lengths and cuts
// count bytes without decoding.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
std::size_t unitsOfLead(unsigned char c) { return c >= 0xF0 ? 2 : 1; }

using CaseMapper = gchar* (*)(const gchar*, gssize);

// GLib's case mappers stop at NUL, so map the pieces between NULs.
std::string mapCase(std::string_view value, CaseMapper mapper) {
  std::string store;
  std::string_view v = wellFormed(value, store);
  std::string out;
  out.reserve(v.size());
  std::size_t i = 0;
  while (true) {
    std::size_t nul = v.find('\0', i);
    std::string_view piece = v.substr(i, nul == std::string_view::npos ? std::string_view::npos : nul - i);
    if (!piece.empty()) {
      gchar* mapped = mapper(piece.data(), static_cast<gssize>(piece.size()));
      out += mapped;
      g_free(mapped);
    }
    if (nul == std::string_view::npos) break;
    out.push_back('\0');
    i = nul + 1;
  }
  return out;
}

// The UTF-16 unit at position `index` (0 or 1) of a code point.
char16_t unitOf(char32_t c, int index) {
  if (c < 0x10000) return static_cast<char16_t>(c);
  const char32_t v = c - 0x10000;
  return static_cast<char16_t>(index == 0 ? 0xD800 + (v >> 10) : 0xDC00 + (v & 0x3FF));
}

}  // namespace

bool isValidUtf8(std::string_view bytes) { return isWellFormed(bytes); }

uint64_t fingerprint(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

std::string decodeLenient(std::string_view bytes) {
  if (isWellFormed(bytes) && bytes.find('\0') == std::string_view::npos) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Step step = decodeAt(bytes, i);
    if (!step.codePoint) {
      out += kReplacement;
    } else if (*step.codePoint != 0) {
      out.append(bytes.substr(i, step.length));
    }
    i += step.length;
  }
  return out;
}

std::size_t appendLenient(std::string& out, std::string_view bytes) {
  // Plain ASCII without NUL is copied in one piece.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  std::size_t i = 0;
  while (i + 8 <= bytes.size()) {
    const uint64_t word = wordAt(bytes, i);
    if ((word & kHighBits) != 0 || ((word - kOnes) & ~word & kHighBits) != 0) break;
    i += 8;
  }
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0 || c >= 0x80) break;
    ++i;
  }
  out.append(bytes.substr(0, i));
  std::size_t units = i;
  while (i < bytes.size()) {
    Step step = decodeAt(bytes, i);
    if (!step.codePoint) {
      out += kReplacement;
      units += 1;
    } else if (*step.codePoint != 0) {
      out.append(bytes.substr(i, step.length));
      units += unitsOf(*step.codePoint);
    }
    i += step.length;
  }
  return units;
}

std::string trim(std::string_view value) {
  std::string store;
  std::string_view v = wellFormed(value, store);
  std::size_t start = firstNonSpace(v);
  std::size_t end = endOfNonSpace(v, start);
  return std::string(v.substr(start, end - start));
}

std::string trimStart(std::string_view value) {
  std::string store;
  std::string_view v = wellFormed(value, store);
  return std::string(v.substr(firstNonSpace(v)));
}

std::string trimEnd(std::string_view value) {
  std::string store;
  std::string_view v = wellFormed(value, store);
  return std::string(v.substr(0, endOfNonSpace(v, 0)));
}

bool isBlank(std::string_view value) {
  std::string store;
  std::string_view v = wellFormed(value, store);
  return firstNonSpace(v) == v.size();
}

std::string toLower(std::string_view value) {
  // Keys (paths, profile names) are lower-cased several times a monitor
  // pass, nearly always plain ASCII: GLib's mapper looks up the locale and
  // walks its Unicode tables for each.  An ASCII "I" still goes to GLib: a
  // Turkic locale maps it to a dotless i.
  const bool plainAscii = std::all_of(value.begin(), value.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 'I'; });
  if (!plainAscii) return mapCase(value, g_utf8_strdown);
  std::string out(value);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

std::string toUpper(std::string_view value) { return mapCase(value, g_utf8_strup); }

std::string profileKey(std::string_view name) { return toLower(trim(name)); }

std::size_t utf16Length(std::string_view value) {
  std::string store;
  std::string_view v = wellFormed(value, store);
  std::size_t units = 0;
  for (char byte : v) {
    auto c = static_cast<unsigned char>(byte);
    if (!isContinuation(c)) units += unitsOfLead(c);
  }
  return units;
}

std::string utf16Prefix(std::string_view value, std::size_t units) {
  std::string store;
  std::string_view v = wellFormed(value, store);
  std::size_t taken = 0;
  std::size_t i = 0;
  while (i < v.size()) {
    auto c = static_cast<unsigned char>(v[i]);
    std::size_t next = taken + unitsOfLead(c);
    if (next > units) break;
    taken = next;
    ++i;
    while (i < v.size() && isContinuation(static_cast<unsigned char>(v[i]))) ++i;
  }
  return std::string(v.substr(0, i));
}

std::string utf16Suffix(std::string_view value, std::size_t units) {
  std::string store;
  std::string_view v = wellFormed(value, store);
  std::size_t taken = 0;
  std::size_t start = v.size();
  for (std::size_t i = v.size(); i > 0;) {
    auto c = static_cast<unsigned char>(v[--i]);
    if (isContinuation(c)) continue;
    std::size_t next = taken + unitsOfLead(c);
    if (next > units) break;
    taken = next;
    start = i;
  }
  return std::string(v.substr(start));
}

int compareUtf16(std::string_view a, std::string_view b) {
  std::string storeA;
  std::string storeB;
  std::string_view x = wellFormed(a, storeA);
  std::string_view y = wellFormed(b, storeB);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < x.size() && j < y.size()) {
    Step s = decodeAt(x, i);
    Step t = decodeAt(y, j);
    if (*s.codePoint != *t.codePoint) {
      for (int k = 0; k < 2; ++k) {
        char16_t u = unitOf(*s.codePoint, k);
        char16_t w = unitOf(*t.codePoint, k);
        if (u != w) return u < w ? -1 : 1;
      }
    }
    i += s.length;
    j += t.length;
  }
  if (i < x.size()) return 1;
  if (j < y.size()) return -1;
  return 0;
}

std::string withFullStop(std::string text) {
  if (text.empty() || text.back() != '.') text += ".";
  return text;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view value, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(value);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit = value.find(from); hit != std::string_view::npos; hit = value.find(from, pos)) {
    out.append(value, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(value, pos, std::string_view::npos);
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

bool hasControlCharacter(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool startsWith(std::string_view value, std::string_view prefix) { return value.starts_with(prefix); }

bool endsWith(std::string_view value, std::string_view suffix) { return value.ends_with(suffix); }

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

int compareIgnoreCase(std::string_view a, std::string_view b) { return compareUtf16(toLower(a), toLower(b)); }

}  // namespace harbright::text
