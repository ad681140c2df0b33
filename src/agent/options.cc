#include "agent/options.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include <hv/build_config.h>

#include "base/duration.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/unicode.h"
#include "state/state.h"

namespace hv::agent {
namespace {

using Output = std::function<void(std::string_view)>;

constexpr std::string_view kSetName = "hv-agent";

std::string default_api() { return hv::build::kDefaultApiUrl; }
std::string default_executor() { return "stub"; }
std::string default_idle() { return "60"; }
std::string default_poll() { return "5s"; }
std::string default_channel() { return env_or("HV_CHANNEL", "stable"); }

std::optional<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// One parse: the record being filled and the texts collected for repeatable options.
struct FlagSet {
  Options opts;
  std::map<std::string_view, std::vector<std::string>> lists;
};

// The field an option names, in the record being filled.
template <class T, class O>
auto& value_of(O& opts, const OptionDef& def) {
  return opts.*std::any_cast<T Options::*>(def.field);
}

}  // namespace

struct OptionKind {
  // The word after the option's name in the usage text and the manual page; empty for a switch.
  std::string_view type_word;
  // A switch takes no value: its name alone stores "true".
  bool is_switch = false;
  // The zero value as `show` prints it: a default that shows as this goes unmentioned.
  std::string_view zero;
  // The usage text quotes a default of this kind ("stable") instead of showing it bare (5s).
  bool quoted = false;
  // Stores a value from the command line or a default; returns "" or why the value is refused
  // ("parse error", "value out of range").
  std::string (*set)(FlagSet& fs, const OptionDef& def, std::string_view text) = nullptr;
  // The stored value, as a default shows in the usage text and the manual page.
  std::string (*show)(const FlagSet& fs, const OptionDef& def) = nullptr;
  // After the last argument, for a kind that collects its values first: fills the field.
  Error (*finish)(FlagSet& fs, const OptionDef& def) = nullptr;
};

namespace {

// The kind table: one row per kind of value, chosen by the type of the option's field.
template <class T>
const OptionKind& kind_of();

// Text, stored as given.
template <>
const OptionKind& kind_of<std::string>() {
  static constexpr OptionKind kRow{
      .type_word = "string",
      .zero = "",
      .quoted = true,
      .set = [](FlagSet& fs, const OptionDef& def, std::string_view text) {
        value_of<std::string>(fs.opts, def) = text;
        return std::string();
      },
      .show = [](const FlagSet& fs, const OptionDef& def) { return value_of<std::string>(fs.opts, def); },
  };
  return kRow;
}

// A switch, spelled as Go's strconv.ParseBool spells a truth value.
template <>
const OptionKind& kind_of<bool>() {
  static constexpr OptionKind kRow{
      .type_word = "",
      .is_switch = true,
      .zero = "false",
      .set = [](FlagSet& fs, const OptionDef& def, std::string_view text) -> std::string {
        std::optional<bool> b = parse_bool(text);
        if (!b) return "parse error";
        value_of<bool>(fs.opts, def) = *b;
        return "";
      },
      .show = [](const FlagSet& fs, const OptionDef& def) {
        return std::string(value_of<bool>(fs.opts, def) ? "true" : "false");
      },
  };
  return kRow;
}

// A number of seconds or the like.
template <>
const OptionKind& kind_of<double>() {
  static constexpr OptionKind kRow{
      .type_word = "float",
      .zero = "0",
      .set = [](FlagSet& fs, const OptionDef& def, std::string_view text) -> std::string {
        bool out_of_range = false;
        std::optional<double> v = parse_float(text, &out_of_range);
        if (out_of_range) return "value out of range";
        if (!v) return "parse error";
        value_of<double>(fs.opts, def) = *v;
        return "";
      },
      .show = [](const FlagSet& fs, const OptionDef& def) { return format_float_v(value_of<double>(fs.opts, def)); },
  };
  return kRow;
}

// A duration: "250ms", "5s", "1h30m".
template <>
const OptionKind& kind_of<std::chrono::nanoseconds>() {
  static constexpr OptionKind kRow{
      .type_word = "duration",
      .zero = "0s",
      .set = [](FlagSet& fs, const OptionDef& def, std::string_view text) -> std::string {
        std::optional<std::chrono::nanoseconds> d = parse_duration(text);
        if (!d) return "parse error";
        value_of<std::chrono::nanoseconds>(fs.opts, def) = *d;
        return "";
      },
      .show = [](const FlagSet& fs, const OptionDef& def) {
        return format_duration(value_of<std::chrono::nanoseconds>(fs.opts, def));
      },
  };
  return kRow;
}

// A repeatable MODELID@URL. The texts are collected first and read after the last argument, so a
// bad entry is refused as the record is checked, not as a parser error.
template <>
const OptionKind& kind_of<std::vector<PreloadSpec>>() {
  static constexpr OptionKind kRow{
      .type_word = "value",
      .zero = "",
      .set = [](FlagSet& fs, const OptionDef& def, std::string_view text) {
        fs.lists[def.name].emplace_back(text);
        return std::string();
      },
      .show = [](const FlagSet& fs, const OptionDef& def) {
        auto it = fs.lists.find(def.name);
        return it == fs.lists.end() ? std::string() : join(it->second, ",");
      },
      .finish = [](FlagSet& fs, const OptionDef& def) -> Error {
        auto specs = parse_preloads(fs.lists[def.name]);
        if (!specs) return specs.error();
        value_of<std::vector<PreloadSpec>>(fs.opts, def) = std::move(*specs);
        return {};
      },
  };
  return kRow;
}

FlagSet with_defaults() {
  FlagSet fs;
  for (const OptionDef& def : option_table()) {
    if (def.default_value) def.kind->set(fs, def, def.default_value());
  }
  return fs;
}

// The default as shown, or "" when it is the kind's zero value.
std::string shown_default(const FlagSet& defaults, const OptionDef& def) {
  std::string shown = def.kind->show(defaults, def);
  return shown == def.kind->zero ? std::string() : shown;
}

// The usage text for a set whose defaults have been applied.
std::string usage_of(const FlagSet& defaults) {
  std::vector<const OptionDef*> sorted;
  for (const OptionDef& def : option_table()) sorted.push_back(&def);
  std::sort(sorted.begin(), sorted.end(), [](const OptionDef* a, const OptionDef* b) { return a->name < b->name; });

  std::string out = sprintf("Usage of %s:\n", kSetName);
  for (const OptionDef* def : sorted) {
    std::string line = "  -";
    line += def->name;
    if (!def->kind->is_switch) {
      line += " ";
      line += def->kind->type_word;
    }
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : def->help) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (std::string shown = shown_default(defaults, *def); !shown.empty()) {
      line += def->kind->quoted ? sprintf(" (default %q)", shown) : sprintf(" (default %v)", shown);
    }
    out += line;
    out += "\n";
  }
  return out;
}

// Usage and parse errors on a closed or full standard error have nowhere else to go.
void write_stderr(std::string_view s) { (void)write_all(STDERR_FILENO, s); }

const OptionDef* lookup(std::string_view name) {
  for (const OptionDef& def : option_table()) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Reads options until the first non-option, a lone "-" or after "--"; what follows is ignored.
Error parse_args(FlagSet& fs, const std::vector<std::string>& args, const Output& out) {
  const std::string usage = usage_of(fs);
  auto failf = [&](std::string msg) {
    out(msg + "\n");
    out(usage);
    return Error::make(std::move(msg));
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf(sprintf("bad flag syntax: %s", arg));
    ++i;

    bool has_value = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const OptionDef* def = lookup(name);
    if (!def) {
      if (name == "help" || name == "h") {
        out(usage);
        return err_help();
      }
      return failf(sprintf("flag provided but not defined: -%s", name));
    }

    if (def->kind->is_switch) {
      if (!has_value) value = "true";
      if (std::string why = def->kind->set(fs, *def, value); !why.empty()) {
        return failf(sprintf("invalid boolean value %q for -%s: %v", value, name, why));
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return failf(sprintf("flag needs an argument: -%s", name));
    if (std::string why = def->kind->set(fs, *def, value); !why.empty()) {
      return failf(sprintf("invalid value %q for flag -%s: %v", value, name, why));
    }
  }
  return {};
}

Result<Options> parse_with(const std::vector<std::string>& args, const Output& out) {
  FlagSet fs = with_defaults();
  if (Error err = parse_args(fs, args, out)) return fail(err);
  for (const OptionDef& def : option_table()) {
    if (!def.kind->finish) continue;
    if (Error err = def.kind->finish(fs, def)) return fail(err);
  }
  Options o = std::move(fs.opts);

  if (o.max_runtime < std::chrono::nanoseconds::zero()) {
    return fail(Error::make("--max-runtime must not be negative"));
  }
  if (o.state_path.empty()) {
    auto p = state::default_path();
    if (!p) return fail(errorf("locate identity file: %w", p.error()));
    o.state_path = *p;
  }
  if (o.models_dir.empty()) o.models_dir = path_join(path_dir(o.state_path), "models");
  if (o.poll_interval <= std::chrono::nanoseconds::zero()) {
    return fail(Error::make("--poll-interval must be positive"));
  }
  // NaN compares false with every threshold, so it would let work in with the owner at the keyboard.
  if (!std::isfinite(o.idle_threshold)) {
    return fail(Error::make("--idle-threshold-seconds must be a finite number"));
  }
  if (o.idle_threshold < 0) return fail(Error::make("--idle-threshold-seconds must not be negative"));
  if (o.executor_kind != "stub" && o.executor_kind != "llamacpp") {
    return fail(errorf("unknown --executor %q: want stub or llamacpp", o.executor_kind));
  }
  return o;
}

}  // namespace

template <class T>
OptionDef::OptionDef(std::string_view name, T Options::*field, std::string (*default_value)(), std::string_view help)
    : name(name), kind(&kind_of<T>()), field(field), default_value(default_value), help(help) {}

const std::vector<OptionDef>& option_table() {
  static const std::vector<OptionDef> kTable = {
      {"api", &Options::api, default_api, "control plane base URL"},
      {"state", &Options::state_path, nullptr, "identity file path (default: OS config dir)"},
      {"models-dir", &Options::models_dir, nullptr, "local model cache (default: alongside the identity file)"},
      {"headless", &Options::headless, nullptr,
       "skip idle gating entirely; for GPU servers with no human at the keyboard"},
      {"executor", &Options::executor_kind, default_executor, "inference backend: stub or llamacpp"},
      {"llama-bin", &Options::llama_bin, nullptr, "llama.cpp CLI to execute (default: llama-cli from PATH)"},
      {"idle-threshold-seconds", &Options::idle_threshold, default_idle,
       "seconds without user input before work may start"},
      {"poll-interval", &Options::poll_interval, default_poll, "sleep between polls when the queue is empty"},
      {"once", &Options::once, nullptr, "complete one work unit, then exit"},
      {"enroll-only", &Options::enroll_only, nullptr, "enroll, print the claim code, then exit"},
      {"claim-owner", &Options::claim_owner, nullptr,
       "owner bearer token; auto-claim this node to that owner right after enrollment (unattended fleet)"},
      {"preload-model", &Options::preloads, nullptr,
       "model to download at startup as MODELID@URL; repeatable, one flag per model"},
      {"max-runtime", &Options::max_runtime, nullptr,
       "if >0, stop the agent after this duration (self-stop for spot fleet instances)"},
      {"no-selfupdate", &Options::no_selfupdate, nullptr,
       "disable the signed self-update loop (containers set HV_NO_SELFUPDATE=1 instead)"},
      {"channel", &Options::channel, default_channel, "release channel to track (stable, beta, ...)"},
  };
  return kTable;
}

bool is_switch(const OptionDef& def) { return def.kind->is_switch; }

std::string_view type_word(const OptionDef& def) { return def.kind->type_word; }

std::string default_text(const OptionDef& def) { return shown_default(with_defaults(), def); }

std::string usage_text() { return usage_of(with_defaults()); }

const Error& err_help() {
  static const Error kE = Error::make("flag: help requested");
  return kE;
}

Result<Options> parse_options(const std::vector<std::string>& args) { return parse_with(args, write_stderr); }

Result<Options> parse_options(const std::vector<std::string>& args, std::string& diag) {
  return parse_with(args, [&diag](std::string_view s) { diag.append(s); });
}

Result<std::vector<PreloadSpec>> parse_preloads(const std::vector<std::string>& values) {
  std::vector<PreloadSpec> out;
  for (const std::string& v : values) {
    size_t at = v.find('@');
    std::string_view id, url;
    if (at != std::string::npos) {
      id = trim_space(std::string_view(v).substr(0, at));
      url = trim_space(std::string_view(v).substr(at + 1));
    }
    if (at == std::string::npos || id.empty() || url.empty()) {
      return fail(errorf("invalid --preload-model %q: want MODELID@URL", v));
    }
    out.push_back(PreloadSpec{std::string(id), std::string(url)});
  }
  return out;
}

std::string env_or(const char* name, std::string_view fallback) {
  std::string v = get_env(name);
  std::string_view t = trim_space(v);
  return std::string(t.empty() ? fallback : t);
}

}  // namespace hv::agent
