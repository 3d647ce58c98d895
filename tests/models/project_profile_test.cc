/*
 * Pins down how a ProjectProfile is read from JSON, written back and copied with changes. A table
 * with one row per field drives the reading rules through a helper that parses an object and looks
 * at what is written again, while separate tests cover the values that reading and writing treat
 * differently. A fully filled sample profile serves the round-trip and copy tests, which compare
 * whole profiles so that a change to an unrelated field also shows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/json.h"
#include "models/project_profile.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

ProjectProfile sample() {
  // The automatic flags are false and the delay is 5, against defaults of true, true and 2, so
  // losing one of them in a round trip changes the result.
  return ProjectProfile(ProjectProfile::Fields{
      .id = "id-1",
      .name = "Alpha",
      .projectPath = "/src/alpha",
      .launchSerenaSeparately = true,
      .serenaExecutable = "/bin/serena",
      .serenaArguments = "start-mcp-server",
      .serenaMcpUrl = "http://127.0.0.1:9000/mcp",
      .tunnelExecutable = "/bin/tunnel-client",
      .tunnelProfile = "alpha",
      .tunnelArguments = "run --profile {profile}",
      .workingDirectory = "/src/alpha",
      .autoStart = false,
      .autoRestart = false,
      .startupDelaySeconds = 5,
      .aiPlatform = "OpenAI",
      .aiClient = "ChatGPT",
      .runtimeCredentialId = "cred",
  });
}

// One row per field: its keys, a stored value, and the value read when the
// field is missing.
struct FieldCase {
  const char* key;
  const char* fallback;
  // Differs from whenMissing in each row; otherwise a reader that ignored the key would still
  // pass.
  Json stored;
  // Often a near miss, such as the text "true" or the number 0 for a flag, so a lenient conversion
  // is caught.
  Json wrongType;
  Json whenMissing;
};

const std::vector<FieldCase>& fieldCases() {
  static const std::vector<FieldCase> cases = {
      {"Id", "id", "x", 1, ""},
      {"Name", "name", "x", 5, "New Project"},
      {"ProjectPath", "projectPath", "x", true, ""},
      {"LaunchSerenaSeparately", "launchSerenaSeparately", true, "true", false},
      {"SerenaExecutable", "serenaExecutable", "x", 1, "serena"},
      {"SerenaArguments", "serenaArguments", "x", 1, ""},
      {"SerenaMcpUrl", "serenaMcpUrl", "x", 1, ""},
      {"TunnelExecutable", "tunnelExecutable", "x", 1, "tunnel-client"},
      {"TunnelProfile", "tunnelProfile", "x", 1, "serena-local"},
      {"TunnelArguments", "tunnelArguments", "x", 1, "run --profile {profile}"},
      {"WorkingDirectory", "workingDirectory", "x", 1, ""},
      {"AutoStart", "autoStart", false, 0, true},
      {"AutoRestart", "autoRestart", false, 0, true},
      {"StartupDelaySeconds", "startupDelaySeconds", 7, 2.0, 2},
      {"AiPlatform", "aiPlatform", "x", 1, "OpenAI"},
      {"AiClient", "aiClient", "x", 1, "ChatGPT"},
      {"RuntimeCredentialId", "runtimeCredentialId", "x", 1, ""},
  };
  return cases;
}

// The result has passed through the writer too, so rows must hold values that it leaves alone: a
// negative delay or an empty AI label would come back changed.
Json read(const Json& object, const char* key) { return ProjectProfile::fromJson(object).toJson()[key]; }

TEST(ProjectProfileTest, EachFieldReadsItsKeysFallbackAndDefault) {
  for (const auto& c : fieldCases()) {
    SCOPED_TRACE(c.key);
    // A competing value of the right type that differs from the stored one: "y" against "x" for
    // texts, and the default for flags and numbers, such as 2 against 7 for the delay.
    Json other = c.stored.is_string() ? Json("y") : c.whenMissing;
    EXPECT_EQ(read(Json::object(), c.key), c.whenMissing);
    EXPECT_EQ(read(Json{{c.key, c.stored}}, c.key), c.stored);
    EXPECT_EQ(read(Json{{c.fallback, c.stored}}, c.key), c.stored);
    // The capitalised key wins over the lower-camel one.
    EXPECT_EQ(read(Json{{c.fallback, other}, {c.key, c.stored}}, c.key), c.stored);
    // Null under the capitalised key falls back.
    EXPECT_EQ(read(Json{{c.key, nullptr}, {c.fallback, c.stored}}, c.key), c.stored);
    // A wrong type gives the default and does not fall back.
    EXPECT_EQ(read(Json{{c.key, c.wrongType}, {c.fallback, c.stored}}, c.key), c.whenMissing);
    // The lower-camel key gets the same type check: {"name": 5} reads as "New Project".
    EXPECT_EQ(read(Json{{c.fallback, c.wrongType}}, c.key), c.whenMissing);
    // Other spellings are not keys.
    EXPECT_EQ(read(Json{{std::string(c.key) + "s", c.stored}}, c.key), c.whenMissing);
  }
}

TEST(ProjectProfileTest, StartupDelayNeedsAJsonInteger) {
  struct Case {
    const char* text;
    std::int64_t read;
    std::int64_t written;
  };
  // What counts is how the number is spelled, not its value: 1e1 is a floating-point number in
  // JSON, so it gives the default 2 and not 10. A negative delay survives reading, and the writer
  // raises it to 0, so -3 is the row where the two results differ.
  const std::vector<Case> cases = {
      {"7", 7, 7}, {"2.0", 2, 2}, {"9.5", 2, 2}, {"1e1", 2, 2}, {"-3", -3, 0}, {"0", 0, 0},
  };
  for (const auto& c : cases) {
    // Parsed from text so that the parser picks the number type, as it would for a stored
    // document.
    ProjectProfile p = ProjectProfile::fromJson(json::parse(std::string("{\"StartupDelaySeconds\":") + c.text + "}"));
    EXPECT_EQ(p.startupDelaySeconds(), c.read) << c.text;
    EXPECT_EQ(p.toJson()["StartupDelaySeconds"], c.written) << c.text;
  }
}

TEST(ProjectProfileTest, TextsAreKeptExactlyAndEmptyAiLabelsAreWrittenAsDefaults) {
  ProjectProfile p = ProjectProfile::fromJson(Json{{"Name", "  spaced  "}, {"AiPlatform", ""}, {"AiClient", ""}});
  EXPECT_EQ(p.name(), "  spaced  ");
  EXPECT_EQ(p.aiPlatform(), "");  // stored value kept; only the writer substitutes
  EXPECT_EQ(p.toJson()["AiPlatform"], "OpenAI");
  EXPECT_EQ(p.toJson()["AiClient"], "ChatGPT");
  // A single space is not empty, so the writer keeps it; the labels are not trimmed before that
  // test.
  ProjectProfile blank = ProjectProfile::fromJson(Json{{"AiPlatform", " "}, {"AiClient", " "}});
  EXPECT_EQ(blank.toJson()["AiPlatform"], " ");
  EXPECT_EQ(blank.toJson()["AiClient"], " ");
}

TEST(ProjectProfileTest, WritesAllKeysInOrderAndRoundTrips) {
  const std::string expected =
      R"({"Id":"id-1","Name":"Alpha","ProjectPath":"/src/alpha","LaunchSerenaSeparately":true,)"
      R"("SerenaExecutable":"/bin/serena","SerenaArguments":"start-mcp-server",)"
      R"("SerenaMcpUrl":"http://127.0.0.1:9000/mcp","TunnelExecutable":"/bin/tunnel-client",)"
      R"("TunnelProfile":"alpha","TunnelArguments":"run --profile {profile}","WorkingDirectory":"/src/alpha",)"
      R"("AutoStart":false,"AutoRestart":false,"StartupDelaySeconds":5,"AiPlatform":"OpenAI",)"
      R"("AiClient":"ChatGPT","RuntimeCredentialId":"cred"})";
  // Comparing the dumped text, not the parsed values, is what fixes the key order and the compact
  // spacing.
  EXPECT_EQ(json::dump(sample().toJson()), expected);
  EXPECT_EQ(ProjectProfile::fromJson(sample().toJson()), sample());
  // Only camel-case keys read fully too.
  Json camel = Json::object();
  // Held in a named variable because items() refers to the object it is called on; a temporary
  // could be gone before the loop runs.
  const Json written = sample().toJson();
  for (const auto& [key, value] : written.items()) {
    std::string lower = key;
    // Works only for an initial ASCII capital, which each written key has: 'I' - 'A' + 'a' is 'i',
    // turning "Id" into "id".
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    camel[lower] = value;
  }
  EXPECT_EQ(ProjectProfile::fromJson(camel), sample());
}

TEST(ProjectProfileTest, CopyWithReplacesOnlyGivenFields) {
  ProjectProfile p = sample();
  // An empty string is a given value, distinct from an omitted field, so it clears the URL instead
  // of keeping the old one.
  ProjectProfile emptied = p.copyWith({.serenaMcpUrl = ""});
  EXPECT_EQ(emptied.serenaMcpUrl(), "");
  ProjectProfile::Fields expected = p.fields();
  expected.serenaMcpUrl = "";
  EXPECT_EQ(emptied.fields(), expected);
  EXPECT_EQ(p.copyWith({}), p);

  // Designated initialisers must follow the declaration order of the argument's type, which here
  // is not the order used in Fields.
  ProjectProfile all = p.copyWith({.launchSerenaSeparately = false,
                                   .projectPath = "/p",
                                   .runtimeCredentialId = "c2",
                                   .serenaArguments = "a",
                                   .serenaExecutable = "s",
                                   .serenaMcpUrl = "u",
                                   .tunnelProfile = "t",
                                   .workingDirectory = "w"});
  // Starts again from the unchanged original, so fields not set below, such as the delay of 5,
  // must match it.
  expected = p.fields();
  expected.launchSerenaSeparately = false;
  expected.projectPath = "/p";
  expected.runtimeCredentialId = "c2";
  expected.serenaArguments = "a";
  expected.serenaExecutable = "s";
  expected.serenaMcpUrl = "u";
  expected.tunnelProfile = "t";
  expected.workingDirectory = "w";
  EXPECT_EQ(all.fields(), expected);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
