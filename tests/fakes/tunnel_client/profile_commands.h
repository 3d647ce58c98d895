#pragma once

// The fake's `init` and `doctor`, and the profiles folder that `init` writes
// and `profiles list` and `run` read.  Scenario keys:
//
//   {
//     "profilesDir": "/tmp/x/profiles",          // init writes NAME.yaml here (mode 0600)
//     "init": {
//       "log": "/tmp/x/init.log",                // one JSON array of the arguments a line
//       "exitCode": 0, "stdout": "", "stderr": "",
//       "writeProfile": true                     // false: succeed without writing anything
//     },
//     "doctor": {
//       "log": "/tmp/x/doctor.log",              // one JSON object a line: "args" and
//                                                // "keyDigest" (SHA-256 of CONTROL_PLANE_API_KEY, or null)
//       "exitCode": 0, "stdout": "", "stderr": ""
//     }
//   }
//
// In every scripted output "{CONTROL_PLANE_API_KEY}" stands for the value of
// that variable in the fake's environment, so tests can check that callers
// mask it.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_tunnel_client {

int init(const std::vector<std::string>& args);
int doctor(const std::vector<std::string>& args);

// "NAME\tPATH\n" for every .yaml file of profilesDir, in name order.
std::string profilesDirListing(const nlohmann::json& scenario);
// profilesDir/NAME.yaml when that file exists.
std::optional<std::string> profileFileInDir(const nlohmann::json& scenario, const std::string& name);

// Scripted text with the key placeholder filled in.
std::string withKeyPlaceholder(std::string text);
void appendLine(const std::string& path, const std::string& line);

}  // namespace fake_tunnel_client
