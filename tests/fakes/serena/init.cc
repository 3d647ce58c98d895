// serena init --language-backend LSP writes the global configuration under
// SERENA_HOME (else HOME/.serena).  Scenario entry "init" (see scripted.h).

#include <cstdlib>
#include <string>
#include <vector>

#include "common/subcommands.h"
#include "serena/scripted.h"

namespace {

// Puts the subcommand name back in front of the arguments, so the command log shows `init`
// followed by what was passed.
int init(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"init"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto write = [] {
    std::string home;
    // An empty SERENA_HOME counts as unset. HOME=/tmp/a gives /tmp/a/.serena/serena_config.yml;
    // with neither variable set, home stays empty and nothing is written, though the scripted
    // output and exit code still apply.
    if (const char* serenaHome = std::getenv("SERENA_HOME"); serenaHome && *serenaHome) {
      home = serenaHome;
    } else if (const char* userHome = std::getenv("HOME")) {
      home = std::string(userHome) + "/.serena";
    }
    if (!home.empty()) {
      fake::writeFileWithParents(home + "/serena_config.yml",
                                 "language_backend: LSP\nweb_dashboard: true\nweb_dashboard_open_on_launch: true\n");
    }
  };
  return fake::runScripted("init", argv, write, "");
}

const fake::Subcommand registered("init", &init);

}  // namespace
