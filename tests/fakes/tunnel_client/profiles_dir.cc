/*
 * Looks up profiles in the scenario's folder and provides the text helpers for scripted output and
 * logs. The folder is read again on each call, so a profile written by an earlier run shows up at
 * once. An unset or empty profilesDir counts as having no profiles.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "profile_commands.h"

namespace fake_tunnel_client {

namespace {

// stat follows symbolic links, so a link to a regular file counts and a dangling one does not.
bool isFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string profilesDirListing(const nlohmann::json& scenario) {
  std::string dir = scenario.value("profilesDir", "");
  if (dir.empty()) return "";
  std::vector<std::string> names;
  if (DIR* handle = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(handle)) {
      std::string file = entry->d_name;
      // The size test skips a file called just ".yaml", whose name would be empty. For "dev.yaml",
      // 8 characters, the suffix starts at 3 and "dev" is kept.
      if (file.size() > 5 && file.compare(file.size() - 5, 5, ".yaml") == 0 && isFile(dir + "/" + file)) {
        names.push_back(file.substr(0, file.size() - 5));
      }
    }
    ::closedir(handle);
  }
  // readdir gives no particular order; sorting keeps the output stable.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) out += name + "\t" + dir + "/" + name + ".yaml\n";
  return out;
}

std::optional<std::string> profileFileInDir(const nlohmann::json& scenario, const std::string& name) {
  std::string dir = scenario.value("profilesDir", "");
  if (dir.empty()) return std::nullopt;
  std::string path = dir + "/" + name + ".yaml";
  if (!isFile(path)) return std::nullopt;
  return path;
}

std::string withKeyPlaceholder(std::string text) {
  const std::string placeholder = "{CONTROL_PLANE_API_KEY}";
  const char* key = std::getenv("CONTROL_PLANE_API_KEY");
  std::string value = key ? key : "";
  // The search resumes behind the inserted value, so a key that itself contains the placeholder
  // cannot make this loop forever. An unset key is replaced by nothing.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

void appendLine(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

}  // namespace fake_tunnel_client
