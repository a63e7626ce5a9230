// How `zorvan-shm ls` prints its rows: an aligned table, or one JSON array.
#pragma once

#include <string>
#include <vector>

#include "ls_rows.h"

namespace zorvan_shm {

// A header line (unless `header` is false) and one line per row, columns aligned; "-" where a
// value is unknown or does not apply.
std::string format_table(const std::vector<LsRow>& rows, bool header = true);

// "[", one object per line with exactly the fields kind, socket, pid, command, uid, name, size,
// writable, holders, mappers and subscribers, then "]".
std::string format_json(const std::vector<LsRow>& rows);

}  // namespace zorvan_shm
