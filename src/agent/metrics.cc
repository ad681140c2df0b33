/*
 * Turns a Metrics record into Prometheus text and supplies the names and groupings that text uses.
 * render_metrics drives an Exposition, which appends family headers and samples to one string and
 * hands it over at the end. Enum values become label values through the name functions, and
 * unit_outcome folds the finer endings into four totals. poll_failure is used earlier, when a
 * failed poll is counted rather than when it is shown. Nothing here keeps state between calls or
 * takes a lock, so the record passed in must not change during rendering.
 */
#include "agent/metrics.h"

#include <initializer_list>
#include <utility>

#include "base/utf8.h"
#include "client/client.h"

namespace hv::agent {

// Metrics::poll_failures is sized by its list and indexed by enumerator value, so a value that
// differs from its position could reach the wrong slot or run past the end. Swapping kPolling and
// kRunning in kAgentStates, for example, fails at i = 3 and stops the build.
static_assert(
    [] {
      for (size_t i = 0; i < kAgentStates.size(); ++i) {
        if (static_cast<size_t>(kAgentStates[i]) != i) return false;
      }
      for (size_t i = 0; i < kPollFailures.size(); ++i) {
        if (static_cast<size_t>(kPollFailures[i]) != i) return false;
      }
      return true;
    }(),
    "the state and poll failure lists hold every value once, in enumerator order");

std::string_view state_name(AgentState state) {
  switch (state) {
    case AgentState::kStarting: return "starting";
    case AgentState::kWaitingForProgram: return "waiting_for_program";
    case AgentState::kStandingDown: return "standing_down";
    case AgentState::kPolling: return "polling";
    case AgentState::kRunning: return "running";
    case AgentState::kBackingOff: return "backing_off";
    case AgentState::kStopped: return "stopped";
  }
  return "unknown";
}

UnitOutcomeKind unit_outcome(UnitEnding ending) {
  switch (ending) {
    case UnitEnding::kDone: return UnitOutcomeKind::kDone;
    case UnitEnding::kNoPayload:
    case UnitEnding::kPayloadRefused:
    case UnitEnding::kModelMissing:
    case UnitEnding::kBackendLacksModel: return UnitOutcomeKind::kRefused;
    case UnitEnding::kFailed:
    case UnitEnding::kOutputNotWritten:
    case UnitEnding::kResultRejected: return UnitOutcomeKind::kFailed;
    case UnitEnding::kAbandoned:
    case UnitEnding::kStopped: return UnitOutcomeKind::kAbandoned;
  }
  // Reached only by a value that no case names; counting it as failed keeps such a unit in one of
  // the four totals.
  return UnitOutcomeKind::kFailed;
}

std::string_view outcome_name(UnitOutcomeKind kind) {
  switch (kind) {
    case UnitOutcomeKind::kDone: return "done";
    case UnitOutcomeKind::kRefused: return "refused";
    case UnitOutcomeKind::kFailed: return "failed";
    case UnitOutcomeKind::kAbandoned: return "abandoned";
  }
  return "unknown";
}

// Status 0 is taken as no answer. 401 and 403 are picked out before the fall-through, which would
// otherwise count them as client errors. For example, 503 gives kServerError, 200 gives
// kBadResponse since the poll failed despite the success status, and 404 or 302 reach the last
// line as kClientError.
PollFailure poll_failure(const Error& err) {
  int status = client::status_of(err);
  if (status == 0) return PollFailure::kTransport;
  if (status == 401) return PollFailure::kUnauthorized;
  if (status == 403) return PollFailure::kQuarantined;
  if (status >= 500) return PollFailure::kServerError;
  if (status >= 200 && status <= 299) return PollFailure::kBadResponse;
  return PollFailure::kClientError;
}

std::string_view poll_failure_name(PollFailure kind) {
  switch (kind) {
    case PollFailure::kTransport: return "transport";
    case PollFailure::kUnauthorized: return "unauthorized";
    case PollFailure::kQuarantined: return "quarantined";
    case PollFailure::kClientError: return "client_error";
    case PollFailure::kServerError: return "server_error";
    case PollFailure::kBadResponse: return "bad_response";
  }
  return "unknown";
}

std::string_view selfupdate_state_name(SelfUpdateState state) {
  switch (state) {
    case SelfUpdateState::kOff: return "off";
    case SelfUpdateState::kUnavailable: return "unavailable";
    case SelfUpdateState::kWaiting: return "waiting";
    case SelfUpdateState::kChecking: return "checking";
  }
  return "unknown";
}

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Steps by the decoded length, not by one byte, so that a multi-byte character is tested and
  // copied whole.
  for (size_t pos = 0; pos < value.size();) {
    auto [c, len] = decode_utf8(value, pos);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == 0xFFFD && len == 1) {
      // Prometheus refuses the whole file for one label value that is not UTF-8 (a channel is
      // whatever bytes the operator gave): each invalid byte becomes U+FFFD.
      append_utf8(out, c);
    } else {
      // A U+FFFD that was already in the value takes three bytes in UTF-8, so it fails the len ==
      // 1 test above and is copied here like other text.
      out.append(value.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

namespace {

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// HELP text escapes backslash and line feed only.
std::string escape_help(std::string_view text) {
  std::string out;
  // Going byte by byte is enough: in UTF-8 neither escaped byte can occur inside a multi-byte
  // character.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Appends in call order and does not check it: family() must come before the samples of its name,
// and those samples must follow together, because the format wants a family's lines in one group.
// take() moves the text out, so it comes last.
class Exposition {
 public:
  // A "node" label first in every sample from here on; none when empty.
  explicit Exposition(std::string_view node) : node_(node) {}
  // Starts a family: its HELP and TYPE lines.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(escape_help(help)).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void sample(std::string_view name, Labels labels, int64_t value) {
    out_.append(name);
    write_labels(labels);
    out_.append(" ").append(std::to_string(value)).append("\n");
  }
  // An unlabelled sample of a percentage as the ratio Prometheus' conventions ask for.
  void sample_ratio(std::string_view name, int64_t percent) {
    out_.append(name);
    write_labels({});
    // Integer arithmetic keeps the ratio exact, with no trailing zeros. 100 gives "1", 50 gives
    // "0.5", and 7 gives "0.07", since rest / 10 is 0 and still written. percent must not be
    // negative: the remainder would then give characters that are not digits.
    out_.append(" ").append(std::to_string(percent / 100));
    if (int64_t rest = percent % 100; rest != 0) {
      out_ += '.';
      out_ += static_cast<char>('0' + rest / 10);
      if (rest % 10 != 0) out_ += static_cast<char>('0' + rest % 10);
    }
    out_ += '\n';
  }
  // A family of one unlabelled sample.
  void single(std::string_view name, std::string_view type, std::string_view help, int64_t value) {
    family(name, type, help);
    sample(name, {}, value);
  }
  std::string take() { return std::move(out_); }

 private:
  void write_labels(Labels labels) {
    // Without labels and without a node the braces are left out. With node n1 and a polling state
    // the result is {node="n1",state="polling"}. Only values are escaped; keys are written as
    // given, so callers pass valid label names.
    if (labels.size() > 0 || !node_.empty()) {
      out_ += '{';
      bool first = true;
      if (!node_.empty()) {
        out_.append("node=\"").append(escape_label_value(node_)).append("\"");
        first = false;
      }
      for (const auto& [key, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_.append(key).append("=\"").append(escape_label_value(v)).append("\"");
      }
      out_ += '}';
    }
  }

  std::string node_;
  std::string out_;
};

}  // namespace

std::string render_metrics(const Metrics& m) {
  Exposition e(m.node);
  e.family("hv_agent_build_info", "gauge", "The agent's version, backend and release channel; always 1.");
  // The facts are in the labels, so the value is a constant that queries can join on.
  e.sample("hv_agent_build_info", {{"version", m.version}, {"backend", m.backend}, {"channel", m.channel}}, 1);
  e.single("hv_agent_start_time_seconds", "gauge", "When the agent started, in Unix seconds.", m.start_time);

  e.family("hv_agent_state", "gauge", "What the agent is doing: 1 for the current state, 0 for the others.");
  // Writing zeros too keeps each state's series present, so a state that ends drops to 0 instead
  // of vanishing.
  for (AgentState s : kAgentStates) e.sample("hv_agent_state", {{"state", state_name(s)}}, s == m.state ? 1 : 0);
  e.family("hv_agent_standing_down", "gauge",
           "Why the agent stands down: 1 for each reason that holds it back now, 0 for the others.");
  for (HoldReason r : kHoldReasons) {
    e.sample("hv_agent_standing_down", {{"reason", hold_reason_name(r)}}, m.standing_down[static_cast<size_t>(r)] ? 1 : 0);
  }

  e.family("hv_agent_units_total", "counter", "Leased units by outcome: done, refused, failed or abandoned.");
  for (UnitOutcomeKind kind : kUnitOutcomeKinds) {
    // Summed from the endings at render time, so the two unit families cannot disagree. With 2
    // kNoPayload and 1 kModelMissing, refused shows 3.
    int64_t n = 0;
    for (UnitEnding ending : kUnitEndings) {
      if (unit_outcome(ending) == kind) n += m.units[static_cast<size_t>(ending)];
    }
    e.sample("hv_agent_units_total", {{"outcome", outcome_name(kind)}}, n);
  }
  e.family("hv_agent_unit_endings_total", "counter", "Leased units by how exactly they ended.");
  for (UnitEnding ending : kUnitEndings) {
    e.sample("hv_agent_unit_endings_total", {{"ending", ending_name(ending)}}, m.units[static_cast<size_t>(ending)]);
  }
  e.single("hv_agent_tokens_in_total", "counter", "Prompt tokens of the units done.", m.tokens_in);
  e.single("hv_agent_tokens_out_total", "counter", "Generated tokens of the units done.", m.tokens_out);

  e.family("hv_agent_poll_failures_total", "counter", "Failed polls for work by kind.");
  for (PollFailure kind : kPollFailures) {
    e.sample("hv_agent_poll_failures_total", {{"kind", poll_failure_name(kind)}},
             m.poll_failures[static_cast<size_t>(kind)]);
  }
  e.single("hv_agent_last_poll_success_timestamp_seconds", "gauge",
           "When a poll for work last succeeded, in Unix seconds; 0 before the first.", m.last_poll_success);
  e.single("hv_agent_last_unit_completed_timestamp_seconds", "gauge",
           "When a unit was last completed (its result accepted), in Unix seconds; 0 before the first.",
           m.last_unit_completed);

  e.single("hv_agent_model_cache_bytes", "gauge", "Size of the model files in the model cache.", m.model_cache_bytes);
  e.single("hv_agent_model_cache_models", "gauge", "Number of models in the model cache.", m.model_cache_models);
  // An unknown figure leaves out the whole family, header included, since a 0 would read as a
  // measurement.
  if (m.gpu_memory_bytes) {
    e.single("hv_agent_gpu_memory_total_bytes", "gauge", "Total memory of the GPU, as its probe at start reported it.",
             *m.gpu_memory_bytes);
  }
  if (m.gpu_utilization_percent) {
    e.family("hv_agent_gpu_utilization_ratio", "gauge",
             "Utilisation of the GPU from 0 to 1, as NVIDIA's management library reported it for this file.");
    e.sample_ratio("hv_agent_gpu_utilization_ratio", *m.gpu_utilization_percent);
  }

  e.family("hv_agent_selfupdate_state", "gauge",
           "Where the self-update stands: 1 for the current state, 0 for the others.");
  for (SelfUpdateState s : kSelfUpdateStates) {
    e.sample("hv_agent_selfupdate_state", {{"state", selfupdate_state_name(s)}}, s == m.selfupdate ? 1 : 0);
  }
  e.family("hv_agent_selfupdate_checks_total", "counter", "Self-update checks by result.");
  // Both results are written even at 0, so each counter has a starting point before its first
  // increment.
  e.sample("hv_agent_selfupdate_checks_total", {{"result", "ok"}}, m.selfupdate_checks_ok);
  e.sample("hv_agent_selfupdate_checks_total", {{"result", "failed"}}, m.selfupdate_checks_failed);
  e.single("hv_agent_selfupdate_last_check_timestamp_seconds", "gauge",
           "When the last self-update check ended, in Unix seconds; 0 before the first.", m.selfupdate_last_check);
  return e.take();
}

}  // namespace hv::agent
