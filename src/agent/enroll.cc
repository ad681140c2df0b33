// Enrollment, the claim notice and activation.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "agent/startup.h"
#include "base/log.h"
#include "base/text.h"

#include <hv/build_config.h>

namespace hv::agent {

hv::Result<std::string> enroll(const Context& ctx, const client::Client& c, state::State& st, const std::string& statePath) {
  std::string fingerprint = st.Fingerprint;
  if (fingerprint.empty()) {
    auto fp = state::NewFingerprint();
    if (!fp) return fail(errorf("derive fingerprint: %w", fp.error()));
    fingerprint = *fp;
  }
  auto secret = state::NewSecret();
  if (!secret) return fail(errorf("generate node secret: %w", secret.error()));
  auto answer = c.Enroll(ctx, fingerprint, *secret);
  if (!answer) return fail(errorf("enroll: %w", answer.error()));
  st.NodeID = answer->first;
  st.Secret = *secret;
  st.Fingerprint = fingerprint;
  st.Claimed = false;
  if (Error err = state::Save(statePath, &st)) return fail(errorf("save identity to %s: %w", statePath, err));
  return answer->second;
}

void printClaimCode(const std::string& nodeID, const std::string& claimCode, const std::string& statePath) {
  const std::string rule(66, '=');
  std::string notice;
  notice += "\n";
  notice += rule + "\n";
  notice += "  THIS NODE IS ENROLLED BUT NOT YET CLAIMED\n";
  notice += "\n";
  notice += "      CLAIM CODE:   " + claimCode + "\n";
  notice += "\n";
  notice += std::string("  Enter it at ") + build::kClaimPageURL + " to link this machine\n";
  notice += "  to your account. No work runs, and nothing is earned, until\n";
  notice += "  you do.\n";
  notice += "\n";
  notice += "  node id:  " + nodeID + "\n";
  notice += "  identity: " + statePath + "  (back this file up; losing it orphans the node)\n";
  notice += rule + "\n";
  notice += "\n";
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  std::fflush(stdout);
}

Error activate(const Context& ctx, const client::Client& c, const modelcache::Cache& cache, state::State& st,
               const std::string& statePath) {
  using namespace std::chrono;
  nanoseconds wait = seconds(3);
  int64_t attempt = 1;
  bool saw401 = false;
  for (;;) {
    std::vector<std::string> models = cache.List();
    auto answer = c.ReportModels(ctx, models);
    if (answer) {
      if (saw401) log_message("node claimed; starting work");
      logf("reported model cache: %d of %d references accepted by the catalog", answer->Cached,
           static_cast<int64_t>(models.size()));
      if (!answer->Unknown.empty()) logf("not in the catalog: %s", join(answer->Unknown, ", "));
      if (!st.Claimed) {
        st.Claimed = true;
        if (Error err = state::Save(statePath, &st)) return errorf("save identity to %s: %w", statePath, err);
      }
      return {};
    }
    if (ctx.done()) return ctx.err();
    const Error& err = answer.error();
    if (client::status_of(err) == 401) {
      if (!saw401 || attempt % 10 == 0) log_message("waiting to be claimed by an owner");
      saw401 = true;
    } else if (client::retryable(err)) {
      logf("control plane unavailable: %v", err);
    } else {
      return errorf("report model cache: %w", err);
    }
    if (Error e = sleep_for(ctx, wait)) return e;
    wait = std::min<nanoseconds>(wait + wait / 2, seconds(60));
    ++attempt;
  }
}

}  // namespace hv::agent
