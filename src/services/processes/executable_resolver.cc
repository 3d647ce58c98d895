/*
 * Finds external programs by building an ordered list of candidate paths and returning the first
 * that exists. Each resolve method puts its fixed locations ahead of the PATH entries, so a copy
 * in a fixed place wins over one found through PATH. The lists are rebuilt on every call from the
 * home directory, the environment and the file system.
 */
#include "services/processes/executable_resolver.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/storage/file_system.h"
#include "core/text/text.h"

namespace harbright {

namespace {

// HOME, or USERPROFILE only when HOME is not set at all.
void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

ExecutableResolver::ExecutableResolver(AppPaths paths, std::optional<std::string> applicationDirectory)
    : _paths(std::move(paths)), _applicationDirectoryOverride(std::move(applicationDirectory)) {}

std::string ExecutableResolver::_applicationDirectory() const {
  if (_applicationDirectoryOverride) return *_applicationDirectoryOverride;
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  // An empty result makes resolveTunnelClient leave out the candidate beside the executable.
  if (error) return {};
  return exe.parent_path().string();
}

// Keeps PATH order and drops empty entries: with PATH set to /usr/bin::"/opt/x", the name uv gives
// /usr/bin/uv and /opt/x/uv.
std::vector<std::string> ExecutableResolver::_pathCandidates(const std::string& name) {
  std::vector<std::string> out;
  const char* path = std::getenv("PATH");
  if (!path || !*path) return out;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string entry = text::trim(rest.substr(0, colon));
    std::erase(entry, '"');
    // Trimmed before the quotes go: a quoted blank stays a (useless) entry.
    if (!entry.empty()) out.push_back(entry + "/" + name);
    // Tested after the entry is stored, so the last entry, which has no colon behind it, is kept
    // too.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<std::string> ExecutableResolver::_firstExisting(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (text::isBlank(candidate)) continue;
    struct stat info {};
    // stat follows symbolic links, so a link to a file counts, while a dangling link or a
    // directory is passed over.
    if (::stat(candidate.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    if (!candidate.empty() && candidate.front() == '/') return candidate;
    // A relative PATH entry such as "tools" gives "tools/uv"; joined to the current directory, it
    // still names the same file when the program is started in another working directory.
    return currentDirectory() + "/" + candidate;
  }
  return std::nullopt;
}

std::optional<std::string> ExecutableResolver::resolveTunnelClient() const {
  std::vector<std::string> candidates;
  std::string appDir = _applicationDirectory();
  if (!appDir.empty()) candidates.push_back(appDir + "/tunnel-client");
  candidates.push_back(_paths.file("bin/tunnel-client"));
  auto home = homeDirectory();
  if (home && !text::isBlank(*home)) candidates.push_back(*home + "/.local/bin/tunnel-client");
  append(candidates, _pathCandidates("tunnel-client"));
  return _firstExisting(candidates);
}

std::optional<std::string> ExecutableResolver::resolveSerena() const {
  std::vector<std::string> candidates;
  if (auto home = homeDirectory()) candidates.push_back(*home + "/.local/bin/serena");
  append(candidates, _pathCandidates("serena"));
  return _firstExisting(candidates);
}

std::optional<std::string> ExecutableResolver::resolveUv() const {
  std::vector<std::string> candidates;
  if (auto home = homeDirectory()) candidates.push_back(*home + "/.local/bin/uv");
  for (auto& candidate : _pathCandidates("uv")) {
    // The name is already appended, so an entry ending in /Hermes/bin becomes /hermes/bin/uv when
    // lowered and is skipped. The home candidate does not pass through this filter.
    if (text::toLower(candidate).find("/hermes/bin/") == std::string::npos) candidates.push_back(candidate);
  }
  return _firstExisting(candidates);
}

}  // namespace harbright
