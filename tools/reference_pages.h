// zorvan-shm's man page and bash completion, made from its command table.
#pragma once

#include <string>
#include <vector>

#include "commands.h"

namespace zorvan_shm {

// The man page (roff, man macros) of every listed command: its summary and its help text,
// with the exit status, environment, files and examples.
std::string man_page(const std::vector<Command>& table, const std::string& version);

// A bash completion script: the listed commands, each one's options, file names after
// --socket and --file and for other arguments.
std::string bash_completion(const std::vector<Command>& table);

}  // namespace zorvan_shm
