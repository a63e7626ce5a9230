// Paths and names as a log line shows them: one line, whatever bytes they hold.
#pragma once

#include <string>

namespace Zorvan {

// `text` with every control character (below 0x20, and 0x7f) and every backslash written as an
// escape: \n, \r, \t, \\, or \xNN. A newline in a path can then not start a line of its own.
std::string escape_for_log(const std::string& text);

}  // namespace Zorvan
