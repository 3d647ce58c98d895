// Plays the application for detached-start tests: opens a descriptor that is
// not close-on-exec, starts the program given on its command line detached,
// prints the child's pid and ends at once.
//
//   detached-starter PROGRAM [ARGS...]

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "services/processes/detached_process_launcher.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Deliberately inheritable: the detached child must not receive it.
  int leaked = open("/dev/zero", O_RDONLY);
  (void)leaked;
  try {
    auto launched = harbright::DetachedProcessLauncher::start(argv[1], std::vector<std::string>(argv + 2, argv + argc),
                                                              std::nullopt, "/");
    std::printf("%d\n", launched.pid);
    std::fflush(stdout);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  _exit(0);
}
