// A pause asked for by hand (hv-agentctl pause): the agent takes no work until it ends or is
// resumed. It is kept in the state directory, written whole, so that it outlasts a restart of the
// agent and of the machine, and it is one of the agent's holds (HoldReason::kPaused), which a
// --headless agent obeys too.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/holds.h"
#include "base/error.h"

namespace hv::agent {

struct PauseRecord {
  int64_t since = 0;  // Unix seconds
  int64_t until = 0;  // Unix seconds; 0: until resumed
  // Abandon a running unit at once; without it a running unit finishes first.
  bool now = false;
};

// The pause file's text, and its reading; an error for a file that is not one.
std::string format_pause_record(const PauseRecord& r);
Result<PauseRecord> parse_pause_record(std::string_view text);

// "until 18:30" for an end later today (local time), "until Tue 18:30" within the week ahead,
// "until 2025-03-01 18:30" further; "until resumed" for none.
std::string pause_end_words(int64_t until, int64_t now);

class Pause {
 public:
  // `file`: where the pause is kept. `unit_running`: whether a unit runs now (a pause without
  // `now` lets it finish).
  Pause(std::string file, std::function<bool()> unit_running);
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;

  // Takes up a pause kept from before; one log line when one is found, or when the file cannot be
  // read (then there is no pause).
  void load();
  // Pauses from now for `length` (0: until resumed), replacing any pause; kept before it returns.
  Result<PauseRecord> pause(int64_t now, int64_t length_seconds, bool abandon_now);
  // Ends the pause; false when there was none.
  Result<bool> resume();
  // The pause in force at `now`, if any.
  std::optional<PauseRecord> current(int64_t now) const;

  // The hold's look: holds while paused (and, for a pause without `now`, once no unit runs);
  // an ended pause is forgotten, its file removed, and the words say how it ended.
  HoldLook look();
  Hold hold();

 private:
  Error forget_locked();

  std::string file_;
  std::function<bool()> unit_running_;
  mutable std::mutex mu_;
  std::optional<PauseRecord> rec_;
  std::string ended_;  // how the last pause ended, for the hold's change line
};

}  // namespace hv::agent
