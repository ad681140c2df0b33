// The environment seam: every variable the agent reads goes through the process's environment
// source, the real environment unless a test has installed a map of its own for a scope. A child
// process is still given the real environment (base/process passes `environ` on).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hv {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; nullopt when it is not set.
  virtual std::optional<std::string> lookup(std::string_view name) const = 0;
};

// The process's real environment.
const Environment& real_environment();
// The environment now installed.
const Environment& environment();

// Go's os.LookupEnv and os.Getenv, through the installed environment: the value, or nullopt
// (lookup_env) or "" (get_env) when the variable is not set.
std::optional<std::string> lookup_env(std::string_view name);
std::string get_env(std::string_view name);

// A test's environment: `vars` in front of the real environment, where a nullopt value stands
// for a variable that is not set.
class MapEnvironment final : public Environment {
 public:
  using Vars = std::map<std::string, std::optional<std::string>, std::less<>>;
  explicit MapEnvironment(Vars vars) : vars_(std::move(vars)) {}
  std::optional<std::string> lookup(std::string_view name) const override;

 private:
  Vars vars_;
};

// Installs `env` for the life of the guard; the one before comes back after it. `env` must not
// change while installed.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const Environment& env);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const Environment* old_;
};

}  // namespace hv
