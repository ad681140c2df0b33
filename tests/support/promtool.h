// Prometheus's own checker, for the tests of the metrics file and of the guide's alerts.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace hv::testing {

// Runs `promtool ARGS` through the shell: its exit status (-1 when it did not exit) and what it
// printed on both streams.
inline std::pair<int, std::string> run_promtool(const std::string& args) {
  std::string cmd = "promtool " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string said;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

// promtool's verdict on a metrics file.
inline std::pair<int, std::string> promtool_check(const std::string& path) {
  return run_promtool("check metrics < '" + path + "'");
}

}  // namespace hv::testing
