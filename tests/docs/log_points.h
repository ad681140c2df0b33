// The log points of the agent's sources: every call of the logger, with the format text it logs.
// The operator's guide lists these texts; the guide's test reads them from here, so a new or
// reworded line cannot slip past the table.
//
// A call's message is read as
//   - string literals, adjacent ones joined (a format split over lines): logf("a " "b", ...);
//   - sprintf of such literals: say(s, sprintf("selfupdate: %v", err));
//   - a call of a helper in the sources whose every return is one of the above: the helper's
//     formats, e.g. log_message(progress_line(...)).
// Anything else (a variable, an error's text) has no format here and is reported as unread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hv::docs {

struct SourceFile {
  std::string path;  // as shown in messages, e.g. "src/agent/run.cc"
  std::string text;
};

struct LogPoint {
  std::string path;
  int line = 0;
  std::vector<std::string> formats;  // empty when the message could not be read
  std::string message;               // the message argument as written, tokens joined
};

// The logger's entry points and the position of their message argument. say() is the updater's
// helper that hands its line to the logger (or to a test's logger).
struct LogFunction {
  std::string_view name;
  size_t message_arg;
};
inline constexpr LogFunction kLogFunctions[] = {
    {"logf", 0},          {"log_warnf", 0}, {"log_errorf", 0}, {"fatalf", 0},
    {"log_message", 0},   {"fatal_message", 0}, {"say", 1},
};

// Every call of a function of kLogFunctions in the files, in file order.
std::vector<LogPoint> find_log_points(const std::vector<SourceFile>& files);

// The .cc and .h files below root/src, paths relative to root; the logger's own files are left
// out, since they define the entry points rather than call them.
std::vector<SourceFile> read_agent_sources(const std::string& root);

}  // namespace hv::docs
