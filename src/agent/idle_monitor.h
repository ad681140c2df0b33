// The idle time the presence gate and the watcher ask: from the best source of the session that
// answers, falling back down the list when it stops answering and going back up when a better one
// answers again. Each change of source is logged once, and the first answer says which source the
// agent uses, or that it has none and why.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "machine/idle_source.h"

namespace hv::agent {

class IdleMonitor {
 public:
  // `sources` best first; `why_none` is what the log says when the list is empty. While a lesser
  // source (or none) is in use, the better ones are asked again every `recheck`.
  IdleMonitor(std::vector<std::unique_ptr<machine::IdleSource>> sources, std::string why_none,
              std::chrono::milliseconds recheck = std::chrono::seconds(30));

  // Seconds since the last input. An error carrying machine::err_no_idle_source when no source
  // answers. Safe to call from any thread.
  Result<double> idle_seconds();

  // Waits until the source in use tells of input (true), or `deadline` passes or `ctx` ends
  // (false). With no source in use yet, or one that is only asked, it just waits. The monitor
  // stays taken during a source's wait, so another caller may wait as long as it.
  bool wait_for_input(const Context& ctx, Clock::time_point deadline);

 private:
  // Asks the sources from `first` up to (not including) `end`, skipping `skip`; the index and
  // result of the first that answers. The failures of the others are added to `why`, and the
  // first of them is kept in `first_err`, where given.
  struct Answer {
    size_t index;
    Result<double> result;
  };
  std::optional<Answer> first_answer(size_t first, size_t end, std::optional<size_t> skip, std::string* why,
                                     Error* first_err = nullptr);

  std::mutex mu_;
  std::vector<std::unique_ptr<machine::IdleSource>> sources_;
  std::string why_none_;
  std::chrono::milliseconds recheck_;
  bool started_ = false;
  std::optional<size_t> current_;  // none while no source answers
  Clock::time_point next_recheck_{};
};

}  // namespace hv::agent
