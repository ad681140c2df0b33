/*
 * Asks NVML about the GPUs and runs nvidia-smi when that fails. Both public calls go through
 * ask_visible(), which settles suspension and CUDA_VISIBLE_DEVICES first and then hands the same
 * parsed list to whichever of the two answers. On the nvidia-smi side, smi_gpu_rows() turns that
 * list into table rows, from which smi_temperatures() takes the readings and smi_compute_pids()
 * the UUIDs to filter processes by.
 */
#include "machine/gpu_watch.h"

#include <algorithm>
#include <optional>

#include "base/context.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/unicode.h"
#include "machine/nvml.h"
#include "machine/probes.h"
#include "machine/runtime_pm.h"
#include "machine/visible.h"

namespace hv::machine {
namespace {

// Bare values only: no header row to skip, and no unit behind a number that parse_int64() has to
// read.
const char* const kSmiFormat = "--format=csv,noheader,nounits";

Error no_visible_gpu(const std::string& value) {
  return errorf("%w: CUDA_VISIBLE_DEVICES=%q leaves no GPU visible", err_no_gpu(), value);
}

// Whether an NVML failure leaves the answer to nvidia-smi: not when the agent is stopping.
bool smi_may_answer(const Error& nvml_err) {
  // Once the context has ended, running a tool would only hold up the stop.
  return !is(nvml_err, err_canceled()) && !is(nvml_err, err_deadline_exceeded());
}

// The rows of nvidia-smi's --query-gpu=index,uuid[,FIELD] for the cards `visible` leaves.
Result<std::vector<SmiRow>> smi_gpu_rows(const std::optional<VisibleList>& visible, const std::string& value,
                                         const std::string& field) {
  Result<std::string> smi = find_smi();
  if (!smi) return fail(smi.error());
  std::string query = "--query-gpu=index,uuid";
  if (!field.empty()) query += "," + field;
  Result<std::string> out = run_tool(*smi, {query, kSmiFormat});
  if (!out) return fail(errorf("%w: %w", err_no_gpu(), out.error()));
  // Indices are small; a bound keeps the table sized by the largest one small too.
  constexpr int64_t kMaxIndex = 1 << 16;
  std::vector<std::pair<int64_t, SmiRow>> rows;
  for (SmiRow& r : parse_smi_rows(*out)) {
    std::optional<int64_t> index = parse_int64(r.first);
    // Drops rows without a usable index or UUID, since the index sizes the table below and the
    // UUID is what processes are matched by.
    if (index && *index >= 0 && *index < kMaxIndex && !r.second.empty()) rows.emplace_back(*index, std::move(r));
  }
  if (rows.empty()) return fail(errorf("%w: nvidia-smi reported no cards", err_no_gpu()));
  std::vector<SmiRow> chosen;
  if (!visible) {
    for (auto& [index, row] : rows) chosen.push_back(std::move(row));
    return chosen;
  }
  // The UUID table is addressed by GPU index, so it needs the largest index plus one entries, not
  // one for each row: cards 0 and 2 give a count of 3, with an empty UUID at 1. If such a gap is
  // chosen, the search below finds no row and passes over it.
  int64_t count = 0;
  for (const auto& [index, row] : rows) count = std::max(count, index + 1);
  std::vector<std::string> uuids(static_cast<size_t>(count));
  for (const auto& [index, row] : rows) uuids[static_cast<size_t>(index)] = row.second;
  for (int64_t i : resolve_visible(*visible, count, uuids)) {
    auto it = std::find_if(rows.begin(), rows.end(), [i](const auto& r) { return r.first == i; });
    // Copied, not moved, so that the row stays whole for a later search. The result follows the
    // order of resolve_visible(), not that of the tool.
    if (it != rows.end()) chosen.push_back(it->second);
  }
  if (chosen.empty()) return fail(no_visible_gpu(value));
  return chosen;
}

Result<std::vector<int64_t>> smi_temperatures(const std::optional<VisibleList>& visible, const std::string& value) {
  Result<std::vector<SmiRow>> rows = smi_gpu_rows(visible, value, "temperature.gpu");
  if (!rows) return fail(rows.error());
  std::vector<int64_t> temps;
  for (const SmiRow& r : *rows) {
    std::optional<int64_t> t = parse_int64(r.rest);
    // One unreadable value fails the whole answer, so a caller can't take a partial list for a
    // complete one.
    if (!t) return fail(errorf("nvidia-smi: GPU %s reports its temperature as %q", r.second, r.rest));
    temps.push_back(*t);
  }
  return temps;
}

Result<std::vector<int64_t>> smi_compute_pids(const std::optional<VisibleList>& visible, const std::string& value) {
  // The process query reports a card by UUID and not by index, so a visible list has to be turned
  // into UUIDs by a query of its own first. Without a list each process counts and that query is
  // left out.
  std::vector<std::string> uuids;  // the visible cards', where only some are
  if (visible) {
    Result<std::vector<SmiRow>> rows = smi_gpu_rows(visible, value, "");
    if (!rows) return fail(rows.error());
    for (const SmiRow& r : *rows) uuids.push_back(r.second);
  }
  Result<std::string> smi = find_smi();
  if (!smi) return fail(smi.error());
  Result<std::string> out = run_tool(*smi, {"--query-compute-apps=gpu_uuid,pid", kSmiFormat});
  if (!out) return fail(errorf("%w: %w", err_no_gpu(), out.error()));
  std::vector<int64_t> pids;
  for (const SmiRow& r : parse_smi_rows(*out)) {
    if (visible && std::find(uuids.begin(), uuids.end(), r.first) == uuids.end()) continue;
    // A pid the tool cannot tell ("[Not Supported]") is one nobody can look up.
    if (std::optional<int64_t> pid = parse_int64(r.second); pid && *pid > 0) pids.push_back(*pid);
  }
  return pids;
}

// NVML's answer to `nvml`, or nvidia-smi's to `smi` where NVML cannot give one.
template <class Nvml, class Smi>
Result<std::vector<int64_t>> ask_visible(Nvml nvml, Smi smi) {
  // A suspended GPU runs nothing and is cool, and a question would wake it.
  if (nvidia_gpus_suspended()) return std::vector<int64_t>{};
  std::optional<std::string> value = cuda_visible_devices();
  std::optional<VisibleList> visible;
  // Unset and empty differ: without the variable `visible` stays nullopt and means every GPU,
  // while a value that parses to no entry is an error before anything is asked.
  if (value) {
    visible = parse_visible(*value);
    if (visible->empty()) return fail(no_visible_gpu(*value));
  }
  Result<std::vector<int64_t>> answer = nvml(visible);
  // A success is final even when its list is empty: no processes is an answer, not a reason to ask
  // again.
  if (answer || !smi_may_answer(answer.error())) return answer;
  // If nvidia-smi fails too, its error is the one returned and NVML's is dropped.
  return smi(visible, value.value_or(""));
}

}  // namespace

// "0, GPU-ab, 54" becomes "0", "GPU-ab" and "54". A line without a comma is skipped, a line with
// one comma leaves `rest` empty, and commas after the second stay in `rest`. The last line needs
// no newline.
std::vector<SmiRow> parse_smi_rows(std::string_view output) {
  std::vector<SmiRow> rows;
  for (size_t start = 0; start < output.size();) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(start, nl - start);
    start = nl + 1;
    size_t c1 = line.find(',');
    if (c1 == std::string_view::npos) continue;
    size_t c2 = line.find(',', c1 + 1);
    SmiRow r;
    r.first = std::string(trim_space(line.substr(0, c1)));
    if (c2 == std::string_view::npos) {
      r.second = std::string(trim_space(line.substr(c1 + 1)));
    } else {
      r.second = std::string(trim_space(line.substr(c1 + 1, c2 - c1 - 1)));
      r.rest = std::string(trim_space(line.substr(c2 + 1)));
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<std::vector<int64_t>> gpu_temperatures() { return ask_visible(nvml_temperatures, smi_temperatures); }

Result<std::vector<int64_t>> gpu_compute_pids() { return ask_visible(nvml_compute_pids, smi_compute_pids); }

}  // namespace hv::machine
