/*
 * Reads environment variables through one process-wide pointer that a scoped guard can swap. The
 * free lookup functions load it on each call, and null means the process's own variables.
 */
#include "base/environment.h"

#include <atomic>
#include <cstdlib>

namespace hv {
namespace {

class RealEnvironment final : public Environment {
 public:
  std::optional<std::string> lookup(std::string_view name) const override {
    // getenv needs a terminated string, which a view need not be.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

// Null while the real environment is in use.
std::atomic<const Environment*> g_env{nullptr};

}  // namespace

// Never destroyed: detached threads may still read the environment while statics are torn down.
const Environment& real_environment() {
  static const auto* env = new RealEnvironment;
  return *env;
}
const Environment& environment() {
  const Environment* env = g_env.load(std::memory_order_acquire);
  return env != nullptr ? *env : real_environment();
}

std::optional<std::string> lookup_env(std::string_view name) { return environment().lookup(name); }
std::string get_env(std::string_view name) { return lookup_env(name).value_or(""); }

std::optional<std::string> MapEnvironment::lookup(std::string_view name) const {
  // A nullopt entry also ends the search, which hides a real variable. Falling back to
  // environment() instead would recurse while this map is installed.
  if (auto it = vars_.find(name); it != vars_.end()) return it->second;
  return real_environment().lookup(name);
}

// Nested guards must end in reverse order, since each puts back what it found.
ScopedEnvironment::ScopedEnvironment(const Environment& env) : old_(g_env.exchange(&env, std::memory_order_acq_rel)) {}
ScopedEnvironment::~ScopedEnvironment() { g_env.store(old_, std::memory_order_release); }

}  // namespace hv
