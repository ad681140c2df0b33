/*
 * Cuts the quoted texts out of the guide's table and compares them with format strings.
 * log_table_texts() walks the guide line by line, remembers whether it is inside the wanted
 * section and takes the first cell of each row there. Both comparisons read their texts through
 * symbols(), so a verb counts as one unit and "%%" equals "%". No state outlives a call.
 */
#include "docs/log_table.h"

#include <cctype>
#include <cstring>

namespace hv::docs {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The first cell of a table row, "| a | b |" -> "a"; "\|" stands for a bar inside a cell.
std::string first_cell(std::string_view row) {
  std::string cell;
  for (size_t i = 1; i < row.size() && row[i] != '|'; ++i) {
    // Steps over the backslash so the bar is appended as text instead of ending the cell: "c \| d"
    // gives "c | d". Any other backslash is kept.
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') ++i;
    cell += row[i];
  }
  return std::string(trim(cell));
}

}  // namespace

std::vector<TableText> log_table_texts(std::string_view guide) {
  std::vector<TableText> out;
  bool in_section = false;
  int line_no = 0;
  for (size_t at = 0; at < guide.size();) {
    size_t nl = guide.find('\n', at);
    std::string_view line = guide.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? guide.size() : nl + 1;
    ++line_no;
    // A "### " heading does not start with "## ", so subsections stay inside the section; the next
    // "## " heading ends it.
    if (line.starts_with("## ")) in_section = trim(line.substr(3)) == "Log lines";
    if (!in_section || !line.starts_with("|")) continue;
    std::string cell = first_cell(line);
    if (cell == "Line" || cell.find_first_not_of("-: ") == std::string::npos) continue;  // header, rule
    size_t found = 0;
    for (size_t q = cell.find('"'); q != std::string::npos; q = cell.find('"', q)) {
      size_t end = cell.find('"', q + 1);
      if (end == std::string::npos) break;
      out.push_back({line_no, cell.substr(q + 1, end - q - 1)});
      ++found;
      q = end + 1;
    }
    if (found == 0) out.push_back({line_no, ""});
  }
  return out;
}

std::vector<Symbol> symbols(std::string_view f) {
  std::vector<Symbol> out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out.push_back({false, std::string(1, f[i])});
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out.push_back({false, "%"});
      ++i;
      continue;
    }
    // %[flags][width][.precision]verb; a percent sign followed by anything else is itself.
    size_t j = i + 1;
    while (j < f.size() && std::strchr("-+# 0", f[j])) ++j;
    while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
    if (j < f.size() && f[j] == '.') {
      ++j;
      while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
    }
    if (j < f.size() && std::isalpha(static_cast<unsigned char>(f[j]))) {
      out.push_back({true, std::string(f.substr(i, j - i + 1))});
      i = j;
    } else {
      // i stays on the percent sign, so what follows is read again as literals: "%)" gives "%" and
      // ")".
      out.push_back({false, "%"});
    }
  }
  return out;
}

bool same_line(std::string_view format, std::string_view table_text) {
  return symbols(format) == symbols(table_text);
}

bool instance_of(std::string_view format, std::string_view table_text) {
  std::vector<Symbol> f = symbols(format), t = symbols(table_text);
  // can[i][j]: f[i..] matches t[j..]; a verb of the format takes one or more symbols.
  std::vector<std::vector<char>> can(f.size() + 1, std::vector<char>(t.size() + 1, 0));
  can[f.size()][t.size()] = 1;
  for (size_t i = f.size(); i-- > 0;) {
    for (size_t j = t.size(); j-- > 0;) {
      if (f[i].verb) {
        // The verb either ends at t[j] or takes t[j] and goes on, which needs can[i][j + 1] first;
        // hence j runs downwards. The last column is 0 above the corner, so a verb cannot match
        // nothing. For "a%s" against "abc", the verb takes "b" and "c".
        can[i][j] = can[i + 1][j + 1] || can[i][j + 1];
      } else {
        can[i][j] = f[i] == t[j] && can[i + 1][j + 1];
      }
    }
  }
  return can[0][0];
}

}  // namespace hv::docs
