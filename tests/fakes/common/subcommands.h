#pragma once

// A dispatch table for the fake programs: each subcommand lives in its own
// file and registers itself, so adding one touches no other file.
//
//   static fake::Subcommand registered("run", &runProfile);

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fake {

// args: everything after the subcommand's own name.
using SubcommandFn = int (*)(const std::vector<std::string>& args);

class Subcommand {
 public:
  Subcommand(const char* name, SubcommandFn fn) { table()[name] = fn; }
  static std::map<std::string, SubcommandFn>& table() {
    static std::map<std::string, SubcommandFn> entries;
    return entries;
  }
};

// Runs argv[1] from the table; unknown subcommands exit with 2.
int dispatch(const char* program, int argc, char** argv);

// The value after --name (or of --name=value), if given.
std::optional<std::string> option(const std::vector<std::string>& args, const std::string& name);

}  // namespace fake
