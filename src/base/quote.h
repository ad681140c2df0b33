// Go's %q: text double-quoted so that every byte of it can be read back from a log line.
#pragma once

#include <string>
#include <string_view>

namespace hv {

// Double-quoted with Go's %q escapes: \a \b \f \n \r \t \v \\ \", \xNN for bytes that are not
// valid UTF-8, \uNNNN / \UNNNNNNNN for code points that are not printable; printable ones stay.
std::string quote(std::string_view s);

}  // namespace hv
