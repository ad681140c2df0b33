// The command line. Two tables drive it: option_table() gives every option's name, field, default
// and help text, and a table of kinds (options.cc) gives, one row per kind of value (text, switch,
// number, duration, model list), how a value of that kind parses, how a default of it shows, and its
// word in the usage text and the manual page. Parsing, the defaults, the usage text and the manual
// page all read the two tables, so a new option is one row of the first and a new kind one row of
// the second.
#pragma once

#include <any>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hv::agent {

// One --preload-model entry, MODELID@URL.
struct PreloadSpec {
  std::string model_id;
  std::string url;
};

// The parsed command line; filled once by parse_options and then only read.
struct Options {
  std::string api;
  std::string state_path;
  std::string models_dir;
  bool headless = false;
  std::string executor_kind;
  std::string llama_bin;
  double idle_threshold = 0;  // seconds
  std::chrono::nanoseconds poll_interval{0};
  bool once = false;
  bool enroll_only = false;
  std::string claim_owner;
  std::vector<PreloadSpec> preloads;
  std::chrono::nanoseconds max_runtime{0};
  bool no_selfupdate = false;
  std::string channel;
};

// How one kind of value parses, shows and is documented: a row of the kind table in options.cc.
struct OptionKind;

struct OptionDef {
  // Picks the kind from the field's type; defined beside the kind table, the only place that
  // builds options.
  template <class T>
  OptionDef(std::string_view name, T Options::*field, std::string (*default_value)(), std::string_view help);

  std::string_view name;  // without dashes
  const OptionKind* kind;
  std::any field;  // the T Options::* the kind reads and writes
  // The default in the option's value syntax ("5s", "60", "stub"); nullptr for the zero value.
  // A function, because some defaults come from the build or the environment.
  std::string (*default_value)();
  std::string_view help;
};

// Every option, in definition order.
const std::vector<OptionDef>& option_table();

// The word the usage text and the manual page show after a value option's name: "string",
// "float", "duration", "value"; empty for a switch.
std::string_view type_word(const OptionDef& def);
// A switch takes no value: its name alone sets it.
bool is_switch(const OptionDef& def);
// The default as the usage text and the manual page show it, unquoted; empty when it is the
// kind's zero value, which neither mentions.
std::string default_text(const OptionDef& def);

// The usage text: "Usage of hv-agent:" and every option in alphabetical order with its type word,
// help text and non-zero default.
std::string usage_text();

// The error a help request (-h, -help, --h, --help) returns; the usage text has been printed.
const Error& err_help();

// Parses the arguments after the program name, fills the defaults that depend on other values and
// validates the record. Parser errors (and help requests) print their message line and the usage
// text to `diag`, or to standard error with the first form; validation errors print nothing.
Result<Options> parse_options(const std::vector<std::string>& args);
Result<Options> parse_options(const std::vector<std::string>& args, std::string& diag);

// The --preload-model values, in order, as MODELID@URL pairs; the first bad entry fails.
Result<std::vector<PreloadSpec>> parse_preloads(const std::vector<std::string>& values);

// The environment variable's value trimmed of white space, or fallback when that leaves nothing.
std::string env_or(const char* name, std::string_view fallback);

}  // namespace hv::agent
