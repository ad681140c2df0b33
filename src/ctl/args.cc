/*
 * Turns the program's arguments into one Command and holds the usage text. Parsing goes in order:
 * leading options, then the verb, then that verb's own flags and positional argument. Each branch
 * removes from the remaining arguments what it understands, so one check at the end rejects the
 * leftovers for every verb. Nothing here talks to the agent; an error is returned as text for the
 * caller to print.
 */
#include "base/format.h"
#include "base/numbers.h"
#include "ctl/ctl.h"

namespace hv::ctl {

const std::string& usage() {
  static const std::string kText =
      "usage: hv-agentctl [-i INSTANCE|SOCKET] COMMAND [ARGUMENTS]\n"
      "\n"
      "Asks the hv-agent of this machine what it is doing, and tells it to wait.\n"
      "\n"
      "commands:\n"
      "  status [--json]            what the agent is doing now, and its last 24 hours\n"
      "  pause [--now] [DURATION]   take no work for DURATION (90m, 2h30m; at most a year), or until\n"
      "                             resumed; a running unit finishes first, or at once with --now\n"
      "  resume                     end a pause\n"
      "  units [--json] [N]         the last N units (10 unless given, at most 100)\n"
      "\n"
      "options:\n"
      "  -i INSTANCE   the agent of one GPU (hv-agent@INSTANCE), or the path of a control socket;\n"
      "                without it, the one agent running here (or HV_CONTROL_SOCKET's)\n"
      "  -h, --help    show this text\n"
      "\n"
      "exit status: 0 done, 1 the agent could not do it, 2 usage error or invalid duration,\n"
      "3 no agent running, 4 not allowed (root, the agent's user or a member of group hv-agent)\n";
  return kText;
}

Result<Command> parse_args(const std::vector<std::string>& args) {
  Command cmd;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      cmd.help = true;
      return cmd;
    }
    if (a == "-i") {
      if (i + 1 >= args.size()) return fail(Error::make("-i needs an instance or a socket path"));
      cmd.target = args[++i];
      continue;
    }
    // The attached form: "-igpu0" gives the target "gpu0". A "-" as the third character is not
    // taken, so "-i-x" ends the option loop and is then read as the verb.
    if (a.size() > 2 && a.rfind("-i", 0) == 0 && a[2] != '-') {
      cmd.target = a.substr(2);
      continue;
    }
    break;
  }
  if (i >= args.size()) return fail(Error::make("no command given (status, pause, resume, units)"));
  const std::string verb = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // Removes the first occurrence only, wherever it stands; a repeated flag stays in rest and fails
  // the final check. Taking flags out first lets "units --json 5" and "units 5 --json" both leave
  // the count at rest[0].
  auto take_flag = [&rest](std::string_view flag) {
    for (auto it = rest.begin(); it != rest.end(); ++it) {
      if (*it == flag) {
        rest.erase(it);
        return true;
      }
    }
    return false;
  };
  // Help is looked for before the verb is checked, so an unknown verb followed by --help still
  // shows the usage.
  for (const std::string& a : rest) {
    if (a == "-h" || a == "--help") {
      cmd.help = true;
      return cmd;
    }
  }
  if (verb == "status") {
    cmd.request.verb = control::Verb::kStatus;
    cmd.json = take_flag("--json");
  } else if (verb == "resume") {
    cmd.request.verb = control::Verb::kResume;
  } else if (verb == "units") {
    cmd.request.verb = control::Verb::kUnits;
    cmd.json = take_flag("--json");
    cmd.request.units = 10;
    // A leading "-" is left for the final check, so "units -5" is reported as an unexpected
    // argument, not as an invalid count.
    if (!rest.empty() && !rest[0].starts_with("-")) {
      std::optional<int64_t> n = parse_int64(rest[0]);
      if (!n || *n < 1 || *n > control::kMaxUnits) {
        return fail(errorf("units: invalid count %q: want 1 to %d", rest[0], control::kMaxUnits));
      }
      cmd.request.units = *n;
      rest.erase(rest.begin());
    }
  } else if (verb == "pause") {
    cmd.request.verb = control::Verb::kPause;
    cmd.request.now = take_flag("--now");
    if (!rest.empty() && !rest[0].starts_with("-")) {
      Result<std::chrono::nanoseconds> d = control::parse_pause_duration(rest[0]);
      if (!d) return fail(d.error());
      cmd.request.pause = *d;
      rest.erase(rest.begin());
    }
  } else {
    return fail(errorf("unknown command %q (status, pause, resume, units)", verb));
  }
  if (!rest.empty()) return fail(errorf("%s: unexpected argument %q", verb, rest[0]));
  return cmd;
}

}  // namespace hv::ctl
