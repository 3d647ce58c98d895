/*
 * Picks the function registered for argv[1] and passes it the remaining arguments, which it can
 * search with option().
 */
#include "common/subcommands.h"

#include <cstdio>

namespace fake {

int dispatch(const char* program, int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "%s: no subcommand given\n", program);
    return 2;
  }
  auto& table = Subcommand::table();
  auto it = table.find(argv[1]);
  if (it == table.end()) {
    std::fprintf(stderr, "%s: unknown subcommand %s\n", program, argv[1]);
    return 2;
  }
  return it->second(std::vector<std::string>(argv + 2, argv + argc));
}

std::optional<std::string> option(const std::vector<std::string>& args, const std::string& name) {
  const std::string flag = "--" + name;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A flag in last place has no value and is passed over. The first match wins over later ones.
    if (args[i] == flag && i + 1 < args.size()) return args[i + 1];
    if (args[i].rfind(flag + "=", 0) == 0) return args[i].substr(flag.size() + 1);
  }
  return std::nullopt;
}

}  // namespace fake
