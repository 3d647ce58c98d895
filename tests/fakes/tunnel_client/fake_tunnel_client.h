#pragma once

// A stand-in for the tunnel client.  What it does is read from the JSON file
// named by FAKE_TUNNEL_CLIENT_SCENARIO, re-read on every use so a test can
// change its answers while it runs:
//
//   {
//     "requestLog": "/tmp/x/requests.log",      // every HTTP path, one a line
//     "keepAlive": false,                        // true: `run` keeps connections open
//                                                // for further requests, as the real
//                                                // client does; else closes each
//     "runLog": "/tmp/x/runs.log",              // see recordRun
//     "callLog": "/tmp/x/calls.log",            // every run of the program, one a line:
//                                               // "<monotonic ms> <pid> tunnel-client <args...>"
//     "profilesList": {
//       "stdout": "alpha\t/tmp/x/alpha.yaml\n", "stderr": "", "exitCode": 0,
//       "delayMs": 0, "hang": false,             // hang: never ends by itself
//       "pidFile": "/tmp/x/list.pid"             // written before anything else
//     },
//     "health": {                                // `health --url U --require-control-plane-poll --json`
//       "json": {"control_plane_poll": {"ok": true, "value": 1714564800}},  // printed compact, else:
//       "stdout": "", "stderr": "", "exitCode": 0, "delayMs": 0, "hang": false,
//       "argsFile": "/tmp/x/health.args",        // the arguments, one a line
//       "pidFile": "/tmp/x/health.pid"
//     },
//     "endpoints": {                             // for `run --profile NAME`
//       "*":    { "/readyz": { "status": 200, "body": "ready", "delayMs": 0 } },
//       "alpha": { "/metrics": { "status": 500, "body": "", "drop": false, "bodyHex": "" } },
//       "gamma": { "/api/logs": { "bodyFile": "/tmp/x/logs.json" } },  // its bytes, read at each request
//       "beta": { "/api/status": { "sequence": [ {"body": "{}"}, {"status": 503} ] } }
//     }
//   }
//
// A route with "sequence" answers its requests with the elements in turn
// (each a route of its own) and keeps answering with the last one; the count
// is kept per profile and path by the running `run`.  Unscripted paths answer
// as the real client would when idle: /readyz "ready", /healthz "live",
// /api/status "{}", /api/logs no events, /metrics empty.
//
// `run` finds its profile file through the profilesList output, as the real
// client knows its own profiles, and serves health.listen_addr of that file.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_tunnel_client {

nlohmann::json loadScenario();
// The same without a copy: what the running `run` answers from.
std::shared_ptr<const nlohmann::json> sharedScenario();
void writeTextFile(const std::string& path, const std::string& text, bool append);
// The file's bytes as they are now; none when it cannot be read.
std::optional<std::string> readFileBytes(const std::string& path);
void logCall(const nlohmann::json& scenario, const std::vector<std::string>& args);

int profilesList(const nlohmann::json& scenario);
int run(const std::string& profileName);
// With "runLog": one JSON object a line for every `run`: "pid", "args",
// "cwd" and "keyDigest" (SHA-256 of CONTROL_PLANE_API_KEY, or null).
void recordRun(const nlohmann::json& scenario, const std::vector<std::string>& args);
int health(const nlohmann::json& scenario, const std::vector<std::string>& args);

// provisioning.cc
void logProvisioning(const nlohmann::json& scenario, const std::vector<std::string>& args);
int version(const nlohmann::json& scenario);
int codexPluginUninstall(const nlohmann::json& scenario);

}  // namespace fake_tunnel_client
