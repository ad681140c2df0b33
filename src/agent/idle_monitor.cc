/*
 * Answers how long the owner has been idle from one current source out of a list ordered best
 * first. The first call picks the source; later calls ask it directly, try the better ones when
 * the recheck is due, and search the whole list when it fails. With no current source, each call
 * asks them all. One mutex guards the choice and is held while sources are asked, so callers take
 * turns.
 */
#include "agent/idle_monitor.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "machine/probes.h"

namespace hv::agent {
namespace {

constexpr const char* kNone = "none (the presence gate judges the GPU alone)";

// An answer is a reading, or an error that is not the want of a source (an unreadable reading,
// which stands the agent down as it always did).
bool answers(const Result<double>& r) { return r || !is(r.error(), machine::err_no_idle_source()); }

// What a source's error says past the marker every one of them starts with.
std::string cause_text(const Error& err) {
  // The marker is cut off so that a log line joining several causes does not repeat it for each
  // source.
  std::string_view t = err.text();
  std::string prefix = machine::err_no_idle_source().text() + ": ";
  if (has_prefix(t, prefix)) t.remove_prefix(prefix.size());
  return std::string(t);
}

}  // namespace

IdleMonitor::IdleMonitor(std::vector<std::unique_ptr<machine::IdleSource>> sources, std::string why_none,
                         std::chrono::milliseconds recheck)
    : sources_(std::move(sources)), why_none_(std::move(why_none)), recheck_(recheck) {}

// Called with `mu_` held. It changes no state: the caller sets `current_` and logs the switch.
std::optional<IdleMonitor::Answer> IdleMonitor::first_answer(size_t first, size_t end, std::optional<size_t> skip,
                                                             std::string* why, Error* first_err) {
  for (size_t i = first; i < end && i < sources_.size(); ++i) {
    if (skip && *skip == i) continue;
    Result<double> r = sources_[i]->idle_seconds();
    if (answers(r)) return Answer{i, std::move(r)};
    if (first_err != nullptr && !*first_err) *first_err = r.error();
    if (why != nullptr) {
      if (!why->empty()) *why += "; ";
      *why += sources_[i]->name() + ": " + cause_text(r.error());
    }
  }
  return std::nullopt;
}

Result<double> IdleMonitor::idle_seconds() {
  std::lock_guard lock(mu_);
  const size_t n = sources_.size();

  if (!started_) {
    started_ = true;
    next_recheck_ = deadline_after(recheck_);
    std::string why;
    if (std::optional<Answer> a = first_answer(0, n, std::nullopt, &why)) {
      current_ = a->index;
      logf("idle source: %s", sources_[a->index]->name());
      return std::move(a->result);
    }
    // Empty only when there are no sources, since each one that fails adds at least its name.
    if (why.empty()) why = why_none_;
    logf("idle source: none (%s); the presence gate judges the GPU alone", why);
    return fail(errorf("%w: %s", machine::err_no_idle_source(), why));
  }

  if (!current_) {
    // Every source is asked each time, as the X display always was: one that is down or in its
    // wait after a hang fails at once.
    Error first_err;
    if (std::optional<Answer> a = first_answer(0, n, std::nullopt, nullptr, &first_err)) {
      current_ = a->index;
      next_recheck_ = deadline_after(recheck_);
      logf("idle source %s answers; using it in place of %s", sources_[a->index]->name(), kNone);
      return std::move(a->result);
    }
    if (!first_err) first_err = errorf("%w: %s", machine::err_no_idle_source(), why_none_);
    return fail(first_err);
  }

  // Index 0 has nothing better above it. With source 2 in use, only 0 and 1 are asked. The next
  // time is set before asking, so a recheck that finds nothing also waits the full interval.
  if (*current_ > 0 && Clock::now() >= next_recheck_) {
    next_recheck_ = deadline_after(recheck_);
    if (std::optional<Answer> a = first_answer(0, *current_, std::nullopt, nullptr)) {
      logf("idle source %s answers; using it in place of %s", sources_[a->index]->name(), sources_[*current_]->name());
      current_ = a->index;
      return std::move(a->result);
    }
  }

  Result<double> r = sources_[*current_]->idle_seconds();
  // An unreadable reading counts as an answer: its error goes to the caller and the source stays
  // in use.
  if (answers(r)) return r;
  const std::string& lost = sources_[*current_]->name();
  // Searches from the top, better sources included, without waiting for their recheck; only the
  // one that just failed is skipped.
  if (std::optional<Answer> a = first_answer(0, n, current_, nullptr)) {
    log_warnf("idle source %s failed: %s; falling back to %s", lost, cause_text(r.error()), sources_[a->index]->name());
    current_ = a->index;
    next_recheck_ = deadline_after(recheck_);
    return std::move(a->result);
  }
  log_warnf("idle source %s failed: %s; falling back to %s", lost, cause_text(r.error()), kNone);
  // From here on each call asks every source, until one answers. The error returned carries the
  // marker err_no_idle_source, as `answers` was false for it.
  current_.reset();
  return r;
}

bool IdleMonitor::wait_for_input(const Context& ctx, Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    if (current_ && sources_[*current_]->signals_input()) return sources_[*current_]->wait_for_input(ctx, deadline);
  }
  // Waits without the lock, so that others can ask for the idle time meanwhile. A deadline already
  // past becomes a wait of zero.
  ctx.wait_for(std::max(Clock::duration::zero(), deadline - Clock::now()));
  return false;
}

}  // namespace hv::agent
