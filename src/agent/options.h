// The command line. One table (option_table) defines every option's name, value kind, default and
// help text; parsing, the defaults and the usage text are all driven from it, so a manual page can
// be generated from the same table.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>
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

// Where an option's value goes. A repeatable option collects texts that parse_preloads turns into
// the record's list.
using OptionField = std::variant<std::string Options::*, bool Options::*, double Options::*,
                                 std::chrono::nanoseconds Options::*, std::vector<PreloadSpec> Options::*>;

struct OptionDef {
  std::string_view name;  // without dashes
  OptionField field;
  // The default in the option's value syntax ("5s", "60", "stub"); nullptr for the zero value.
  // A function, because some defaults come from the build or the environment.
  std::string (*default_value)();
  std::string_view help;
};

// Every option, in definition order.
const std::vector<OptionDef>& option_table();

// The word the usage text shows after a value option's name: "string", "float", "duration",
// "value"; empty for a switch.
std::string_view type_word(const OptionDef& def);
bool is_switch(const OptionDef& def);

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
