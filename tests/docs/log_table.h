// The log-line table of the operator's guide (docs/operators.md, section "Log lines") and how its
// rows meet the formats of the code.
//
// Notation: the Line column quotes the format text of the code as it stands, verbs included
// ("unit %s: done in %s, %d tokens out", "%.1f tok/s"); a percent sign may be written "%" or
// "%%". A cell may quote more than one text. A row may also spell out what a pass-through
// placeholder holds, e.g. "selfupdate: REFUSING non-https artifact url" for "selfupdate: %v";
// such a row shows an operator the line, but only the format's own text counts as its row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hv::docs {

struct TableText {
  int line = 0;  // in the guide
  std::string text;
};

// The quoted texts of the Line column of every table in the section "## Log lines". A row whose
// Line cell quotes nothing is returned with an empty text, so that a test can name it.
std::vector<TableText> log_table_texts(std::string_view guide);

// A format or table text read as a sequence of symbols: one per literal byte, one per verb.
struct Symbol {
  bool verb = false;
  std::string text;  // the byte, or the verb as written ("%s", "%.1f")
  bool operator==(const Symbol&) const = default;
};
std::vector<Symbol> symbols(std::string_view format);

// The table text is the format itself.
bool same_line(std::string_view format, std::string_view table_text);

// The table text is a line the format can produce with its placeholders filled in, verbs of the
// table standing for whatever they stand for (same_line included).
bool instance_of(std::string_view format, std::string_view table_text);

}  // namespace hv::docs
