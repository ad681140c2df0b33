// Enrollment, the claim notice and activation.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "agent/startup.h"
#include "agent/status.h"
#include "base/log.h"
#include "base/service_notify.h"
#include "base/text.h"

#include <hv/build_config.h>

namespace hv::agent {

// Enrolls the node under its fingerprint and a fresh secret, and returns the claim code. `st` is
// filled in only once the control plane has answered, so an earlier failure leaves it as it was;
// when the save fails, `st` already holds the new identity though an error is returned.
hv::Result<std::string> enroll(const Context& ctx, const client::Client& c, state::State& st, const std::string& state_path,
                               bool keep_claim_code) {
  std::string fingerprint = st.fingerprint;
  // A fingerprint already in the state is used again; a new one is derived only when there is
  // none.
  if (fingerprint.empty()) {
    auto fp = state::new_fingerprint();
    if (!fp) return fail(errorf("derive fingerprint: %w", fp.error()));
    if (!fp->replaced_salt.empty()) logf("replaced the empty salt file %s with a new salt", fp->replaced_salt);
    fingerprint = fp->value;
  }
  auto secret = state::new_secret();
  if (!secret) return fail(errorf("generate node secret: %w", secret.error()));
  // A node enrolled and then not saved is lost for good, and a supervisor that restarts the
  // agent would leave one such node behind per start.
  if (Error err = state::check_saveable(state_path)) {
    return fail(errorf("cannot save identity to %s, not enrolling: %w", state_path, err));
  }
  auto answer = c.enroll(ctx, fingerprint, *secret);
  if (!answer) return fail(errorf("enroll: %w", answer.error()));
  st.node_id = answer->first;
  st.secret = *secret;
  st.fingerprint = fingerprint;
  st.claimed = false;
  // The caller gets the code either way; this decides only whether it is also written to the state
  // file.
  st.claim_code = keep_claim_code ? answer->second : std::string();
  if (Error err = state::save(state_path, st)) return fail(errorf("save identity to %s: %w", state_path, err));
  return answer->second;
}

void print_claim_code(const std::string& node_id, const std::string& claim_code, const std::string& state_path) {
  const std::string rule(66, '=');
  std::string notice;
  notice += "\n";
  notice += rule + "\n";
  notice += "  THIS NODE IS ENROLLED BUT NOT YET CLAIMED\n";
  notice += "\n";
  notice += "      CLAIM CODE:   " + claim_code + "\n";
  notice += "\n";
  notice += std::string("  Enter it at ") + build::kClaimPageURL + " to link this machine\n";
  notice += "  to your account. No work runs, and nothing is earned, until\n";
  notice += "  you do.\n";
  notice += "\n";
  notice += "  node id:  " + node_id + "\n";
  notice += "  identity: " + state_path + "  (back this file up; losing it orphans the node)\n";
  notice += rule + "\n";
  notice += "\n";
  // Written in one piece and flushed, since stdout may be a pipe or a file, where the notice would
  // otherwise sit in the buffer during the wait for a claim.
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  std::fflush(stdout);
}

// Reports the cached models until the control plane accepts the report, which is also how the
// agent learns that the node is claimed. A 401 means nobody has claimed it yet and a retryable
// error is waited out; other errors, a failed save and the end of `ctx` are returned.
Error activate(const Context& ctx, const client::Client& c, const modelcache::Cache& cache, state::State& st,
               const std::string& state_path, const std::string& claim_code) {
  using namespace std::chrono;
  nanoseconds wait = seconds(3);
  int64_t attempt = 1;
  bool saw401 = false;
  for (;;) {
    // Listed anew on each attempt, so that a change in the cache during a long wait is in the
    // report.
    std::vector<std::string> models = cache.list();
    auto answer = c.report_models(ctx, models);
    if (answer) {
      if (saw401) log_message("node claimed; starting work");
      logf("reported model cache: %d of %d references accepted by the catalog", answer->cached,
           static_cast<int64_t>(models.size()));
      if (!answer->unknown.empty()) logf("not in the catalog: %s", join(answer->unknown, ", "));
      if (!st.claimed) {
        st.claimed = true;
        st.claim_code.clear();
        if (Error err = state::save(state_path, st)) return errorf("save identity to %s: %w", state_path, err);
      }
      return {};
    }
    // Asked before the error is judged, so that a stop is not logged as an outage.
    if (ctx.done()) return ctx.err();
    const Error& err = answer.error();
    if (client::status_of(err) == 401) {
      // The first 401 is logged, then those on every tenth attempt, while the status is told each
      // time.
      if (!saw401 || attempt % 10 == 0) log_message("waiting to be claimed by an owner");
      tell_status(Activity::kWaitingForClaim, claim_code);
      saw401 = true;
    } else if (client::retryable(err)) {
      log_warnf("control plane unavailable: %v", err);
    } else {
      return errorf("report model cache: %w", err);
    }
    if (Error e = service_notifier().sleep(ctx, wait)) return e;
    // Grows by half up to a minute: 3 s, 4.5 s, 6.75 s, and 60 s from the ninth wait on.
    wait = std::min<nanoseconds>(wait + wait / 2, seconds(60));
    ++attempt;
  }
}

}  // namespace hv::agent
