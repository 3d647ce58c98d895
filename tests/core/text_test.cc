/*
 * Pins down the text, time and JSON helpers, mostly through tables of inputs and expected results.
 * Ill-formed UTF-8 is the common thread: lenient decoding replaces it with U+FFFD, and UTF-16
 * counting and JSON output follow the same replacement, while the strict check refuses it. The
 * time tests set the process time zone before parsing or formatting, since local results depend on
 * it. JSON parsing turns its failures into AppError, and accept() has to agree with parse() on
 * every table row.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/text/json.h"
#include "core/text/local_time.h"
#include "core/text/text.h"
#include "support/time_zone.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

// U+FFFD encoded as UTF-8, the mark that stands in for undecodable bytes.
const std::string kFffd = "\xEF\xBF\xBD";
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16

TEST(TextTest, DecodeLenientReplacesEachMaximalBadSubpartAndDropsNul) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A cut but so far legal sequence counts as one bad part, so E2 82 gives one mark. In ED A0 80
  // the A0 may not follow ED, so the lead byte fails alone and the other two are stray
  // continuation bytes: three marks. C0 can never start a character, which gives two marks for C0
  // AF. In the last row the NUL ends the cut sequence and is then dropped itself.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9 " + kGrin, "caf\xC3\xA9 " + kGrin},
      {std::string("a\0b", 3), "ab"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\xE2\x82", kFffd},  // truncated three-byte sequence: one mark
      {"\xE2\x82"
       "A",
       kFffd + "A"},                                        // the byte after a cut sequence survives
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // encoded surrogate
      {"\xC0\xAF", kFffd + kFffd},                          // overlong
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {std::string("\xF0\x9F\x98", 3) + std::string("\0", 1) + "x", kFffd + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::decodeLenient(c.input), c.expected) << c.input;
  // The appending form gives the same text, whatever precedes it, and its
  // UTF-16 length; long ASCII runs take the word-at-a-time path.
  std::vector<std::string> inputs;
  for (const auto& c : cases) inputs.push_back(c.input);
  // 37 is not a multiple of eight, so the NUL falls inside a 64-bit word and not at its edge. In
  // the next input the two-byte character begins right after 16 bytes, on such an edge.
  inputs.push_back(std::string(37, 'x') + std::string("\0", 1) + std::string(20, 'y'));
  inputs.push_back(std::string(16, 'x') + "\xC3\xA9" + std::string(9, 'z') + kGrin);
  for (const auto& input : inputs) {
    std::string out = "prefix ";
    // The returned count covers only what was appended; the seven units of "prefix " are not part
    // of it.
    std::size_t units = text::appendLenient(out, input);
    EXPECT_EQ(out, "prefix " + text::decodeLenient(input)) << input;
    EXPECT_EQ(units, text::utf16Length(text::decodeLenient(input))) << input;
  }
}

TEST(TextTest, StrictUtf8CheckAcceptsNulAndRefusesIllFormedBytes) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {std::string("a\0b", 3), true},
      {std::string(1, '\0'), true},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true},
      {"\xFF", false},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
  };
  // PrintToString escapes the bytes, so a failure message stays readable for ill-formed input.
  for (const auto& c : cases) EXPECT_EQ(text::isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(LocalTimeTest, EpochValuesOutsideTheTimePointRangeAreUnavailable) {
  using namespace std::chrono;
  // Seconds are rounded to the nearest millisecond: .2506 becomes 251 ms, where cutting off would
  // give 250.
  EXPECT_EQ(text::wallTimeFromUnixSeconds(1714564800.2506), system_clock::time_point(milliseconds(1714564800251)));
  EXPECT_EQ(text::wallTimeFromUnixSeconds(-1.5), system_clock::time_point(milliseconds(-1500)));
  // A system_clock that counts nanoseconds in 64 bits ends near 9.22e18. 9.2e9 seconds is 9.2e18
  // and fits; 9.3e9 does not. Infinity and NaN must be caught before conversion, because turning
  // them into an integer is undefined behaviour.
  EXPECT_TRUE(text::wallTimeFromUnixSeconds(9.2e9));
  for (double far : {9.3e9, -9.3e9, 5e12, 1e308, HUGE_VAL, -HUGE_VAL, std::nan("")}) {
    EXPECT_FALSE(text::wallTimeFromUnixSeconds(far)) << far;
  }
  EXPECT_EQ(text::wallTimeFromUnixMicros(1), system_clock::time_point(microseconds(1)));
  EXPECT_TRUE(text::wallTimeFromUnixMicros(9'200'000'000'000'000));
  // 9999-12-31, which ISO 8601 parsers accept.
  EXPECT_FALSE(text::wallTimeFromUnixMicros(253'402'300'799'000'000));
  // Scaling this value from microseconds to nanoseconds would overflow, so the range has to be
  // checked before multiplying.
  EXPECT_FALSE(text::wallTimeFromUnixMicros(std::numeric_limits<int64_t>::min()));
}

TEST(LocalTimeTest, IsoTimesWithoutAZoneTakeTheDefaultOne) {
  using namespace std::chrono;
  test::ScopedTimeZone zone("Asia/Bangkok");                           // UTC+7, no daylight saving
  const auto noonUtc = system_clock::time_point(seconds(1740830400));  // 2025-03-01T12:00:00Z
  struct Case {
    std::string text;
    text::IsoDefaultZone zone;
    std::optional<system_clock::time_point> expected;
  };
  // A zone written in the text beats the default: 14:00 at +02:00 is noon UTC. Without one, 19:00
  // read as Bangkok time is 19 - 7 = 12 UTC. A date alone is refused. The last row is 20 valid
  // characters, a NUL and "junk"; a parser that stopped at the NUL would wrongly accept it.
  const std::vector<Case> cases = {
      {"2025-03-01T12:00:00.000Z", text::IsoDefaultZone::local, noonUtc},
      {"2025-03-01T12:00:00Z", text::IsoDefaultZone::utc, noonUtc},
      {"2025-03-01T14:00:00+02:00", text::IsoDefaultZone::utc, noonUtc},
      {"2025-03-01T12:00:00", text::IsoDefaultZone::utc, noonUtc},
      {"2025-03-01T19:00:00", text::IsoDefaultZone::local, noonUtc},
      {"2025-03-01T12:00:00.000123Z", text::IsoDefaultZone::utc, noonUtc + microseconds(123)},
      {"2025-03-01", text::IsoDefaultZone::utc, std::nullopt},
      {"yesterday", text::IsoDefaultZone::utc, std::nullopt},
      {"", text::IsoDefaultZone::utc, std::nullopt},
      {std::string("2025-03-01T12:00:00Z\0junk", 25), text::IsoDefaultZone::utc, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::parseIsoTime(c.text, c.zone), c.expected) << c.text;
}

TEST(LocalTimeTest, UtcIsoTimesCarryMillisecondsAndMicrosecondsOnlyWhenSet) {
  using namespace std::chrono;
  test::ScopedTimeZone zone("America/New_York");                  // the local zone must not matter
  const auto at = system_clock::time_point(seconds(1740820500));  // 2025-03-01T09:15:00Z
  // Three fraction digits are written even when they are zero. Six appear only if something below
  // a millisecond is set, as with 7 microseconds two lines down.
  EXPECT_EQ(text::formatUtcIso(at), "2025-03-01T09:15:00.000Z");
  EXPECT_EQ(text::formatUtcIso(at + milliseconds(7)), "2025-03-01T09:15:00.007Z");
  EXPECT_EQ(text::formatUtcIso(at + microseconds(7)), "2025-03-01T09:15:00.000007Z");
  // Times before the epoch need division that rounds down: second -1 belongs to the last second of
  // the previous day, not to day zero.
  EXPECT_EQ(text::formatUtcIso(system_clock::time_point(seconds(-1))), "1969-12-31T23:59:59.000Z");
  // New York is five hours behind UTC on this date, so 09:15 becomes 04:15. The local form carries
  // no zone mark and needs IsoDefaultZone::local to be read back.
  EXPECT_EQ(text::formatLocalIso(at), "2025-03-01T04:15:00.000");
  for (auto t : {at, at + microseconds(123456), at - hours(24 * 400)}) {
    // Formatting and parsing must return the exact time point, microseconds included. The local
    // default has no effect because the text ends in Z.
    EXPECT_EQ(text::parseIsoTime(text::formatUtcIso(t), text::IsoDefaultZone::local), t);
  }
}

TEST(TextTest, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string input;
    std::string both;
    std::string start;
    std::string end;
  };
  // White space is matched by character, not by byte: the no-break space C2 A0 has to go as a
  // pair. Each one-sided form leaves the other end untouched, so trimEnd keeps a leading
  // byte-order mark.
  const std::vector<Case> cases = {
      {" \t a b \n", "a b", "a b \n", " \t a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x", "x\xC2\xA0", "\xE3\x80\x80x"},  // ideographic space, no-break space
      {"\vx\xC2\x85", "x", "x\xC2\x85", "\vx"},                      // vertical tab, next line
      {"\xEF\xBB\xBFx", "x", "x", "\xEF\xBB\xBFx"},                  // byte-order mark
      {"   ", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.input), c.both) << c.input;
    EXPECT_EQ(text::trimStart(c.input), c.start) << c.input;
    EXPECT_EQ(text::trimEnd(c.input), c.end) << c.input;
  }
  EXPECT_TRUE(text::isBlank("\xE2\x80\x83 "));
  EXPECT_TRUE(text::isBlank(""));
  EXPECT_FALSE(text::isBlank(" x"));
}

TEST(TextTest, CaseMappingIsUnicodeAndSurvivesNul) {
  // The literals are split so that "B" and "b" are not taken as further hex digits.
  EXPECT_EQ(text::toLower("\xC3\x84"
                          "BC"),
            "\xC3\xA4"
            "bc");
  EXPECT_EQ(text::toLower(std::string("A\0B", 3)), std::string("a\0b", 3));
  // Every ASCII character maps as GLib maps it in this locale, "I" (which
  // GLib maps by locale) on its way through GLib.
  std::string ascii;
  // Starts at 1 because GLib is given length -1 below and would stop at a NUL.
  for (int c = 1; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  ascii.erase(ascii.find('I'), 1);
  gchar* glibLower = g_utf8_strdown(ascii.c_str(), -1);
  EXPECT_EQ(text::toLower(ascii), glibLower);
  g_free(glibLower);
  EXPECT_EQ(text::toLower("/Home/Ivan/Bundle-0"), "/home/ivan/bundle-0");
  EXPECT_EQ(text::toUpper("warn\xC4\xB1ng:"), "WARNING:");  // dotless i upper-cases to I
  // The key is trimmed and lower-cased, so names that differ only in outer spaces or case share
  // one key.
  EXPECT_EQ(text::profileKey("  Serena-Local \t"), "serena-local");
  EXPECT_TRUE(
      text::equalsIgnoreCase("\xC3\x84"
                             "B",
                             "\xC3\xA4"
                             "b"));
  // Only the sign of the result is meaningful. By bytes "B" would sort before "a"; ignoring case
  // it comes after.
  EXPECT_GT(text::compareIgnoreCase("B", "a"), 0);
  EXPECT_EQ(text::compareIgnoreCase("Alpha", "aLPHA"), 0);
}

TEST(TextTest, Utf16CountsAndCutsNeverSplitAPair) {
  const std::string value = "a" + kGrin + "b";  // units: a, high, low, b
  EXPECT_EQ(text::utf16Length(value), 4u);
  EXPECT_EQ(text::utf16Length("\xC3\xA9"), 1u);
  EXPECT_EQ(text::utf16Length("\xFF"), 1u);  // decoded as one U+FFFD

  struct Case {
    std::size_t units;
    std::string prefix;
    std::string suffix;
  };
  // A count that falls inside a pair is rounded down, so the result may be one unit shorter than
  // asked. With 3 units the prefix takes a and the pair, the suffix the pair and b. Counts past
  // the end return everything.
  const std::vector<Case> cases = {
      {0, "", ""},
      {1, "a", "b"},
      {2, "a", "b"},  // the pair would be cut in half: left out
      {3, "a" + kGrin, kGrin + "b"},
      {4, value, value},
      {99, value, value},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf16Prefix(value, c.units), c.prefix) << c.units;
    EXPECT_EQ(text::utf16Suffix(value, c.units), c.suffix) << c.units;
  }
}

// U+1F600 starts with the unit D83D, and FF61 is greater than that. Comparing UTF-8 bytes would
// give the opposite order, EF against F0.
TEST(TextTest, CompareUsesUtf16UnitOrder) {
  // U+FF61 is above the high surrogate of U+1F600 in UTF-16, below it by code point.
  EXPECT_GT(text::compareUtf16("\xEF\xBD\xA1", kGrin), 0);
  EXPECT_LT(text::compareUtf16("a", "ab"), 0);
  EXPECT_GT(text::compareUtf16("b", "ab"), 0);
  EXPECT_EQ(text::compareUtf16(kGrin, kGrin), 0);
}

TEST(TextTest, ReplaceAllGoesLeftToRightWithoutSearchingWhatItPutIn) {
  struct Case {
    std::string value, from, to, expected;
  };
  // In the escape row the value is a, two backslashes, a quote, b. The first backslash is followed
  // by another one and stays; the second and the quote match and become a quote, giving a,
  // backslash, quote, b.
  for (const Case& c : std::vector<Case>{
           {"{name} and {name}", "{name}", "Ann", "Ann and Ann"},
           {"aaa", "aa", "b", "ba"},              // no overlapping matches
           {"ab", "a", "aa", "aab"},              // the inserted text is not searched again
           {"a\\\\\"b", "\\\"", "\"", "a\\\"b"},  // escapes, one pass
           {"secret", "", "x", "secret"},         // an empty pattern changes nothing
           {"", "a", "b", ""},
       }) {
    EXPECT_EQ(text::replaceAll(c.value, c.from, c.to), c.expected) << c.value;
  }
}

TEST(JsonTest, DumpReplacesBadUtf8AndKeepsNonAscii) {
  Json value = Json::object();
  value["b"] = "caf\xC3\xA9";
  value["a"] = "x\xFFy";
  value["c"] = "line\n\x01";
  // Keys come out in the order they were inserted, b before a, so this type must not sort them.
  // The accented letter stays as raw UTF-8, while control characters are escaped.
  EXPECT_EQ(json::dump(value), "{\"b\":\"caf\xC3\xA9\",\"a\":\"x" + kFffd + "y\",\"c\":\"line\\n\\u0001\"}");
}

TEST(JsonTest, ParseRefusesNestingBeyondTheLimitAndNumbersOutOfRange) {
  // Wraps a single 1 in depth levels: depth 2 with brackets gives [[1]].
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // The limit itself is still accepted and one level more is refused, for arrays and objects
  // alike.
  const int limit = json::kMaxDepth;
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {nested(limit, "[", "]"), true},
      {nested(limit, "{\"k\":", "}"), true},
      {nested(limit + 1, "[", "]"), false},
      {nested(limit + 1, "{\"k\":", "}"), false},
      {nested(100000, "[", "]"), false},
      // Brackets inside strings, escaped quotes included, are not nesting.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
      {"1e999", false},
      {"[-1e999]", false},
      {"{x", false},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because one input holds 100000 opening brackets.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(json::accept(c.text), c.valid);
    if (c.valid) {
      EXPECT_NO_THROW(json::parse(c.text));
      continue;
    }
    try {
      json::parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const AppError& e) {
      // Callers see the application's own wording; the JSON library's "[json.exception" tag must
      // not leak into it.
      EXPECT_TRUE(std::string(e.what()).starts_with("Invalid JSON: ")) << e.what();
      EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      // Reached when an exception other than AppError gets out of parse(), which would slip past
      // callers that catch only AppError.
      ADD_FAILURE() << "escaped as " << e.what();
    }
  }
}

TEST(JsonTest, IntegersAreOnlyThoseWrittenWithoutFractionOrExponent) {
  EXPECT_EQ(json::asInteger(json::parse("7")), 7);
  EXPECT_EQ(json::asInteger(json::parse("-3")), -3);
  // The spelling decides, not the value: 2.0 and 1e3 are whole numbers but not integers here.
  // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, and gives nullopt instead of
  // wrapping to -1. A quoted 7 is not converted.
  EXPECT_EQ(json::asInteger(json::parse("2.0")), std::nullopt);
  EXPECT_EQ(json::asInteger(json::parse("1e3")), std::nullopt);
  EXPECT_EQ(json::asInteger(json::parse("18446744073709551615")), std::nullopt);
  EXPECT_EQ(json::asInteger(json::parse("\"7\"")), std::nullopt);
  EXPECT_THROW(json::parse("{x"), AppError);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
