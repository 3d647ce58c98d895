#pragma once

// What a Serena log line says: which project it activates, when it was
// written, and which project a whole log belongs to.  Serena writes one log
// per server process; each project switch writes an activation line, and the
// lines after it belong to that project.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/tunnel_profile.h"

namespace harbright {

// The folder named by an activation line (trimmed, not normalised), or none.
// A folder whose own name holds " at " is read whole: the folder is the text
// after the first " at " that starts an absolute path.
std::optional<std::string> serenaActivationProjectPath(std::string_view line);

// The folder of the first activation line of a log text, else the first
// project_root= value; none when neither is there or it is empty.
std::optional<std::string> serenaLogOwnerProjectPath(std::string_view text);

// A normalised folder belongs to a project key when it is the key or lies
// under it (so /src/app/sub belongs to /src/app, /src/apple does not).
bool serenaProjectPathBelongs(std::string_view normalizedPath, std::string_view projectKey);

// The stamp at the start of a log line ("INFO  2024-05-01 12:00:00,123 ..."
// gives "2024-05-01 12:00:00,123"), or none when the line has none.
std::optional<std::string> serenaLogLineStamp(std::string_view line);
// The local time of a line's stamp, or none when it has none that reads.
std::optional<WallTime> serenaLogLineTime(std::string_view line);

// Reads a stamp "YYYY-MM-DD HH:MM:SS" with an optional fraction after "."
// or "," as a local time; out-of-range fields roll over into the next one.
std::optional<WallTime> parseLocalLogStamp(std::string_view stamp);

// The process id of a log file name "mcp_<stamp>_<pid>.txt", or none.
std::optional<int> serenaLogFilePid(std::string_view fileName);

// "\r\n" and then "\r" become "\n".
std::string normalizeLineEnds(std::string_view text);
// The pieces between "\n"s (a text ending in "\n" ends with an empty piece).
std::vector<std::string_view> splitAtNewlines(std::string_view text);

}  // namespace harbright
