#include "services/store/project_store.h"

#include "core/async/completion.h"
#include "core/async/delay.h"
#include "core/storage/atomic_file.h"
#include "core/text/text.h"

namespace harbright {
namespace {

bool isReserved(unsigned char c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return c <= 0x1F;
  }
}

std::string fileNamePart(std::string value, const char* whenEmpty) {
  // Every replaced character is ASCII, so a byte-wise pass keeps UTF-8 intact.
  for (char& c : value) {
    if (isReserved(static_cast<unsigned char>(c))) c = '_';
  }
  std::string trimmed = text::trim(value);
  return trimmed.empty() ? std::string(whenEmpty) : trimmed;
}

Task<std::vector<ProjectProfile>> loadFrom(AppPaths paths) {
  co_await paths.ensureCreated();
  std::optional<std::string> content = readWholeFile(paths.projectsFile());
  std::vector<ProjectProfile> projects;
  if (!content) co_return projects;
  // Every JSON failure, also one met while reading the values, names the
  // file the same way; the file itself is left as it is.
  try {
    Json decoded = json::parse(*content);
    if (!decoded.is_array()) co_return projects;
    for (const auto& element : decoded) {
      if (element.is_object()) projects.push_back(ProjectProfile::fromJson(element));
    }
  } catch (const nlohmann::json::exception& e) {
    throw AppError("Could not read " + paths.projectsFile() + ". " + json::invalid(e).what());
  } catch (const AppError& e) {
    throw AppError("Could not read " + paths.projectsFile() + ". " + e.what());
  }
  co_return projects;
}

Task<void> saveTo(AppPaths paths, std::vector<ProjectProfile> projects) {
  co_await paths.ensureCreated();
  // Written through a temporary sibling renamed over the old file, never
  // deleting it first, so a crash cannot leave the projects missing.
  writeFileAtomically(paths.projectsFile(), ProjectStore::encode(projects));
}

// Lets the next update go once this one has finished, in a later loop turn,
// so a long queue never nests one update inside another's frame.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(Completion<void> done) : _done(std::move(done)) {}
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() {
    post([done = _done]() mutable { done.complete(); });
  }

 private:
  Completion<void> _done;
};

Task<std::vector<ProjectProfile>> updateIn(AppPaths paths, Task<void> previous, Completion<void> done,
                                           ProjectStore::Change change) {
  ReleaseOnExit release(std::move(done));
  co_await previous;
  std::vector<ProjectProfile> loaded = co_await loadFrom(paths);
  std::string before = ProjectStore::encode(loaded);
  std::vector<ProjectProfile> changed = change(std::move(loaded));
  if (ProjectStore::encode(changed) != before) co_await saveTo(paths, changed);
  co_return changed;
}

}  // namespace

Task<std::vector<ProjectProfile>> ProjectStore::update(Change change) const {
  Completion<void> done;
  Task<void> previous = std::exchange(_queue->tail, done.task());
  return updateIn(_paths, std::move(previous), std::move(done), std::move(change));
}

Task<std::vector<ProjectProfile>> ProjectStore::load() const { return loadFrom(_paths); }

Task<void> ProjectStore::save(std::vector<ProjectProfile> projects) const {
  return saveTo(_paths, std::move(projects));
}

std::string ProjectStore::encode(const std::vector<ProjectProfile>& projects) {
  Json list = Json::array();
  for (const auto& project : projects) list.push_back(project.toJson());
  return json::dump(list, 2);
}

std::string ProjectStore::getLogFile(const ProjectProfile& profile) const {
  std::string id = profile.id();
  std::erase(id, '-');
  return _paths.logsDirectory() + "/" + fileNamePart(profile.name(), "project") + "-" + fileNamePart(id, "runtime") +
         ".log";
}

std::string ProjectStore::getSerenaOutputFile(const ProjectProfile& profile, std::string_view stream) const {
  std::string id = profile.id();
  std::erase(id, '-');
  return _paths.logsDirectory() + "/serena-" + fileNamePart(id, "runtime") + "." + std::string(stream) + ".log";
}

}  // namespace harbright
