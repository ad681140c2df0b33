// The machine's processes as /proc shows them to the agent: whether a process is the agent's own,
// and whether a program the owner named is running. A process that /proc hides (another user's,
// under hidepid= or a unit's ProtectProc=invisible) cannot be seen here at all, and the executable
// of another user's process cannot be read without privileges: only its name (comm) can.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace hv::machine {

// Whether `pid` is this process or one of its descendants, following each parent up from
// ROOT/PID/stat. A process that is gone or hidden is not this agent's.
bool own_process(int64_t pid, const std::string& proc_root = "/proc");

// The name of process `pid` (ROOT/PID/comm, without its newline); empty when it is gone or hidden.
std::string process_name(int64_t pid, const std::string& proc_root = "/proc");

// The program names of a list such as HV_EXCLUSIVE_PROGRAMS: split at commas, blanks around each
// name dropped, empty entries skipped. A name with a '/' is refused: a process is known by its
// name, not by a path.
hv::Result<std::vector<std::string>> parse_program_names(std::string_view value);

// Watches for programs by name: a process counts when its name (/proc/PID/comm, which the kernel
// cuts to 15 bytes: a longer name counts when it begins with a 15-byte comm) or the base name of
// its executable (/proc/PID/exe, where readable) is one of the names. A look lists the processes
// and reads the names of the new ones (at each of their first five looks, so that a fork that
// execs the program a moment later, or a program that renames itself as it starts, is seen as the
// program) and of a thirtieth of the others, in turn: a process that becomes a named program long
// after its start is seen within thirty looks. Reading every name at every look would cost
// milliseconds a second on a busy desktop. The executable is read again only when the name changed.
class ProgramWatch {
 public:
  explicit ProgramWatch(std::vector<std::string> names, std::string proc_root = "/proc");

  struct Found {
    std::string name;  // the name of the list it matched
    int64_t pid = 0;
  };
  // The first process running a named program (this process aside), or nullopt; fails when
  // /proc cannot be listed.
  hv::Result<std::optional<Found>> look();

 private:
  struct Seen {
    std::string comm;
    std::string exe;  // the executable's base name; empty where it cannot be read
    unsigned reads = 0;  // the looks that read its name
    uint64_t look = 0;   // the last look that listed it
  };
  const std::string* match(const Seen& s) const;

  std::vector<std::string> names_;
  std::string proc_root_;
  std::unordered_map<int64_t, Seen> seen_;
  uint64_t looks_ = 0;
};

}  // namespace hv::machine
