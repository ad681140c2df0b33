// Prints the hv-agent(1) manual page in roff. The OPTIONS section comes from the same option table
// that drives parsing and the usage text, so the page cannot drift from `hv-agent -h`; the rest is
// written here. Run at build time; the output is gzipped and installed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <hv/build_config.h>
#include "agent/options.h"

namespace {

using hv::agent::OptionDef;

// Escapes text for roff: backslashes, dashes (so they stay ASCII hyphen-minus when rendered and
// can be searched for), and a leading dot or quote that would start a request.
std::string esc(std::string_view s) {
  // The text is copied byte by byte in a single pass, so a backslash written for one character is
  // not escaped again by a later step. It must be plain text: passing roff markup would turn \fB
  // into \efB, which prints the letters instead of switching the font. Callers therefore escape
  // names, help texts and values on their own and put the markup around the result.
  std::string out;
  for (char c : s) {
    // A bare backslash would start a roff escape sequence and swallow what follows it; \e prints
    // one instead. For example, a\b comes out as a\eb.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // The name max-runtime becomes max\-runtime. A bare dash may be rendered as a typographic
      // hyphen, and then an option copied from the page would not work in a shell.
      out += "\\-";
    } else {
      out += c;
    }
  }
  // The \& prints nothing and has no width, but it keeps the dot or quote from being the first
  // character of the line: .part becomes \&.part. Testing the escaped text is enough, because the
  // loop copies both characters unchanged. Only the very start is looked at, so the text should be
  // a single line. In the middle of a line the added \& does no harm.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// What the table cannot say: where a default comes from when it is not a constant, and how an
// option meets the environment. Keyed by option name; a key that names no option is a build error.
const std::map<std::string_view, std::string_view>& option_notes() {
  // The values are finished roff and reach the page without esc, so dashes in program names and
  // every font change are written out here with doubled backslashes. Each note starts a line of
  // its own and must not begin with a dot or a single quote. The map is built on the first call
  // and the same object is returned afterwards, which lets main compare iterators taken from
  // separate calls. If a key were listed twice, one of its notes would be dropped, and the count
  // in main would not notice.
  static const std::map<std::string_view, std::string_view> kNotes = {
      {"state", "That is \\fB$XDG_CONFIG_HOME/halvorn/node.json\\fR, or "
                "\\fB$HOME/.config/halvorn/node.json\\fR when \\fBXDG_CONFIG_HOME\\fR is unset or blank. "
                "The model cache and the output files follow this file's directory."},
      {"headless", "Use it on servers without a desktop session; the system service passes it."},
      {"executor", "The stub runs no model and answers at once; real work needs \\fBllamacpp\\fR."},
      {"llama-bin", "When \\fBllama\\-completion\\fR is on \\fBPATH\\fR, it is run in place of that default. "
                    "Since llama.cpp b7348, \\fBllama\\-cli\\fR is a chat program that echoes prompts and prints "
                    "no timing report, and releases from August 2026 on refuse the agent's units altogether: "
                    "install \\fBllama\\-completion\\fR."},
      {"claim-owner", "The token is visible in the process list; keep it out of shared command lines."},
      {"max-runtime", "Under a service manager that restarts the agent on exit, this becomes a periodic restart."},
      {"no-selfupdate", "Self-update is also off when \\fBHV_NO_SELFUPDATE\\fR is exactly \\fB1\\fR."},
      {"channel", "\\fBHV_CHANNEL\\fR, when set and not blank, replaces this default."},
  };
  return kNotes;
}

// Everything up to the first generated option entry, as ready roff. In a raw string the
// backslashes stand as roff reads them, not doubled as in the notes. When rewrapping prose, let no
// line begin with a dot or a single quote, or roff takes it for a request and the line vanishes
// from the page. The text has to end with a line break, because main appends .TP directly after
// it. The empty argument of .TH is the page's date. With .nh words are not hyphenated, so paths
// and names stay whole.
const char* k_header = R"(.TH HV-AGENT 1 "" "hv-agent @VERSION@" "User Commands"
.nh
.ad l
.SH NAME
hv-agent \- lend this machine's idle GPU to a control plane for language-model inference
.SH SYNOPSIS
.B hv-agent
.RI [ options ]
.SH DESCRIPTION
.B hv-agent
is a long-running agent. On its first start it creates a node identity, enrolls with the control
plane over HTTPS and prints a claim code on standard output; the machine's owner enters the code on
the service's claim page (or the agent claims itself with \fB\-\-claim\-owner\fR). Once claimed, it
reports its model cache and GPU, and asks for work units while nobody uses the machine: no keyboard
or pointer input in the desktop session for \fB\-\-idle\-threshold\-seconds\fR and an idle GPU.
Each unit runs through
llama.cpp (or the synthetic stub), its output is written to a file and the result is submitted.
When the user comes back the running unit is abandoned and the control plane leases it elsewhere.
.PP
Beside the work the agent keeps itself up to date from signed releases, swapping its own executable
once no unit runs and restarting. Log lines go to standard error, the claim notice to standard
output. SIGINT, SIGTERM, SIGHUP and \fB\-\-max\-runtime\fR stop it in an orderly way.
SIGHUP does not when the agent was started with it ignored (under \fBnohup\fR).
.SH OPTIONS
Options take one or two leading dashes. A value follows after \fB=\fR or as the next argument; a
switch is set by its name alone or by \fB=true\fR or \fB=false\fR. Durations are written as
\fB250ms\fR, \fB5s\fR, \fB1m30s\fR or \fB2h\fR. Parsing stops at the first argument that is not an
option.
)";

// This text continues the OPTIONS section: its first entry, for the help switch, follows the last
// one generated from the table, and only then do the other sections begin. Defaults and limits
// quoted here, such as 5m or the 15 seconds, are plain prose that no check compares with the
// agent, so a change there has to be repeated here by hand. Of the two placeholders main fills
// only @DOCDIR@ in this text; @VERSION@ would be printed as it stands.
const char* k_trailer = R"(.TP
.BR \-h ", " \-\-help
Print the usage text and exit.
.SH ENVIRONMENT
.TP
.B HV_CHANNEL
The release channel when \fB\-\-channel\fR is not given; white space around it is ignored, and a
blank value means \fBstable\fR.
.TP
.B HV_NO_SELFUPDATE
Exactly \fB1\fR switches the self-update off, as \fB\-\-no\-selfupdate\fR does (for containers,
whose image is updated instead). Any other value, \fBtrue\fR or \fB1\fR with blanks included,
leaves it on.
.TP
.B HV_METRICS_FILE
When set and not blank, the agent keeps its metrics in this file in Prometheus' text format, for
node exporter's textfile collector: its state, units by outcome, tokens, poll failures, model
cache, GPU memory and self-update. The file is replaced whole at start, at each change of state,
every 15 seconds and as the agent stops, with mode 0644; its temporaries beside it are named
\fB.\fIname\fB.tmp\-*\fR. Its directory must be writable by the agent (under the system unit,
add it to \fBReadWritePaths=\fR in a drop-in). A write that fails is logged once, and the agent
goes on. A path that is the identity file or the salt, lies directly in the state or configuration
directory, or anywhere under the models or outputs directory is a fatal error at start. With
\fBHV_INSTANCE\fR set, the file name gets \fB\-\fIinstance\fR before its extension. Once the node
is enrolled every sample has a \fBnode\fR label with its node id. The operator's guide lists the
metrics and example alerts.
.TP
.B HV_CONTROL_SOCKET
Where the agent listens for \fBhv\-agentctl\fR(1), as an absolute path; its directory is made
when missing and must belong to the agent's user and be writable by nobody else. Unset or blank:
\fB$RUNTIME_DIRECTORY/control.sock\fR under the system units (\fB/run/hv\-agent\fR, or
\fB/run/hv\-agent/\fIinstance\fR), \fB/run/hv\-agent\fR[\fB/\fIinstance\fR]\fB/control.sock\fR
for root, else \fB$XDG_RUNTIME_DIR/hv\-agent\fR[\fB/\fIinstance\fR]\fB/control.sock\fR; without
either, no socket. Root, the agent's own user and, for the system units, the members of the group
\fBhv\-agent\fR may use it. A relative path is a fatal error at start.
.TP
.B HV_SYSFS_ROOT
Where the kernel's sysfs is read (\fB/sys\fR when unset or blank), for a container that mounts the
host's elsewhere. The agent reads the runtime power state of the NVIDIA GPUs there: while every one
is suspended the GPU counts as idle, and it is not asked, so as not to wake it. It reads the power
supplies there too, for \fBHV_ON_BATTERY\fR.
.TP
.B HV_ON_BATTERY
What the agent does while the machine runs on its own battery: \fBstand\-down\fR (the default, also
when unset or blank) asks for no work and abandons a running unit until the machine is on mains
power again; \fBwork\fR lets it work on. The power supplies are read below \fBHV_SYSFS_ROOT\fR:
a system battery discharging with no mains adapter or USB power-delivery charger online is
battery power. Peripheral batteries (scope \fBDevice\fR), a UPS and machines without a battery
never count. Any other value is a fatal error at start.
.TP
.B HV_WORK_HOURS
When the machine may work: one or more windows separated by commas, each an optional day or range
of days (\fBMon\fR ... \fBSun\fR) and \fIHH\fB:\fIMM\fB\-\fIHH\fB:\fIMM\fR of local time, e.g.
\fB22:00\-07:00\fR or \fBMon\-Fri 18:00\-08:00, Sat\-Sun 00:00\-24:00\fR. A window that crosses
midnight belongs to the day it starts; the time zone is the system's (\fB/etc/localtime\fR or
\fBTZ\fR), daylight-saving changes included. Outside every window the agent asks for no work, a
running unit is abandoned, and the log says when work resumes. Unset or blank: at any hour. A
malformed value is a fatal error at start that quotes the value and the part at fault.
.TP
.B HV_INSTANCE
Set by the per-GPU unit \fBhv\-agent@.service\fR to its instance name; not meant to be set by hand.
It goes into the name of the \fBHV_METRICS_FILE\fR, so that the instances, which share one
environment file, each write their own.
.TP
.B HV_LLAMA_RESIDENT
How \fB\-\-executor llamacpp\fR runs units. \fB1\fR keeps the model loaded between units: the
agent starts llama.cpp's \fBllama\-server\fR (the one beside the completion program, else the one
on \fBPATH\fR) for the unit's model, on a Unix socket in a directory only the agent's user may
enter, sends each unit to it and keeps it for the next unit of the same model. The server ends
with the agent, is stopped when the agent stands down for the machine's owner, and after
\fBHV_LLAMA_RESIDENT_IDLE\fR without units. \fB0\fR runs the completion program once per unit,
again (up to three runs in all) when a run ends without its timing report. Unset or blank, the
default: the server wherever one is installed (with \fB\-\-llama\-bin\fR, only one beside that
program), else one run per unit; the line after the start line says which. Any other value is a
fatal error at start.
.TP
.B HV_GPU_MAX_TEMP
A GPU temperature in degrees Celsius (a whole number from 1 to 150). When the hottest of the
agent's GPUs (those \fBCUDA_VISIBLE_DEVICES\fR leaves) is at or above it, the agent stands down
and abandons a running unit, headless or not, until the GPU is at or below
\fBHV_GPU_RESUME_TEMP\fR. The temperature is read through NVML, else \fBnvidia\-smi\fR, before
each poll and once a second while a unit runs; one that cannot be read stands the agent down too.
Unset or blank, the default: no limit.
.TP
.B HV_GPU_RESUME_TEMP
With \fBHV_GPU_MAX_TEMP\fR, the temperature at or below which the agent works again (ten degrees
below the maximum when unset or blank, at least 0). It must be below the maximum; a value that is
not, is not a whole number, or is set without \fBHV_GPU_MAX_TEMP\fR is a fatal error at start.
.TP
.B HV_EXCLUSIVE_PROGRAMS
Program names, split at commas, whose running stands the agent down and abandons a running unit,
headless or not: games played with a controller, which no idle source sees. A process counts when
its name (\fI/proc/PID/comm\fR, which the kernel cuts to 15 bytes) or its executable's base name
is in the list. A name holding \fB/\fR is a fatal error at start. The system units hide other
users' processes (\fBProtectProc=invisible\fR): they need a drop-in with
\fBProtectProc=default\fR for this setting to see the owner's programs.
.TP
.B HV_LLAMA_RESIDENT_IDLE
How long the resident server stays without units before it is stopped, as a duration
(\fB5m\fR when unset or blank). A value that is not a positive duration is a fatal error at start.
.TP
.BR NOTIFY_SOCKET ", " WATCHDOG_USEC ", " WATCHDOG_PID ", " INVOCATION_ID
Set by systemd. With \fBNOTIFY_SOCKET\fR the agent sends \fBREADY=1\fR once its identity is
loaded or enrolled, a \fBSTATUS=\fR line with what it is doing (\fBsystemctl status\fR shows it),
and, with \fBWATCHDOG_USEC\fR (for this process, when \fBWATCHDOG_PID\fR is set), \fBWATCHDOG=1\fR at
half that interval from its work loop and while a unit runs within its lease. Under a service
manager (\fBNOTIFY_SOCKET\fR or \fBINVOCATION_ID\fR set) a self\-update replaces the program in the
same process, after \fBRELOADING=1\fR; elsewhere it starts the new executable and exits.
.TP
.B JOURNAL_STREAM
Set by systemd to the device and inode of the journal's stream. When it names standard error, each
log line starts with its priority (\fB<3>\fR errors, \fB<4>\fR warnings, \fB<6>\fR the rest) in place
of the date and time. Everywhere, control characters inside a message (line breaks, escape
sequences) are written escaped, so one message is one line.
.TP
.B XDG_CONFIG_HOME
When set and not blank, the configuration directory is \fB$XDG_CONFIG_HOME/halvorn\fR.
.TP
.B HOME
Otherwise the configuration directory is \fB$HOME/.config/halvorn\fR. With neither variable
there is no configuration directory: without \fB\-\-state\fR the agent exits at once, and with it
enrollment still fails, because the salt file lives there.
.TP
.BR WAYLAND_DISPLAY ", " XDG_RUNTIME_DIR
The Wayland compositor's socket, a name below \fBXDG_RUNTIME_DIR\fR or a path. Set, or with
\fBXDG_SESSION_TYPE\fR=\fBwayland\fR, the session counts as a Wayland one, and the time since the last
input comes from the compositor's ext\-idle\-notify\-v1 protocol (KDE Plasma, Sway and other
wlroots compositors, niri, COSMIC, Hyprland) or from the session bus below; the X display only when
none of them answers.
.TP
.B DBUS_SESSION_BUS_ADDRESS
The session bus, on which GNOME's Mutter answers \fBorg.gnome.Mutter.IdleMonitor\fR and some
desktops \fBorg.freedesktop.ScreenSaver\fR \fBGetSessionIdleTime\fR. Each call takes at most half
a second; a bus or compositor that stops answering is replaced by the next source, with one log
line. Idle inhibitors, as a film or a video call takes them, are read there too (GNOME's
\fBorg.gnome.SessionManager\fR, KDE's \fBorg.kde.Solid.PowerManagement.PolicyAgent\fR) and stand
the agent down like input.
.TP
.B DBUS_SYSTEM_BUS_ADDRESS
The system bus (default \fBunix:path=/run/dbus/system_bus_socket\fR), on which logind
(\fBorg.freedesktop.login1\fR) tells of idle inhibitors and of the machine going to sleep. While a
unit runs the agent holds a logind inhibitor lock of mode \fBdelay\fR for \fBsleep\fR; when
the machine goes to sleep it abandons the unit, lets the lock go and stands down until the machine
wakes. Without logind one line says so and sleep is not watched.
.TP
.BR XDG_SESSION_TYPE ", " XDG_CURRENT_DESKTOP
Hints: \fBwayland\fR marks a Wayland session without \fBWAYLAND_DISPLAY\fR, and a desktop list
naming \fBGNOME\fR asks Mutter before the compositor's protocol.
.TP
.B DISPLAY
The X display on which \fBxprintidle\fR(1) reads the time since the last input (it also needs the
display's \fBXAUTHORITY\fR): the idle source of an X11 session, and the last resort of a Wayland
one, where it reaches Xwayland and sees input to X11 windows only. The agent logs the source it
uses at its first verdict. Without any of these variables, or when no source answers, the idle
test is skipped and the machine counts as unattended: work runs whatever the user does.
.TP
.B PATH
Searched for \fBllama\-completion\fR, then \fBllama\-cli\fR (unless \fB\-\-llama\-bin\fR names
the program), \fBxprintidle\fR and \fBnvidia\-smi\fR (the latter also in /usr/bin,
/usr/local/nvidia/bin and /opt/nvidia/bin). The GPU is asked through the driver's management
library, \fBlibnvidia\-ml.so.1\fR (NVML, found by the dynamic loader, so \fBLD_LIBRARY_PATH\fR
counts), opened once and kept; \fBnvidia\-smi\fR answers where that library is missing or
fails. Without either the GPU counts as idle and no hardware report is sent.
.TP
.B CUDA_VISIBLE_DEVICES
When set, the agent looks at the GPUs it names and no others, as CUDA does, and so every
llama.cpp program the agent starts: the hardware report names the first of them, and the GPU
busy test judges them alone. It is read as CUDA reads it: a comma-separated list of GPU indices in \fBnvidia\-smi\fR's
order, or of GPU UUIDs (\fBGPU\-\fR...) or leading parts of them that name one GPU each. The list
ends before the first entry that names no GPU (\fB0,2,\-1,1\fR is GPUs 0 and 2). An empty value, a
GPU named twice, or MIG instances (\fBMIG\-\fR...) leave no GPU visible: the GPU then counts as
idle and no hardware report is sent. CUDA's own order puts the fastest GPU first unless
\fBCUDA_DEVICE_ORDER\fR is \fBPCI_BUS_ID\fR; set that too when naming GPUs by index, so that CUDA
and the agent mean the same GPU. Unset, every GPU counts. The template unit
\fBhv\-agent@.service\fR, one agent per GPU, sets it to its instance and
\fBCUDA_DEVICE_ORDER\fR to \fBPCI_BUS_ID\fR (see the operator's guide).
.TP
.BR HTTPS_PROXY ", " https_proxy ", " HTTP_PROXY ", " http_proxy ", " NO_PROXY ", " no_proxy
Proxies for the control plane, the release check and model downloads. Loopback addresses are
never proxied. The download of a self-update artifact always connects directly.
.TP
.BR SSL_CERT_FILE ", " SSL_CERT_DIR
A PEM bundle, or a directory of certificates, trusted in place of the system store.
.SH FILES
Paths below assume the default identity file; \fIconfig\fR is the configuration directory.
.TP
.I config/node.json
The identity file: node id, node secret, machine fingerprint and claim state, mode 0600. Back it
up: losing it orphans the node. Moved to another machine it keeps the node id and secret.
.TP
.I config/salt
The random salt of the machine fingerprint, mode 0600. Always in the configuration directory,
whatever \fB\-\-state\fR says.
.TP
.I config/models/
The model cache: \fIname\fB.gguf\fR model files (0644), their \fIname\fB.json\fR records (0600)
and \fB.part\-\fR temporaries of downloads under way.
.TP
.I config/outputs/job/unit\-attempt.txt
The output text of each work unit, mode 0600 in directories of 0700.
.TP
.IB executable .old
The previous executable, kept beside the running one after a self-update.
.TP
.IB dir /.hv\-agent\-update\-*
A self-update artifact while it is downloaded, beside the executable; removed by the next update
check if left behind. \fB.hv\-agent\-wtest\-*\fR is the start-up test that the directory is
writable. When it is not (a package-managed install), the agent logs a \fBselfupdate: DISABLED\fR
line once and leaves updates to the package manager.
.SH EXIT STATUS
.TP
.B 0
Help printed, \fB\-\-enroll\-only\fR finished, \fB\-\-once\fR completed its unit, stopped by
SIGINT, SIGTERM, SIGHUP or \fB\-\-max\-runtime\fR, or restarted into a new executable after a self-update.
.TP
.B 1
A fatal error: a bad option, an unreadable identity file, a refused enrollment or claim, or
another failure of start-up; the last log line says which.
.SH SEE ALSO
.BR systemctl (1),
.BR journalctl (1),
.BR nvidia\-smi (1),
.BR xprintidle (1)
.PP
The operator's guide, @DOCDIR@/operators.md.
)";

// Works on its own copy of the text, so the constants passed in stay untouched. A placeholder that
// does not occur leaves the text unchanged and raises no error, so a misspelled one would show up
// on the page.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. With "a" to "aa" in "aba", the match at 0 gives "aaba", the search
  // resumes at 2 and finds the one at 3, giving "aabaa", and the next search from 5 finds nothing.
  // The searched text must not be empty: it would match at every position and the loop would never
  // end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

// The only argument, when given, is the directory that holds the operator's guide.
int main(int argc, char** argv) {
  // The page documents the built-in defaults, not the environment of whoever builds it.
  ::unsetenv("HV_CHANNEL");

  // Pointers are sorted rather than entries, so the table keeps its own order. They point into the
  // table, which has to outlive the loop below.
  std::vector<const OptionDef*> sorted;
  for (const OptionDef& def : hv::agent::option_table()) sorted.push_back(&def);
  // Entries appear in the order of their names, whatever the order of the table: channel comes
  // before claim-owner, because h sorts before l.
  std::sort(sorted.begin(), sorted.end(), [](const OptionDef* a, const OptionDef* b) { return a->name < b->name; });

  // The page is collected in memory and written only at the end, so a failed check of the notes
  // leaves standard output empty. The version goes in without esc, inside a quoted argument of
  // .TH, so it must hold neither a double quote nor a backslash.
  std::string page = replace_all(k_header, "@VERSION@", hv::build::kVersion);
  // Counts the table entries that found a note. It equals the number of notes exactly when every
  // key matched, provided that no option name occurs twice in the table.
  size_t notes_used = 0;
  // Each piece added in this loop ends with a line break. That matters because roff knows .TP and
  // .BI as requests only at the start of a line; after an unfinished line they would be printed as
  // text.
  for (const OptionDef* def : sorted) {
    // .TP makes the next line the tag of an indented paragraph, and .BI sets its arguments
    // alternately in bold and italics. For max-runtime the tag line starts as .BI
    // "\-\-max\-runtime", so the option is bold and the word for its value, if one follows, is
    // italic.
    page += ".TP\n.BI \"\\-\\-" + esc(def->name) + "\"";
    // The blank stands inside the quotes because .BI joins its arguments without a space; outside
    // them it would be lost and the value's word would stick to the option name. A switch gets no
    // second argument.
    if (!hv::agent::is_switch(*def)) page += " \" " + esc(hv::agent::type_word(*def)) + "\"";
    // The help text opens a new line, the one place where a leading dot or quote would be read as
    // a request, which esc prevents.
    page += "\n" + esc(def->help);
    // Closes the sentence, since the default and the note are run on in the same paragraph. Only a
    // full stop counts as an ending, so a help text that ends in a closing bracket gets one too.
    if (!def->help.empty() && def->help.back() != '.') page += ".";
    page += "\n";
    // An empty text means there is no default to show, and the line is left out. This has to run
    // after HV_CHANNEL was removed from the environment at the top of main.
    if (std::string value = hv::agent::default_text(*def); !value.empty()) {
      // Only the value is escaped, not the font changes around it: a value of a-b gives Default:
      // \fBa\-b\fR. and is set in bold.
      page += "Default: \\fB" + esc(value) + "\\fR.\n";
    }
    // Most options have no note, which is no error. The note must come after the default, because
    // those of state, llama-bin and channel refer back to it with "That is", "that default" and
    // "this default".
    if (auto it = option_notes().find(def->name); it != option_notes().end()) {
      page += std::string(it->second) + "\n";
      ++notes_used;
    }
  }
  // Catches an option that was renamed or removed while its note stayed behind: with eight notes
  // and one stale key only seven are counted. The non-zero exit status lets the build stop, where
  // otherwise the note would silently disappear from the page.
  if (notes_used != option_notes().size()) {
    std::fputs("gen_manpage: a note names an option that is not in the option table\n", stderr);
    return 1;
  }
  // Only the directory is escaped, as the trailer is roff already: /usr/share/doc/hv-agent is
  // inserted as /usr/share/doc/hv\-agent, and the text after the placeholder adds the file name.
  // Arguments after the first are ignored.
  page += replace_all(k_trailer, "@DOCDIR@", esc(argc > 1 ? argv[1] : "/usr/share/doc/hv-agent"));

  // A complete fwrite may only have filled the stdio buffer, so a full disk can first show when
  // the buffer is flushed. Without the explicit fflush that would happen at exit, after success
  // had been returned, and a cut page could be installed. Part of the page may already be out when
  // this fails, so the caller has to go by the exit status.
  if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size() || std::fflush(stdout) != 0) {
    std::fputs("gen_manpage: write failed\n", stderr);
    return 1;
  }
  return 0;
}
