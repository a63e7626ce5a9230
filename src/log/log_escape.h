// Paths and names as a log line shows them: one line, whatever bytes they hold.
#pragma once

#include <cstddef>
#include <string>

namespace Zorvan {

// The length of the valid UTF-8 sequence that starts at text[i] (1 for an ASCII byte), with its
// code point in `code_point`; 0 when none starts there (a stray continuation byte, an overlong
// form, a surrogate, a value past U+10FFFF or a cut sequence). i < text.size().
size_t utf8_sequence(const std::string& text, size_t i, char32_t& code_point);

// True for a code point that a terminal acts on instead of showing it: the C0 controls, DEL,
// the C1 controls (U+0080 to U+009F) and the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069), which reorder the text around them.
bool is_control_code_point(char32_t code_point);

// `text` as one line of text that shows every byte it holds:
// - \n, \r, \t and the backslash as \n, \r, \t and \\;
// - the other C0 controls and DEL as \xNN;
// - the C1 and bidirectional controls as \uNNNN (\u009b, \u202e);
// - every byte that is not part of valid UTF-8 as \xNN (\x9b, \xff).
// Other UTF-8 ("é", CJK) is kept as it is. A newline in a path can then not start a line of its
// own, nor a control sequence or an override change how the rest of the line looks.
std::string escape_for_log(const std::string& text);

}  // namespace Zorvan
