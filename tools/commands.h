// The subcommands of zorvan-shm. Each runs with its options parsed, the log threshold set and
// the library's lines routed to stderr, and returns an ExitStatus; usage errors found late are
// thrown as UsageError.
#pragma once

#include <string>
#include <vector>

#include "cli_args.h"

namespace zorvan_shm {

struct Command {
    const char* name;
    const char* summary;  // one line for the command list; empty for a hidden command
    const char* help;     // the text of "--help"
    std::vector<OptionSpec> options;
    int (*run)(const ParsedArgs& args);
};

// Every subcommand, in the order the help lists them.
const std::vector<Command>& commands();

int run_serve(const ParsedArgs& args);
int run_info(const ParsedArgs& args);
int run_read(const ParsedArgs& args);
int run_write(const ParsedArgs& args);
int run_demo(const ParsedArgs& args);
int run_wait(const ParsedArgs& args);
int run_notify(const ParsedArgs& args);
int run_pub(const ParsedArgs& args);
int run_sub(const ParsedArgs& args);
int run_clean(const ParsedArgs& args);
// The demo's second process, started by run_demo through /proc/self/exe.
int run_demo_peer(const ParsedArgs& args);

// The name of the hidden subcommand that runs run_demo_peer.
extern const char kDemoPeerCommand[];

// The --socket value, checked: not empty and short enough for a socket address.
std::string socket_path_option(const ParsedArgs& args);

}  // namespace zorvan_shm
