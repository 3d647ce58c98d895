/*
 * Tables of command lines and addresses are run through the static text functions of
 * ProcessDiscoveryService, without starting a process. These functions decide whether a pid may be
 * taken for a certain tunnel profile or Serena project, so the near misses matter as much as the
 * matches. Each failure message carries the input of its row.
 */
#include <gtest/gtest.h>

#include "services/processes/process_discovery_service.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using Discovery = ProcessDiscoveryService;

TEST(ProcessIdentityTest, ProfileIsReadFromTheCommandLine) {
  struct Case {
    std::string line;
    std::optional<std::string> profile;
  };
  // The option name ignores case, while the value keeps its own. An equals sign may have blanks
  // around it, and quotes keep a name with blanks whole. "--profile-x" is a different option: it
  // yields nothing, but the search goes on and still finds the later "--profile z".
  for (const auto& c : std::vector<Case>{
           {"tunnel-client run --PROFILE=Serena-Local", "Serena-Local"},
           {"tunnel-client run --profile serena-local --verbose", "serena-local"},
           {"tunnel-client run --profile = spaced", "spaced"},
           {"tunnel-client run --profile \"my profile\" x", "my profile"},
           {"tunnel-client run --profile 'x y'", "x y"},
           {"tunnel-client run --profile-x y", std::nullopt},
           {"tunnel-client run --profile", std::nullopt},
           {"tunnel-client run", std::nullopt},
           {"tunnel-client --profile-x y --profile z", "z"},
       }) {
    EXPECT_EQ(Discovery::_profileFromCommandLine(c.line), c.profile) << c.line;
  }
}

// A profile name used as a key is trimmed and lower-cased on both sides: a
// quoted name with blanks around it on the command line is still its profile.
TEST(ProcessIdentityTest, TheCommandLinesProfileIsComparedByItsKey) {
  struct Case {
    std::string line;
    std::string profile;
    bool names;
  };
  // Both sides are reduced to a key before comparing: the quoted " Billing-MCP " becomes
  // "billing-mcp". A blank key matches nothing, not even another blank one, and "billing" does not
  // match as the beginning of "billing-mcp".
  for (const auto& c : std::vector<Case>{
           {"tunnel-client run --profile Billing-MCP", "billing-mcp", true},
           {"tunnel-client run --profile \" Billing-MCP \"", "billing-mcp", true},
           {"tunnel-client run --profile=' billing-mcp'", " BILLING-MCP ", true},
           {"tunnel-client run --profile \"my profile \"", "My Profile", true},
           {"tunnel-client run --profile billing", "billing-mcp", false},
           {"tunnel-client run --profile \"  \"", "  ", false},
           {"tunnel-client run --profile billing", "", false},
           {"tunnel-client run", "billing", false},
       }) {
    EXPECT_EQ(Discovery::_commandLineNamesProfile(c.line, c.profile), c.names) << c.line << " / " << c.profile;
  }
}

TEST(ProcessIdentityTest, SerenaCommandLineNeedsItsMarkersAndTheProjectAtABoundary) {
  // Ends in a blank so that each row can append its own options.
  const std::string serena = "/home/u/.local/bin/serena start-mcp-server --transport streamable-http --port 9 ";
  struct Case {
    std::optional<std::string> line;
    std::string path;
    bool matches;
  };
  // The path must end at a boundary: "/tmp/app/sub" counts for "/tmp/app", "/tmp/app2" does not.
  // After a miss the search continues, so a later "/tmp/app" under another option still matches.
  // Slash direction and case are levelled. The stdio transport or another program fails even with
  // the right path.
  for (const auto& c : std::vector<Case>{
           {serena + "--project /tmp/app", "/tmp/app", true},
           {serena + "--project \"/tmp/app\" --log-level INFO", " /tmp/app ", true},
           {serena + "--project /tmp/app/sub", "/tmp/app", true},
           {serena + "--project /tmp/app2", "/tmp/app", false},
           {serena + "--project /tmp/app2 --other /tmp/app", "/tmp/app", true},
           {serena + "--project C:/WORK/App/", "C:\\Work\\App", true},
           {serena + "--project c:\\work\\app", "C:/Work/App", true},
           {serena + "--project /tmp/app", "", false},
           {serena + "--project /tmp/app", "   ", false},
           {std::string("serena start-mcp-server --transport stdio --project /tmp/app"), "/tmp/app", false},
           {std::string("tunnel-client run --project /tmp/app streamable-http"), "/tmp/app", false},
           {std::nullopt, "/tmp/app", false},
       }) {
    EXPECT_EQ(Discovery::_serenaCommandLineMatches(c.line, c.path), c.matches)
        << c.line.value_or("(none)") << " / " << c.path;
  }
}

TEST(ProcessIdentityTest, PortFromAddress) {
  struct Case {
    std::string address;
    std::optional<int> port;
  };
  // An empty result means the address could not be parsed; 0 means it was parsed but gives no
  // usable port, as with ftp, which has no default here. Without a port, http gives 80 and https
  // 443.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:8765", 8765},
           {"http://127.0.0.1/mcp", 80},
           {"https://example.test/x", 443},
           {"HTTP://127.0.0.1:81/", 81},
           {"ftp://host/", 0},
           {"http://[::1", std::nullopt},
           {"http://host:port/", std::nullopt},
           {"http://127.0.0.1:0/", 0},
       }) {
    EXPECT_EQ(Discovery::_portFromAddress(c.address), c.port) << c.address;
  }
}

// A URL is read as written, without the scheme an address is given.
TEST(ProcessIdentityTest, UriPort) {
  struct Case {
    std::string url;
    std::optional<int> port;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:8765/mcp", 8765},
           {"http://127.0.0.1/mcp", 80},
           {"https://example.test/x", 443},
           {"localhost:8765/mcp", 0},
           {"127.0.0.1:8765", std::nullopt},
       }) {
    EXPECT_EQ(Discovery::_uriPort(c.url), c.port) << c.url;
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
