// Power-cut trials see what an operation asked of the file system, in order: the operation runs in
// a forked child with strace attached, and its file calls come back as events. A power cut keeps
// only what was synced, so the order of writes, syncs and renames is what decides what survives.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hv::testing {

// The file calls a trial looks at; strace is asked for these alone.
inline constexpr const char* kTracedCalls =
    "openat,write,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,link,linkat,mkdir";

struct FileEvent {
  enum Kind {
    kCreate,   // path: a file opened with O_CREAT
    kWrite,    // path: data written to the file open under that name
    kSync,     // path: fsync or fdatasync of a file or a directory
    kRename,   // path onto to
    kLink,     // path linked as to
    kUnlink,   // path
    kMkdir,    // path
    kSuccess,  // the operation reported success here (report_success)
  };
  Kind kind;
  std::string path;
  std::string to;
};

struct Trace {
  int exit_code = -1;              // the child's exit status; -1 when a signal ended it
  std::vector<FileEvent> events;   // successful calls only, in the order strace saw them end
  std::string raw;                 // strace's output, for failure messages
};

// Marks the moment the operation tells its caller that it succeeded: a write to descriptor -1,
// which fails and changes nothing, but shows in the trace.
void report_success();

// Runs op in a forked child, strace attached before op starts (threads and children followed);
// the child exits with op's result. Fails when strace cannot be run or attach.
hv::Result<Trace> trace_child(const std::function<int()>& op);

// The events of one strace output ("PID call(args) = result" lines, calls split between threads
// joined again), with every path made absolute.
std::vector<FileEvent> parse_strace(const std::string& output);

}  // namespace hv::testing
