/*
 * Takes a command from its arguments to the printed text and exit status. run() parses, finds the
 * socket, asks the agent and hands the answer to render(), stopping at the first step that fails.
 * render() first checks for an error answer, then either passes the JSON on as it came or decodes
 * it for the verb and formats it. Output is returned in a Printed rather than written, and decoded
 * strings go through printable() on their way into the formatted text.
 */
#include <ctime>

#include "base/duration.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "ctl/ctl.h"

namespace hv::ctl {
namespace {

struct Pause {
  bool present = false;
  int64_t until = 0;
  bool now = false;
  std::string words;
};

struct Status {
  std::string error, code, words, state, node_id, version, backend, model, gpu, claim_code, hold, chart;
  int64_t gpu_memory_bytes = 0, units_done = 0, start_time = 0, now = 0;
  Pause paused;
};

struct UnitRow {
  std::string id, outcome, ending, reason, output_ref;
  int64_t tokens_in = 0, tokens_out = 0, elapsed_ms = 0, ended = 0;
};

// A JSON null leaves present false and the other members at their defaults. The returned function
// keeps the bare pointer, so the Pause must outlive the reader that holds it.
json::ReadFn pause_reader(Pause* p) {
  return [p](json::Value& v, json::Decoder& d) -> Error {
    if (v.kind == json::Kind::kNull) return {};
    p->present = true;
    json::ObjectReader r("paused");
    r.field("until", &p->until).field("now", &p->now).field("words", &p->words);
    return r.read(v, d);
  };
}

std::string local_time(int64_t t, const char* fmt) {
  std::time_t tt = static_cast<std::time_t>(t);
  struct tm tm {};
  // Zero and negative times print as a dash, as does a time whose year does not fit struct tm,
  // where localtime_r fails.
  if (t <= 0 || !localtime_r(&tt, &tm)) return "-";
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, fmt, &tm));
}

// Only these two codes have a status of their own; an empty or unknown code becomes kExitFailed.
int status_for(const std::string& code) {
  if (code == "forbidden") return kExitNotAllowed;
  if (code == "bad_request") return kExitUsage;
  return kExitFailed;
}

// The answer's error, when it is one.
std::optional<Printed> refusal(const std::string& answer) {
  std::string error, code;
  json::ObjectReader r("answer");
  r.field("error", &error).field("code", &code);
  // Every answer is decoded here first, so text that is not valid JSON is rejected even when
  // --json would only copy it.
  if (Error err = json::unmarshal(answer, r)) {
    return Printed{"", sprintf("hv-agentctl: unreadable answer from the agent: %v\n", err), kExitFailed};
  }
  if (error.empty()) return std::nullopt;
  return Printed{"", "hv-agentctl: " + printable(error) + "\n", status_for(code)};
}

std::string status_text(const Status& s) {
  std::string out = printable(s.words) + "\n";
  out += "  node      " + printable(s.node_id.empty() ? "(not enrolled yet)" : s.node_id) + "\n";
  std::string backend = printable(s.backend);
  if (!s.model.empty()) backend += ", model " + printable(s.model);
  out += "  backend   " + backend + "\n";
  if (!s.gpu.empty()) {
    std::string gpu = printable(s.gpu);
    // Integer division drops the remainder: 25769803776 bytes print as 24576 MiB.
    if (s.gpu_memory_bytes > 0) gpu += sprintf(" (%d MiB)", s.gpu_memory_bytes / (1024 * 1024));
    out += "  GPU       " + gpu + "\n";
  }
  out += sprintf("  units     %d done since %s\n", s.units_done, local_time(s.start_time, "%Y-%m-%d %H:%M"));
  out += "  last 24h  " + printable(s.chart) + "\n";
  out += "            █ working  ▒ standing down  P paused  ░ idle  (one hour each, now on the right)\n";
  return out;
}

// `s` padded with spaces to `width` columns (a printable text from the agent: bytes as columns,
// but for UTF-8 continuation bytes).
std::string pad(std::string s, size_t width) {
  size_t cols = 0;
  // Continuation bytes have the form 10xxxxxx, so "é" (C3 A9) counts as one column.
  for (char c : s) cols += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  // A text wider than its column is kept whole and pushes the rest of the row to the right; the
  // two spaces added below still separate it from the next column.
  if (cols < width) s.append(width - cols, ' ');
  return s + "  ";
}

std::string units_text(const std::vector<UnitRow>& rows) {
  if (rows.empty()) return "no units since the agent started\n";
  std::string out = pad("ENDED", 19) + pad("UNIT", 24) + pad("OUTCOME", 9) + pad("TOKENS", 11) + pad("TIME", 8) + "OUTPUT\n";
  for (const UnitRow& r : rows) {
    // The ending is added only where it differs: outcome "a" with ending "b" prints as "a (b)".
    std::string outcome = r.outcome == r.ending ? r.outcome : r.outcome + " (" + r.ending + ")";
    std::string tokens = sprintf("%d/%d", r.tokens_in, r.tokens_out);
    // A unit without an output reference shows its reason in the OUTPUT column.
    std::string output = r.output_ref.empty() ? printable(r.reason) : printable(r.output_ref);
    out += pad(local_time(r.ended, "%Y-%m-%d %H:%M:%S"), 19) + pad(printable(r.id), 24) + pad(printable(r.outcome), 9) +
           pad(tokens, 11) + pad(format_duration(std::chrono::milliseconds(r.elapsed_ms)), 8) + output + "\n";
  }
  return out;
}

}  // namespace

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Each control byte becomes one "?", newline and tab included, so a value cannot break a table
    // row. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact.
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  return out;
}

Printed render(const Command& cmd, const std::string& answer) {
  // Comes before the --json branch so that a refusal sets the exit status and goes to standard
  // error in that mode too.
  if (std::optional<Printed> refused = refusal(answer)) return *refused;
  if (cmd.json) return Printed{answer, "", kExitOk};
  switch (cmd.request.verb) {
    case control::Verb::kStatus: {
      Status s;
      json::ObjectReader r("status");
      r.field("words", &s.words).field("state", &s.state).field("node_id", &s.node_id).field("version", &s.version);
      r.field("backend", &s.backend).field("model", &s.model).field("gpu", &s.gpu);
      r.field("gpu_memory_bytes", &s.gpu_memory_bytes).field("claim_code", &s.claim_code).field("hold", &s.hold);
      r.field("units_done", &s.units_done).field("start_time", &s.start_time).field("now", &s.now);
      r.field("chart", &s.chart).field("paused", pause_reader(&s.paused));
      if (Error err = json::unmarshal(answer, r)) return {"", sprintf("hv-agentctl: unreadable status: %v\n", err), kExitFailed};
      return {status_text(s), "", kExitOk};
    }
    case control::Verb::kUnits: {
      std::vector<UnitRow> rows;
      json::ObjectReader r("units");
      r.field("units", [&rows](json::Value& v, json::Decoder& d) {
        return json::read_array(v, d, "units", [&rows](json::Value& item, json::Decoder& dd) {
          // Each array item starts from a fresh row, so a field missing from one unit shows its
          // default rather than the previous unit's value.
          UnitRow row;
          json::ObjectReader u("unit");
          u.field("id", &row.id).field("outcome", &row.outcome).field("ending", &row.ending).field("reason", &row.reason);
          u.field("tokens_in", &row.tokens_in).field("tokens_out", &row.tokens_out).field("elapsed_ms", &row.elapsed_ms);
          u.field("output_ref", &row.output_ref).field("ended", &row.ended);
          Error err = u.read(item, dd);
          rows.push_back(std::move(row));
          return err;
        });
      });
      if (Error err = json::unmarshal(answer, r)) return {"", sprintf("hv-agentctl: unreadable units: %v\n", err), kExitFailed};
      return {units_text(rows), "", kExitOk};
    }
    case control::Verb::kPause: {
      Pause p;
      bool abandoned = false;
      bool unit_running = false;
      json::ObjectReader r("pause");
      r.field("paused", pause_reader(&p)).field("abandoned", &abandoned).field("unit_running", &unit_running);
      if (Error err = json::unmarshal(answer, r)) return {"", sprintf("hv-agentctl: unreadable answer: %v\n", err), kExitFailed};
      std::string out = printable(p.words);
      // At most one of these is added; abandoned wins when the agent sets both.
      if (abandoned) out += "; the running unit was abandoned";
      else if (unit_running) out += "; the running unit finishes first";
      return {out + "\n", "", kExitOk};
    }
    case control::Verb::kResume: {
      bool resumed = false;
      json::ObjectReader r("resume");
      r.field("resumed", &resumed);
      if (Error err = json::unmarshal(answer, r)) return {"", sprintf("hv-agentctl: unreadable answer: %v\n", err), kExitFailed};
      return {resumed ? "resumed\n" : "not paused\n", "", kExitOk};
    }
  }
  return {"", "", kExitFailed};
}

Printed run(const std::vector<std::string>& args) {
  Result<Command> cmd = parse_args(args);
  if (!cmd) {
    // Only the first line of the usage text follows the error: find() gives the index of its
    // newline, and the + 1 keeps that newline.
    return {"", "hv-agentctl: " + cmd.error().text() + "\n" + usage().substr(0, usage().find('\n') + 1), kExitUsage};
  }
  if (cmd->help) return {usage(), "", kExitOk};
  int status = kExitNotRunning;
  Result<std::string> path = find_socket(cmd->target, &status);
  if (!path) return {"", "hv-agentctl: " + path.error().text() + "\n", status};
  Result<std::string> answer = ask_agent(*path, control::format_request(cmd->request));
  if (!answer) {
    const Error& err = answer.error();
    // Timeouts, oversized answers and empty answers carry neither marker and end as kExitFailed.
    int code = is(err, err_not_running()) ? kExitNotRunning : is(err, err_not_allowed()) ? kExitNotAllowed : kExitFailed;
    return {"", "hv-agentctl: " + err.text() + "\n", code};
  }
  return render(*cmd, *answer);
}

}  // namespace hv::ctl
