// zorvan-shm ls: lists the servers, regions and stale socket files the caller can see.
#pragma once

#include <string>
#include <vector>

#include "cli_args.h"

namespace zorvan_shm {

int run_ls(const ParsedArgs& args);

// Parses ls's words: the options as every command parses them, and the DIRs (every other
// word, and every word after "--") as repeated values of "dir". Throws UsageError.
ParsedArgs parse_ls_args(const std::vector<std::string>& words,
                         const std::vector<OptionSpec>& options);

}  // namespace zorvan_shm
