// serena project create <path> --name N [--language L]... writes
// <path>/.serena/project.yml; serena project health-check <path> reports.
// Scenario entries "projectCreate" and "healthCheck" (see scripted.h).

#include <string>
#include <vector>

#include "common/subcommands.h"
#include "serena/scripted.h"

namespace {

int project(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"project"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (args.size() >= 2 && args[0] == "create") {
    std::string path = args[1];
    // Capturing by reference is enough because runScripted calls this before it returns, while
    // args and path are still alive.
    auto create = [&] {
      std::string text = "project_name: \"" + fake::option(args, "name").value_or("project") + "\"\n";
      text += "language_servers:\n";
      // Starts after "create" and the path. The bound i + 1 skips a trailing --language without a
      // value; `--language cpp --language python` yields two list items in that order.
      for (std::size_t i = 2; i + 1 < args.size(); ++i) {
        if (args[i] == "--language") text += "  - " + args[i + 1] + "\n";
      }
      text += "ignore_all_files_in_gitignore: true\n";
      fake::writeFileWithParents(path + "/.serena/project.yml", text);
    };
    return fake::runScripted("projectCreate", argv, create, "Created project configuration.\n");
  }
  if (args.size() >= 2 && args[0] == "health-check") {
    return fake::runScripted(
        "healthCheck", argv, [] {}, "");
  }
  // Any other action, or one without a path, ends with 2 before runScripted, so it leaves no line
  // in the command log.
  return 2;
}

const fake::Subcommand registered("project", &project);

}  // namespace
