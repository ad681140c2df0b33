// Unicode character classes as Go's unicode package draws them: which code points print, which are
// white space, and simple case mapping and folding. Text is UTF-8; every length counts bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

// Whether a code point prints as itself: letters, marks, numbers, punctuation, symbols and the
// ASCII space of Unicode 15.0 (Go's unicode.IsPrint). Controls, format characters, other spaces,
// surrogates, private use, noncharacters and unassigned code points do not. The table is written
// by scripts/unicode-print (unicode_print.cc).
bool is_print(char32_t c);

// Unicode white space (the White_Space property) at a position: its byte length, or 0.
size_t space_len_at(std::string_view s, size_t pos);
std::string_view trim_space(std::string_view s);
// Pieces between runs of Unicode white space; empty pieces are dropped.
std::vector<std::string_view> fields(std::string_view s);

// Lower case by Unicode simple case mapping (ASCII and the common Latin, Greek, Cyrillic ranges).
std::string to_lower(std::string_view s);
// Unicode simple case-insensitive equality (as Go's strings.EqualFold).
bool equal_fold(std::string_view a, std::string_view b);

}  // namespace hv
