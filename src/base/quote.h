// Go's %q: text double-quoted so that every byte of it can be read back from a log line.
#pragma once

#include <string>
#include <string_view>

namespace hv {

// Double-quoted with Go's %q escapes: \a \b \f \n \r \t \v \\ \", \xNN for bytes that are not
// valid UTF-8, \uNNNN / \UNNNNNNNN for code points that are not printable; printable ones stay.
std::string quote(std::string_view s);

// The same escapes without the quotes, for text that goes into a line as it is: printable text
// (double quotes and backslashes too) stays, and every control character (line breaks, ESC, the
// other C0 and C1 controls, DEL), every other character that is not printable and every byte that
// is not valid UTF-8 is written as its escape, so that the text cannot break or restyle the line.
std::string escape_controls(std::string_view s);

}  // namespace hv
