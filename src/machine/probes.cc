#include "machine/probes.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/context.h"
#include "base/environment.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/unicode.h"
#include "machine/nvml.h"
#include "machine/runtime_pm.h"
#include "machine/visible.h"

namespace hv::machine {
namespace {

constexpr auto kToolTimeout = std::chrono::seconds(5);
constexpr int64_t kBusyPercent = 10;  // utilisation above this is busy
constexpr size_t kMaxName = 200;
constexpr size_t kMaxStderr = 200;

const std::vector<std::string>& smi_args() {
  static const std::vector<std::string> kArgs = {"--query-gpu=name,memory.total,utilization.gpu",
                                                "--format=csv,noheader,nounits"};
  return kArgs;
}

// The same query led by each card's index and UUID, for choosing the cards CUDA_VISIBLE_DEVICES
// names.
const std::vector<std::string>& smi_indexed_args() {
  static const std::vector<std::string> kArgs = {"--query-gpu=index,uuid,name,memory.total,utilization.gpu",
                                                "--format=csv,noheader,nounits"};
  return kArgs;
}

Error no_visible_gpu(const std::string& value) {
  return errorf("%w: CUDA_VISIBLE_DEVICES=%q leaves no GPU visible", err_no_gpu(), value);
}

// The cards nvidia-smi lists, those `visible` names where it is given.
Result<std::vector<GpuCard>> smi_cards(const std::optional<VisibleList>& visible, const std::string& value) {
  Result<std::string> smi = find_smi();
  if (!smi) return fail(smi.error());
  Result<std::string> out = run_tool(*smi, visible ? smi_indexed_args() : smi_args());
  if (!out) return fail(errorf("%w: %w", err_no_gpu(), out.error()));
  std::vector<GpuCard> cards = visible ? parse_indexed_cards(*out) : parse_cards(*out);
  if (cards.empty()) return fail(errorf("%w: nvidia-smi reported no cards", err_no_gpu()));
  if (!visible) return cards;

  int64_t count = 0;
  for (const GpuCard& c : cards) count = std::max(count, c.index + 1);
  std::vector<std::string> uuids(static_cast<size_t>(count));
  for (const GpuCard& c : cards) uuids[static_cast<size_t>(c.index)] = c.uuid;
  std::vector<GpuCard> chosen;
  for (int64_t i : resolve_visible(*visible, count, uuids)) {
    auto it = std::find_if(cards.begin(), cards.end(), [i](const GpuCard& c) { return c.index == i; });
    if (it != cards.end()) chosen.push_back(*it);
  }
  if (chosen.empty()) return fail(no_visible_gpu(value));
  return chosen;
}

// The cards of an answer, one a line; blank lines and lines that do not read are skipped.
std::vector<GpuCard> cards_of(std::string_view output, bool (*parse)(std::string_view, GpuCard&)) {
  std::vector<GpuCard> cards;
  for (size_t start = 0; start <= output.size();) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = trim_space(output.substr(start, nl - start));
    start = nl + 1;
    GpuCard card;
    if (!line.empty() && parse(line, card)) cards.push_back(std::move(card));
  }
  return cards;
}

bool exists_not_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The reading error of a decimal integer, worded like the usual number parsers.
Error int_syntax_error(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  return errorf("parsing %q: %s", text, all_digits ? "value out of range" : "invalid syntax");
}

}  // namespace

const Error& err_no_gpu() {
  static const Error kE = Error::make("machine: no usable NVIDIA GPU");
  return kE;
}

const Error& err_no_idle_source() {
  static const Error kE = Error::make("machine: no idle source");
  return kE;
}

const std::vector<std::string>& smi_fallback_paths() {
  static const std::vector<std::string> kPaths = {"/usr/bin/nvidia-smi", "/usr/local/nvidia/bin/nvidia-smi",
                                                 "/opt/nvidia/bin/nvidia-smi"};
  return kPaths;
}

std::string_view first_field(std::string_view s) {
  std::vector<std::string_view> f = fields(s);
  return f.empty() ? std::string_view() : f.front();
}

Result<std::string> run_tool(const std::string& program, const std::vector<std::string>& args) {
  // Its own time-out rather than the stop context: a probe is short, and a hung tool must not hold
  // the work loop or a watcher longer than this.
  auto [ctx, cancel] = with_timeout(Context::background(), kToolTimeout);
  std::string out;
  std::string err;
  Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.out = Output::to([&out](std::string_view chunk) { out.append(chunk); });
  cmd.err = Output::to([&err](std::string_view chunk) { err.append(chunk); });
  RunResult res = run(ctx, cmd);
  if (!res.err) return out;
  if (ctx.done()) return fail(errorf("exec %s: %w", program, ctx.err()));
  std::string_view excerpt = cut_utf8(trim_space(err), kMaxStderr);
  if (!excerpt.empty()) return fail(errorf("exec %s: %s: %w", program, excerpt, res.err));
  return fail(errorf("exec %s: %w", program, res.err));
}

Result<std::string> find_smi(const std::vector<std::string>& fallbacks) {
  if (Result<std::string> p = look_path("nvidia-smi")) return *p;
  for (const std::string& path : fallbacks) {
    if (exists_not_dir(path)) return path;
  }
  return fail(errorf("%w: nvidia-smi not found", err_no_gpu()));
}

bool parse_card(std::string_view line, GpuCard& out) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.push_back(line.substr(start));
      break;
    }
    pieces.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  if (pieces.size() < 3) return false;

  // Everything before the last two pieces is the name, so that names holding commas survive.
  size_t name_end = static_cast<size_t>(pieces[pieces.size() - 2].data() - line.data()) - 1;
  std::string_view name = trim_space(line.substr(0, name_end));
  std::optional<int64_t> mem = parse_int64(first_field(pieces[pieces.size() - 2]));
  if (!mem || *mem < 0 || name.empty()) return false;

  GpuCard card;
  card.name = std::string(name);
  card.vram_mb = *mem;
  std::string_view util = first_field(pieces.back());
  if (has_suffix(util, "%")) util.remove_suffix(1);
  // A placeholder such as "[N/A]" leaves the utilisation unknown; the card still counts.
  if (std::optional<int64_t> u = parse_int64(util); u && *u >= 0) {
    card.util_percent = *u;
    card.util_known = true;
  }
  out = std::move(card);
  return true;
}

std::vector<GpuCard> parse_cards(std::string_view output) { return cards_of(output, parse_card); }

bool parse_indexed_card(std::string_view line, GpuCard& out) {
  size_t c1 = line.find(',');
  if (c1 == std::string_view::npos) return false;
  size_t c2 = line.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  std::string_view index_text = trim_space(line.substr(0, c1));
  std::string_view uuid = trim_space(line.substr(c1 + 1, c2 - c1 - 1));
  std::optional<int64_t> index = parse_int64(index_text);
  // Indices are small; a bound keeps a table sized by the largest one small too.
  constexpr int64_t kMaxIndex = 1 << 16;
  if (!index || *index < 0 || *index >= kMaxIndex || uuid.empty()) return false;
  GpuCard card;
  if (!parse_card(line.substr(c2 + 1), card)) return false;
  card.index = *index;
  card.uuid = std::string(uuid);
  out = std::move(card);
  return true;
}

std::vector<GpuCard> parse_indexed_cards(std::string_view output) { return cards_of(output, parse_indexed_card); }

Result<std::vector<GpuCard>> query_cards() {
  std::optional<std::string> value = cuda_visible_devices();
  std::optional<VisibleList> visible;
  if (value) {
    visible = parse_visible(*value);
    // No GPU can be visible, whatever the machine has: nothing to ask.
    if (visible->empty()) return fail(no_visible_gpu(*value));
  }
  Result<std::vector<GpuCard>> cards = nvml_cards(visible);
  if (cards) {
    if (cards->empty()) return fail(no_visible_gpu(*value));
    return cards;
  }
  // The agent is stopping: no nvidia-smi run to wait for.
  if (is(cards.error(), err_canceled()) || is(cards.error(), err_deadline_exceeded())) return fail(cards.error());
  // NVML is not installed, or cannot answer: nvidia-smi's answer, and its errors, decide.
  return smi_cards(visible, value.value_or(""));
}

Result<GpuInfo> probe() {
  Result<std::vector<GpuCard>> cards = query_cards();
  if (!cards) return fail(cards.error());
  const GpuCard& first = cards->front();
  return GpuInfo{std::string(cut_utf8(first.name, kMaxName)), first.vram_mb, first.index, first.uuid};
}

Result<bool> gpu_busy() {
  // A suspended GPU runs nothing, and a question through NVML or nvidia-smi would wake it (and
  // keep it awake while the library stays open).
  if (nvidia_gpus_suspended()) return false;
  Result<std::vector<GpuCard>> cards = query_cards();
  if (!cards) return fail(cards.error());
  for (const GpuCard& c : *cards) {
    if (!c.util_known || c.util_percent > kBusyPercent) return true;
  }
  return false;
}

Result<double> parse_idle_output(std::string_view output) {
  std::string_view text = trim_space(output);
  std::optional<int64_t> ms = parse_int64(text);
  if (!ms) return fail(errorf("%w: parse xprintidle output: %w", err_no_idle_source(), int_syntax_error(text)));
  if (*ms < 0) return fail(errorf("%w: negative idle time %d", err_no_idle_source(), *ms));
  return static_cast<double>(*ms) / 1000.0;
}

Result<double> idle_seconds() {
  if (get_env("DISPLAY").empty()) return fail(errorf("%w: no DISPLAY", err_no_idle_source()));
  Result<std::string> tool = look_path("xprintidle");
  if (!tool) return fail(errorf("%w: xprintidle not found: %w", err_no_idle_source(), tool.error()));
  Result<std::string> out = run_tool(*tool, {});
  if (!out) return fail(errorf("%w: %w", err_no_idle_source(), out.error()));
  return parse_idle_output(*out);
}

}  // namespace hv::machine
