/*
 * Tests the parts of SerenaProjectSetup that need no external program: detecting languages from
 * the files in a folder, and reading, rewriting and normalising the language_servers entry of a
 * project.yml. Detection runs on temporary folders, the rest on plain strings. The rewriter has to
 * produce what the parser can read back, and it may change nothing outside the entry, since the
 * rest of the file belongs to the user.
 */
#include "services/environment/serena_project_setup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::TempDir;
using test::writeFile;
using Ids = std::vector<std::string>;

TEST(SerenaLanguageDetection, OrdersAndAlternatives) {
  // Files and directories are listed separately, because only real files may count as evidence for
  // a language.
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    Ids expected;
  };
  // The result order comes from the detector and not from the listing: view.tsx before main.cc
  // still gives cpp, then typescript. A framework replaces the typescript that package.json alone
  // would give, but a source file such as main.ts adds it again. svelte.config.ts itself counts as
  // such a source, and deno.json adds nothing beside svelte. Several markers of one language, such
  // as x.sln or requirements.txt, are alternatives.
  std::vector<Case> cases = {
      {{"package.json", "tsconfig.json", "tool.py"}, {}, {"typescript", "python"}},
      {{"angular.json", "package.json"}, {}, {"angular"}},
      {{"angular.json", "package.json", "main.ts"}, {}, {"angular", "typescript"}},
      {{"svelte.config.ts", "deno.json"}, {}, {"svelte", "typescript"}},
      {{"deno.jsonc", "app.js"}, {}, {"deno", "typescript"}},
      {{"App.csproj", "pyproject.toml", "pubspec.yaml", "go.mod", "Cargo.toml", "pom.xml", "composer.json", "Gemfile",
        "mix.exs", "CMakeLists.txt", "main.swift"},
       {},
       {"csharp", "python", "dart", "go", "rust", "java", "php", "ruby", "elixir", "cpp", "swift"}},
      {{"x.sln", "requirements.txt", "build.gradle.kts", "lib.h"}, {}, {"csharp", "python", "java", "cpp"}},
      {{"README.md"}, {"src"}, {}},
      // A directory never counts, and names are case-sensitive.
      {{"Package.json", "GO.MOD"}, {"package.json", "pkg.py"}, {}},
      {{"view.tsx", "main.cc"}, {}, {"cpp", "typescript"}},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the files of one from being detected in the next.
    TempDir dir;
    for (const auto& f : c.files) writeFile(dir.file(f), "x");
    for (const auto& d : c.dirs) std::filesystem::create_directories(dir.file(d));
    EXPECT_EQ(SerenaProjectSetup::_detectLanguages(dir.path()), c.expected) << c.files.size();
  }
}

TEST(SerenaLanguageServers, RewriteKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string before;
    Ids ids;
    std::string after;
  };
  // A missing key is added after project_name, or at the top if there is none. Items are indented
  // two spaces deeper than the key, even where the old ones were not, and comments inside the old
  // entry are lost. A blank line or a comment at the key's indent ends the entry, so "- b" after a
  // blank line stays. In the mixed case the new entry uses CRLF although its own line ended in LF,
  // and a missing final line feed stays missing after a block list.
  std::vector<Case> cases = {
      {"no key, after project_name",
       "project_name: app\nignore: true\n",
       {"python", "go"},
       "project_name: app\n\nlanguage_servers:\n  - python\n  - go\n\nignore: true\n"},
      {"no key, no project_name", "ignore: true\n", {"go"}, "language_servers:\n  - go\n\nignore: true\n"},
      {"no key, project_name last without line feed",
       "project_name: app",
       {"go"},
       "project_name: app\n\nlanguage_servers:\n  - go\n"},
      {"block list",
       "a: 1\nlanguage_servers:\n  - python\n  # kept out\n  - go\nb: 2\n",
       {"rust"},
       "a: 1\nlanguage_servers:\n  - rust\nb: 2\n"},
      {"indented inline with following key",
       "root:\n  language_servers: [python, go]\n  other: x\n",
       {"rust", "java"},
       "root:\n  language_servers:\n    - rust\n    - java\n  other: x\n"},
      {"inline spanning lines",
       "language_servers: [python,\n  go]\nb: 2\n",
       {"rust"},
       "language_servers:\n  - rust\nb: 2\n"},
      {"inline with a trailing comment",
       "language_servers: [python]  # main\nb: 2\n",
       {"rust"},
       "language_servers:\n  - rust\nb: 2\n"},
      {"CRLF kept",
       "a: 1\r\nlanguage_servers:\r\n- python\r\nb: 2\r\n",
       {"go"},
       "a: 1\r\nlanguage_servers:\r\n  - go\r\nb: 2\r\n"},
      {"no final line feed", "language_servers:\n  - python", {"go", "rust"}, "language_servers:\n  - go\n  - rust"},
      {"blank line ends the block",
       "language_servers:\n  - a\n\n  - b\n",
       {"go"},
       "language_servers:\n  - go\n\n  - b\n"},
      {"comment at key indent ends the block",
       "language_servers:\n  - a\n# note\n",
       {"go"},
       "language_servers:\n  - go\n# note\n"},
      // Bytes outside the entry stay as they were, mixed line ends included.
      {"mixed line ends outside",
       "x: 1\r\ny: 2\nlanguage_servers: []\nz: é\r\n",
       {"go"},
       "x: 1\r\ny: 2\nlanguage_servers:\r\n  - go\r\nz: é\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SerenaProjectSetup::_replaceLanguageServers(c.before, c.ids), c.after) << c.name;
  }
}

TEST(SerenaLanguageServers, ParseForms) {
  struct Case {
    const char* name;
    std::string text;
    Ids expected;
  };
  // Both forms lowercase the names and drop quotes and comments, but only the block form merges
  // repeats: Python and python give one entry, while [go, go] keeps two. A block ends at the first
  // line that is not an item, at an item indented less than the key, or at a comment at the key's
  // indent; items after that point are not read. No key gives an empty list.
  std::vector<Case> cases = {
      {"block with comments",
       "language_servers:\n  # first\n  - Python\n  - go  \n  - python\nnext: 1\n",
       {"python", "go"}},
      {"inline quoted and mixed case", "language_servers: [\"Python\", 'GO', rust #x, ]\n", {"python", "go", "rust"}},
      {"inline keeps duplicates", "language_servers: [go, go]\n", {"go", "go"}},
      {"inline with trailing comment", "language_servers: [go]  # main\n", {"go"}},
      {"inline spanning lines", "language_servers: [go,  # main\n   rust]\n", {"go", "rust"}},
      {"CRLF", "language_servers:\r\n  - go\r\n  - rust\r\n", {"go", "rust"}},
      {"item comment", "language_servers:\n  - go # main\n", {"go"}},
      {"no key", "project_name: x\n", {}},
      {"less indented item ends the block", "  language_servers:\n - go\n", {}},
      {"comment at key indent ends", "language_servers:\n# x\n  - go\n", {}},
      {"not an item ends", "language_servers:\n  - go\n  other: 1\n  - rust\n", {"go"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SerenaProjectSetup::_parseLanguageServers(c.text), c.expected) << c.name;
}

TEST(SerenaLanguageServers, RewriteThenParseRoundTrips) {
  std::string text = "project_name: x\nlanguage_servers: [a]\n";
  // Starts from an inline list to cover the change to block form. Writing the same names again
  // must then leave the text as it is, so repeated updates do not let the file drift.
  std::string rewritten = SerenaProjectSetup::_replaceLanguageServers(text, {"python", "go"});
  EXPECT_EQ(SerenaProjectSetup::_parseLanguageServers(rewritten), (Ids{"python", "go"}));
  EXPECT_EQ(SerenaProjectSetup::_replaceLanguageServers(rewritten, {"python", "go"}), rewritten);
}

TEST(SerenaLanguageServers, NormalizeLanguageId) {
  // Blanks are removed outside and inside the quotes, and the case is lowered. A # starts a
  // comment after a blank, as in "Go" # main, but not directly after a letter, so c# survives. A
  // single quote mark has no partner and is kept as it is.
  EXPECT_EQ(SerenaProjectSetup::_normalizeLanguageId("  Python  "), "python");
  EXPECT_EQ(SerenaProjectSetup::_normalizeLanguageId("\"Go\" # main"), "go");
  EXPECT_EQ(SerenaProjectSetup::_normalizeLanguageId("' rust '"), "rust");
  EXPECT_EQ(SerenaProjectSetup::_normalizeLanguageId("\""), "\"");
  EXPECT_EQ(SerenaProjectSetup::_normalizeLanguageId("c#"), "c#");
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
