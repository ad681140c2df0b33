/*
 * Holds at most one pause, in memory and in a file, and turns it into a hold that the agent asks
 * before and during work. load() takes up a kept pause at start-up; pause() and resume() change
 * both copies under one mutex. look() is where a pause with an end time expires, while current()
 * reports the state without changing it.
 */
#include "agent/pause.h"

#include <ctime>

#include "agent/metrics_board.h"
#include "base/files.h"
#include "base/json_decode.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/publish.h"

namespace hv::agent {
namespace {

// The pause file holds three small fields; anything longer is not one.
constexpr size_t kMaxPauseFile = 1024;

std::string local_time(int64_t t, const char* fmt) {
  std::time_t tt = static_cast<std::time_t>(t);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return "?";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string format_pause_record(const PauseRecord& r) {
  json::Writer w;
  w.begin_object().member("since", r.since).member("until", r.until).member("now", r.now).end_object();
  Result<std::string> text = w.finish();
  return text ? *text + "\n" : "";
}

Result<PauseRecord> parse_pause_record(std::string_view text) {
  PauseRecord r;
  json::ObjectReader fields("pause");
  fields.field("since", &r.since).field("until", &r.until).field("now", &r.now);
  if (Error err = json::unmarshal(text, fields)) return fail(err);
  if (r.since < 0 || r.until < 0) return fail(Error::make("pause: negative time"));
  return r;
}

std::string pause_end_words(int64_t until, int64_t now) {
  if (until == 0) return "until resumed";
  if (local_time(until, "%Y-%m-%d") == local_time(now, "%Y-%m-%d")) return "until " + local_time(until, "%H:%M");
  // Under six days (518400 s) ahead a weekday name cannot be mistaken for today's. An end already
  // past on another day also lands here, since the difference is negative.
  if (until - now < 6 * 86400) return "until " + local_time(until, "%a %H:%M");
  return "until " + local_time(until, "%Y-%m-%d %H:%M");
}

Pause::Pause(std::string file, std::function<bool()> unit_running)
    : file_(std::move(file)), unit_running_(std::move(unit_running)) {}

void Pause::load() {
  Result<std::string> text = read_file(file_);
  if (!text) {
    if (!is(text.error(), err_not_exist())) logf("pause: %v; not paused", text.error());
    return;
  }
  Result<PauseRecord> rec = text->size() > kMaxPauseFile ? fail(Error::make("file too long")) : parse_pause_record(*text);
  if (!rec) {
    logf("pause: %s: %v; not paused", file_, rec.error());
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A pause that ran out while the agent was down is taken up too; the first look() ends it and
  // removes its file.
  rec_ = *rec;
  logf("paused %s, as asked before the restart", pause_end_words(rec->until, unix_now()));
}

Result<PauseRecord> Pause::pause(int64_t now, int64_t length_seconds, bool abandon_now) {
  // A length of 3600 at now = 1000 gives until = 4600; zero or less gives 0, a pause without an
  // end.
  PauseRecord r{now, length_seconds > 0 ? now + length_seconds : 0, abandon_now};
  std::lock_guard<std::mutex> lock(mu_);
  // The file is written before rec_ changes, so a failed write leaves the pause in memory as it
  // was.
  if (Error err = publish_file(file_, format_pause_record(r), 0600, ".pause-*")) return fail(errorf("keep pause: %w", err));
  rec_ = r;
  return r;
}

// The caller holds mu_. Memory is cleared first, so the hold ends even when the file cannot be
// removed; a file already gone counts as removed.
Error Pause::forget_locked() {
  rec_.reset();
  Error err = remove_path(file_);
  if (err && !is(err, err_not_exist())) return err;
  return {};
}

Result<bool> Pause::resume() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!rec_) return false;
  if (Error err = forget_locked()) return fail(errorf("end pause: %w", err));
  ended_ = "resumed by hand";
  return true;
}

std::optional<PauseRecord> Pause::current(int64_t now) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The end is exclusive: at until itself the pause is over.
  if (!rec_ || (rec_->until != 0 && now >= rec_->until)) return std::nullopt;
  return rec_;
}

// unit_running_ is called with mu_ held, so it must not call back into this object.
HoldLook Pause::look() {
  int64_t now = unix_now();
  std::lock_guard<std::mutex> lock(mu_);
  if (rec_ && rec_->until != 0 && now >= rec_->until) {
    // Worded from since, not from the present, so the end reads as it did when the pause was asked
    // for.
    ended_ = sprintf("pause %s is over", pause_end_words(rec_->until, rec_->since));
    if (Error err = forget_locked()) logf("pause: %v", err);
  }
  if (!rec_) return {false, ended_};
  // A pause that lets the running unit finish holds from its end on.
  if (!rec_->now && unit_running_ && unit_running_()) return {false, ended_};
  return {true, "paused " + pause_end_words(rec_->until, now)};
}

Hold Pause::hold() {
  // The hold captures this, so the Pause must outlive every copy of it.
  return Hold{HoldReason::kPaused, false, [this] { return look(); }};
}

}  // namespace hv::agent
