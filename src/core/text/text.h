#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harbright::text {

// Invalid UTF-8 sequences become U+FFFD and NUL bytes are dropped, so the
// result is safe for GTK and JSON.
std::string decodeLenient(std::string_view bytes);
// Appends decodeLenient(bytes) to out and gives the UTF-16 units appended;
// one pass over the bytes, for texts that grow line by line.
std::size_t appendLenient(std::string& out, std::string_view bytes);

// Strict check: well-formed UTF-8.  U+0000 is a character like any other
// here; it is dropped only where text is shown or logged (decodeLenient).
bool isValidUtf8(std::string_view bytes);

// A 64-bit fingerprint of the bytes, fast enough to tell a large input that
// came again unchanged from a new one (not for security).
uint64_t fingerprint(std::string_view bytes);

// Every function below expects UTF-8; other input is decoded leniently first.

// Trims Unicode white space at both ends.
std::string trim(std::string_view value);
std::string trimStart(std::string_view value);
std::string trimEnd(std::string_view value);
bool isBlank(std::string_view value);
std::string toLower(std::string_view value);  // Unicode lower case
std::string toUpper(std::string_view value);  // Unicode upper case

// Profile keys: trimmed and lower-cased.
std::string profileKey(std::string_view name);

// Length in UTF-16 code units.
std::size_t utf16Length(std::string_view value);
// The first / last n UTF-16 units, never splitting a code point (a surrogate
// pair that would be cut is left out).
std::string utf16Prefix(std::string_view value, std::size_t units);
std::string utf16Suffix(std::string_view value, std::size_t units);

// Orders by UTF-16 code units, as the sorted lists and files of this
// program expect (differs from byte order above U+FFFF).
int compareUtf16(std::string_view a, std::string_view b);

// The text ending in a full stop: one is added unless it ends in one (an
// empty text becomes ".").
std::string withFullStop(std::string text);

// The parts with separator between each two of them.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// Every occurrence of from, left to right, replaced by to, byte for byte;
// what is put in is not searched again, and an empty from changes nothing.
std::string replaceAll(std::string_view value, std::string_view from, std::string_view to);

bool contains(std::string_view haystack, std::string_view needle);
// A C0 control character or DEL.
bool hasControlCharacter(std::string_view value);
bool startsWith(std::string_view value, std::string_view prefix);
bool endsWith(std::string_view value, std::string_view suffix);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Compares the lower-cased texts by UTF-16 code units.
int compareIgnoreCase(std::string_view a, std::string_view b);

}  // namespace harbright::text
