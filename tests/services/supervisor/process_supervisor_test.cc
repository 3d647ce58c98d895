/*
 * Checks the string rules of ProcessSupervisor: turning an argument template into an argument
 * vector, recognising a tunnel-client executable, and recognising error texts that mean socket
 * pressure. The tests call the functions on the class itself, without creating a supervisor.
 * Splitting comes first because expansion follows the same quoting rules and puts the profile in
 * once the pieces are cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/json.h"
#include "models/project_profile.h"
#include "services/supervisor/process_supervisor.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using Args = std::vector<std::string>;

TEST(ProcessSupervisorArguments, SplittingFollowsQuotesAndBackslashes) {
  struct Case {
    std::string text;
    Args expected;
  };
  // An empty pair of quotes yields no argument, so a "" b gives two entries. A backslash at the
  // very end stays as a literal character because nothing follows it to escape.
  const std::vector<Case> cases = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"a\\ b", {"a b"}},
      {"a \"\" b", {"a", "b"}},
      {"a b\\", {"a", "b\\"}},
      {"   \t ", {}},
      {"", {}},
      {"say 'x y'", {"say", "'x", "y'"}},  // single quotes mean nothing
      {"a\\\"b", {"a\"b"}},                // an escaped quote is kept
      {"x\"y z\"w", {"xy zw"}},            // quotes join inside a word
      {"tab\there\r\nnext", {"tab", "here", "next"}},
      {"\xE2\x80\x83wide\xE2\x80\x83space", {"wide", "space"}},  // U+2003 is trimmed white space
      {"caf\xC3\xA9 \\\xC3\xA9", {"caf\xC3\xA9", "\xC3\xA9"}},   // an escaped code point stays whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessSupervisor::_splitArguments(c.text), c.expected) << c.text;
  }
}

TEST(ProcessSupervisorArguments, TheProfileIsPlacedInsideEachArgumentAfterSplitting) {
  EXPECT_EQ(ProcessSupervisor::_expandArguments("run --profile {profile}", "serena-local"),
            (Args{"run", "--profile", "serena-local"}));
  // A name with blanks and options stays one argument.
  EXPECT_EQ(ProcessSupervisor::_expandArguments("run --profile {profile}", "x --config /tmp/evil.yaml"),
            (Args{"run", "--profile", "x --config /tmp/evil.yaml"}));
  // The quote inside the profile a"q is not parsed again: it neither opens a group nor disappears,
  // while the quotes of the template still join the profile and b into one argument.
  EXPECT_EQ(ProcessSupervisor::_expandArguments("run --profile={profile} \"{profile} b\"", "a\"q"),
            (Args{"run", "--profile=a\"q", "a\"q b"}));
  EXPECT_EQ(ProcessSupervisor::_expandArguments("run", "p"), (Args{"run"}));
}

TEST(ProcessSupervisorRules, TunnelClientExecutables) {
  auto profile = [](const std::string& executable) {
    Json json = {{"Id", "1"}, {"TunnelExecutable", executable}};
    return ProjectProfile::fromJson(json);
  };
  // The file name after the last slash or backslash must match as a whole, ignoring case,
  // surrounding blanks and a final .exe. A mere prefix, as in tunnel-client-wrapper, is refused.
  EXPECT_TRUE(ProcessSupervisor::_usesTunnelClient(profile("C:\\tools\\Tunnel-Client.EXE")));
  EXPECT_TRUE(ProcessSupervisor::_usesTunnelClient(profile(" /opt/bin/tunnel-client ")));
  EXPECT_TRUE(ProcessSupervisor::_usesTunnelClient(profile("tunnel-client")));
  EXPECT_FALSE(ProcessSupervisor::_usesTunnelClient(profile("/opt/bin/tunnel-client-wrapper")));
  EXPECT_FALSE(ProcessSupervisor::_usesTunnelClient(profile("ngrok")));
}

TEST(ProcessSupervisorRules, SocketPressureTexts) {
  for (const char* text : {"socket error 10055", "Errno = 10055", "WSAENOBUFS", "because a queue was full",
                           "An operation on a socket could not be performed because the system lacked sufficient "
                           "buffer space",
                           "Error sending data: No buffer space available", "connect: ENOBUFS"}) {
    EXPECT_TRUE(ProcessSupervisor::_isSystemSocketPressure(text)) << text;
  }
  // Ordinary connection failures and an empty text must not count as pressure.
  for (const char* text : {"Connection refused", "Could not connect: timed out", ""}) {
    EXPECT_FALSE(ProcessSupervisor::_isSystemSocketPressure(text)) << text;
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
