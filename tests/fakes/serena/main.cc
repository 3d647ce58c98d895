// A stand-in for the Serena command line.  Each subcommand is one file in
// this folder that registers itself.
//
// Scenario: the JSON file named by FAKE_SERENA_SCENARIO, read at each use.

#include "common/subcommands.h"

int main(int argc, char** argv) { return fake::dispatch("serena", argc, argv); }
