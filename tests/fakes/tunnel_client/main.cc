// A stand-in for the tunnel client.  The executable is named tunnel-client so
// that ps, pgrep -x and lsof see the same process name as for the real one.
// Each subcommand is one file in this folder that registers itself.
//
// Scenario: the JSON file named by FAKE_TUNNEL_CLIENT_SCENARIO, read at each
// use.  See README.md beside this folder.

#include "common/subcommands.h"

int main(int argc, char** argv) { return fake::dispatch("tunnel-client", argc, argv); }
