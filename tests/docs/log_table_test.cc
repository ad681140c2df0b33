// The log-line table of docs/operators.md against the log points of src/: every line the agent
// can log has its row, and every row is a line the agent logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "docs/log_points.h"
#include "docs/log_table.h"

namespace hv::docs {
namespace {

const std::string kGuide = "docs/operators.md";

// Log calls whose message is a value, not a format, and why the table needs no row for them.
struct PassThrough {
  // Compared for equality with the path and message of a LogPoint, so moving a call to another
  // file or renaming its argument needs a change here too. One entry covers every call in that
  // file with the same message.
  std::string path;
  std::string message;
  std::string why;
};
const std::vector<PassThrough> kPassThroughs = {
    {"src/updater/exe.cc", "line", "say() hands its caller's line on; the callers are log points of their own"},
    {"src/agent/run.cc", "err.text()", "the fatal error that ends a run; the guide lists those below the table"},
    {"src/agent/main.cc", "opts.error().text()", "a bad command line, fatal; the usage text tells the rest"},
    {"src/agent/main.cc", "watched.error().text()", "the signal watcher's thread refused, fatal; the guide lists those below the table"},
};

// A file that cannot be opened gives an empty string, not an error; callers have to notice that
// themselves.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string where(const LogPoint& p) { return p.path + ":" + std::to_string(p.line); }

std::vector<LogPoint> agent_log_points() { return find_log_points(read_agent_sources(HV_SOURCE_DIR)); }

std::vector<TableText> guide_texts() { return log_table_texts(read_text(std::string(HV_SOURCE_DIR) + "/" + kGuide)); }

// Compares with same_line(), so a row that merely spells out a placeholder does not count. Missing
// formats are gathered into one message, so a single run names them all.
TEST(LogTable, HasARowForEveryLineTheAgentLogs) {
  // Keyed by format: a text logged from several places needs one row, and is reported once with
  // all its places.
  std::map<std::string, std::vector<std::string>> formats;  // format -> where it is logged
  for (const LogPoint& p : agent_log_points()) {
    for (const std::string& f : p.formats) formats[f].push_back(where(p));
  }
  // Without log points the loop below would have nothing to check and the test would pass; the
  // same goes for a wrong source directory.
  ASSERT_FALSE(formats.empty()) << "no log points found below " << HV_SOURCE_DIR << "/src";
  // An unreadable guide ends up here as an empty list, so the failure names the guide instead of
  // listing every format as missing.
  std::vector<TableText> rows = guide_texts();
  ASSERT_FALSE(rows.empty()) << "no log-line table in " << kGuide;

  std::string missing;
  for (const auto& [format, at] : formats) {
    bool found = std::any_of(rows.begin(), rows.end(), [&](const TableText& r) { return same_line(format, r.text); });
    if (found) continue;
    missing += "  \"" + format + "\"  (";
    for (size_t i = 0; i < at.size(); ++i) missing += (i ? ", " : "") + at[i];
    missing += ")\n";
  }
  EXPECT_TRUE(missing.empty()) << kGuide << ", section \"Log lines\", has no row for these lines; quote the format "
                         << "text as the code writes it:\n"
                         << missing;
}

// The reverse direction uses the looser instance_of(), since a row may spell out what a
// placeholder holds. A format that is nothing but a verb would therefore accept any row with text
// in it.
TEST(LogTable, EveryRowIsALineTheAgentLogs) {
  std::set<std::string> formats;
  // Calls whose message could not be read have no formats and add nothing here, so a row cannot be
  // justified by a pass-through call.
  for (const LogPoint& p : agent_log_points()) formats.insert(p.formats.begin(), p.formats.end());
  std::string stale;
  for (const TableText& r : guide_texts()) {
    // Reported apart from the stale rows: an empty text can match no format with symbols in it,
    // and quoting it would not tell the reader what is wrong.
    if (r.text.empty()) {
      stale += "  line " + std::to_string(r.line) + ": a row that quotes no line\n";
      continue;
    }
    bool logged = std::any_of(formats.begin(), formats.end(), [&](const std::string& f) { return instance_of(f, r.text); });
    if (!logged) stale += "  line " + std::to_string(r.line) + ": \"" + r.text + "\"\n";
  }
  EXPECT_TRUE(stale.empty()) << "rows of " << kGuide << " that no log call in src/ writes (reworded or removed lines?):\n"
                       << stale;
}

// A log call whose text this test cannot read would be a line the table could silently miss.
TEST(LogPoints, EveryCallHasAFormatOrIsAKnownPassThrough) {
  // Kept in a variable because the list is checked both ways: each unread call against
  // kPassThroughs, then each entry against the calls.
  std::vector<LogPoint> points = agent_log_points();
  std::string unread;
  for (const LogPoint& p : points) {
    if (!p.formats.empty()) continue;
    bool known = std::any_of(kPassThroughs.begin(), kPassThroughs.end(),
                             [&](const PassThrough& k) { return k.path == p.path && k.message == p.message; });
    if (!known) unread += "  " + where(p) + ": " + p.message + "\n";
  }
  EXPECT_TRUE(unread.empty()) << "log calls whose message is not a literal format, an sprintf of one, or a helper "
                        << "returning those; write the format out or list the call in kPassThroughs:\n"
                        << unread;
  for (const PassThrough& k : kPassThroughs) {
    bool used = std::any_of(points.begin(), points.end(), [&](const LogPoint& p) {
      // The call must still be unread: once its message becomes a readable format, the entry
      // counts as outdated even though path and message match.
      return p.formats.empty() && p.path == k.path && p.message == k.message;
    });
    EXPECT_TRUE(used) << "kPassThroughs names " << k.path << ": " << k.message << ", which is no longer there";
  }
}

TEST(LogPoints, ReadsLiteralsAcrossLinesSprintfAndHelpersAndSkipsTheRest) {
  const std::string src = R"src(// logf("in a comment %s", x);
/* log_message("in a block comment"); */
#define X logf("in a macro")
void log_message(std::string_view message);
std::string progress(int done, int total) {
  if (total < 0) return sprintf("fetching: %d", done);
  return hv::sprintf("fetching: %d of %d", done, total);
}
std::string opaque() { return name_; }
void run() {
  logf("split over "
       "two lines: %s", a);
  say(s, sprintf("selfupdate: %v", err));
  say(s, "selfupdate: staged");
  log_message(progress(1, 2));
  hv::log_message("qualified, \"quoted\"");
  fatal_message(err.text());
  log_message(opaque());
  std::string t = "logf(\"in a string\")";
  double y = std::logf(2.0f);
  obj.say("member, not the updater's helper");
  char c = '"'; logf(R"x(raw "%s")x", c);
}
)src";
  struct Want {
    int line;
    std::vector<std::string> formats;
    std::string message;  // checked where no format could be read
  };
  const std::vector<Want> want = {
      {11, {"split over two lines: %s"}, ""},
      {13, {"selfupdate: %v"}, ""},
      {14, {"selfupdate: staged"}, ""},
      {15, {"fetching: %d", "fetching: %d of %d"}, ""},
      {16, {"qualified, \"quoted\""}, ""},
      {17, {}, "err.text()"},
      {18, {}, "opaque()"},
      {22, {"raw \"%s\""}, ""},
  };
  std::vector<LogPoint> got = find_log_points({{"x.cc", src}});
  // Stops the test on a mismatch, since the loop indexes got by the size of want; it also catches
  // calls that should have been skipped.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].line);
    EXPECT_EQ(got[i].line, want[i].line);
    EXPECT_EQ(got[i].formats, want[i].formats);
    if (want[i].formats.empty()) {
      EXPECT_EQ(got[i].message, want[i].message);
    }
  }
}

// Being the same line implies being an instance, so no case has same true and instance false. Only
// verbs of the format act as wildcards: "stopped" does not match "stopped %s", because the row's
// extra symbols have no counterpart.
TEST(LogTable, RowNotationMatchesTheFormatText) {
  struct Case {
    std::string format, row;
    bool same, instance;
  };
  const std::vector<Case> cases = {
      {"unit %s: done in %s, %d tokens out", "unit %s: done in %s, %d tokens out", true, true},
      {"downloading %s: %s of %s (%d%%), %s", "downloading %s: %s of %s (%d%), %s", true, true},
      {"downloading %s: %s of %s (%d%%), %s", "downloading %s: %s of %s (%d%%), %s", true, true},
      {"reported %s, %d MB VRAM, %.1f tok/s", "reported %s, %d MB VRAM, %.1f tok/s", true, true},
      // Another verb is another line: %q quotes, %.1f is not %f.
      {"unit %s: model %q is not in the local cache", "unit %s: model %s is not in the local cache", false, true},
      {"reported %.1f tok/s", "reported %f tok/s", false, true},
      // A row spelling out a pass-through is an instance of the format, never the format's row.
      {"selfupdate: %v", "selfupdate: REFUSING update %s: manifest signature invalid", false, true},
      {"unit %s: %s", "unit %s: llamacpp: %s output incomplete (no timing report); ran it again", false, true},
      // A placeholder stands for some text, not for none; the literal text must be all there.
      {"not in the catalog: %s", "not in the catalog: ", false, false},
      {"poll failed: %v", "poll failed", false, false},
      {"node claimed; starting work", "node claimed; starting work.", false, false},
      {"stopped", "stopped %s", false, false},
  };
  for (const Case& c : cases) {
    // Names both texts, as several cases share a format and the expectations alone would not tell
    // which one failed.
    SCOPED_TRACE(c.format + " | " + c.row);
    EXPECT_EQ(same_line(c.format, c.row), c.same);
    EXPECT_EQ(instance_of(c.format, c.row), c.instance);
  }
}

TEST(LogTable, ReadsTheQuotedTextsOfTheLineColumnOfTheLogSectionOnly) {
  const std::string guide =
      "## Files\n"
      "| Line | Meaning |\n"
      "|---|---|\n"
      "| \"not a log line\" | elsewhere |\n"
      "## Log lines\n"
      "\n"
      "### Start-up\n"
      "| Line | Meaning | What to do |\n"
      "|---|---|---|\n"
      "| \"a %s\", \"b %d\" | two lines | \"not the Line column\" |\n"
      "| \"c \\| d\" (any other) | a bar | nothing |\n"
      "| no quotes | | |\n"
      "## Backing up\n"
      "| \"after the section\" | |\n";
  std::vector<TableText> got = log_table_texts(guide);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].line, 10);
  EXPECT_EQ(got[0].text, "a %s");
  EXPECT_EQ(got[1].text, "b %d");
  EXPECT_EQ(got[2].text, "c | d");
  EXPECT_EQ(got[3].line, 12);
  EXPECT_EQ(got[3].text, "");
}

}  // namespace
}  // namespace hv::docs
