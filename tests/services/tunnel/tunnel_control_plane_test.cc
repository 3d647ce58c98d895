/*
 * Checks two static text rules of the tunnel observer without building one: whether a failure text
 * calls for a control plane restart, and how many response posts a metrics text reports as
 * succeeded or failed on the server. Each test walks a table of inputs and expected results and
 * prints the case on a mismatch, so a new rule usually needs only a new row. The rows share no
 * state and may stand in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/tunnel/tunnel_observer_service.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using Observer = TunnelObserverService;

// A restart follows from a phrase, whatever its case, or from a 404 or 410 in a text that also
// names a context such as tunnel, session, control plane or sse stream. "HTTP 404" lacks the
// context and "HTTP 500 from tunnel" lacks the status, so both give false.
TEST(ControlPlaneRestartRuleTest, PhrasesAndGoneStatusesWithContext) {
  struct Case {
    std::string text;
    bool restart;
  };
  const std::vector<Case> cases = {
      {"Session Expired", true},
      {"the session has terminated", true},
      {"upstream: no such tunnel", true},
      {"Tunnel not found", true},
      {"unknown tunnel t-1", true},
      {"HTTP 404 from tunnel", true},
      {"poll got 410 (session)", true},
      {"404 on control plane", true},
      {"sse stream: 404", true},
      {"HTTP 404", false},
      {"HTTP 500 from tunnel", false},
      {"connection refused", false},
      // Digits inside a longer number, a port or a fraction are not a status.
      {"tunnel poll at 1714041000 failed", false},
      {"tunnel dial 127.0.0.1:4040 refused", false},
      {"tunnel took 12.404 s", false},
      {"tunnel 4100 retries", false},
      {"tunnel answered 404.", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Observer::_controlPlaneFailureRequiresRestart(c.text), c.restart) << c.text;
}

// The path is known by a label value ending in /response, not by the label's name, which is
// url_path, path or p here.
TEST(ControlPlaneMetricsTest, CountsResponsePathPostsBySuccessAndServerError) {
  const std::string prefix = "http_client_request_duration_seconds_count";
  auto line = [&](const std::string& labels, const std::string& value) {
    return prefix + "{" + labels + "} " + value + "\n";
  };
  const std::string post200 = R"(http_request_method="POST",url_path="/v1/x/response",http_response_status_code="200")";
  struct Case {
    std::string name;
    std::string metrics;
    int64_t ok;
    int64_t errors;
  };
  // Samples are added before rounding: 0.4 + 0.4 = 0.8 gives 1, while rounding each would give 0.
  // The sum is capped at 2^53, up to which a double holds every whole number exactly.
  const std::vector<Case> cases = {
      {"success", line(post200, "3"), 3, 0},
      {"labels in any order",
       line(R"(http_response_status_code="201",path="/a/response",http_request_method="POST")", "2"), 2, 0},
      {"server errors",
       line(R"(http_request_method="POST",p="/response",http_response_status_code="503")", "4") +
           line(R"(http_request_method="POST",p="/response",http_response_status_code="500")", "1"),
       0, 5},
      {"client errors count nowhere",
       line(R"(http_request_method="POST",p="/response",http_response_status_code="404")", "9"), 0, 0},
      {"GET is not counted", line(R"(http_request_method="GET",p="/response",http_response_status_code="200")", "9"), 0,
       0},
      {"path must end in /response",
       line(R"(http_request_method="POST",p="/response/x",http_response_status_code="200")", "9"), 0, 0},
      {"status must be three digits",
       line(R"(http_request_method="POST",p="/response",http_response_status_code="2000")", "9"), 0, 0},
      {"unquoted status", line(R"(http_request_method="POST",p="/response",http_response_status_code=200)", "9"), 0, 0},
      {"sum rounded", line(post200, "0.4") + line(post200, "0.4"), 1, 0},
      {"exponent", line(post200, "1.5e1"), 15, 0},
      {"unparsable sample is zero", line(post200, "1.2.3") + line(post200, "2"), 2, 0},
      {"CRLF lines", prefix + "{" + post200 + "} 7\r\n" + prefix + "{" + post200 + "} 1\r\n", 8, 0},
      {"not at a line start", "x " + line(post200, "5"), 0, 0},
      {"other metrics", "# TYPE x counter\nhttp_client_request_duration_seconds_sum{" + post200 + "} 5\n", 0, 0},
      {"huge values saturate", line(post200, "1e308") + line(post200, "1e308") + line(post200, "1e999"),
       9007199254740992, 0},
  };
  for (const auto& c : cases) {
    Observer::ResponseCounts counts = Observer::_responseStatusCount(c.metrics);
    EXPECT_EQ(counts.ok, c.ok) << c.name;
    EXPECT_EQ(counts.errors, c.errors) << c.name;
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
