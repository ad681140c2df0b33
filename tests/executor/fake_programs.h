// Helpers for running the llama.cpp backend against the fake programs in fakes/: a scratch
// directory, scoped environment variables and the argv a fake recorded.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace hv::executor::testing {

inline std::string fake(const std::string& name) {
  return std::string(HV_SOURCE_DIR) + "/tests/executor/fakes/" + name;
}
inline std::string capture(const std::string& dir, const std::string& name) {
  return std::string(HV_FIXTURES_DIR) + "/llama-cli/" + dir + "/" + name;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ScratchDir : public hv::testing::TempDir {
 public:
  std::string file(const std::string& name) const { return *this / name; }
  // An empty file standing in for a model's weights.
  std::string model(const std::string& name = "tiny.gguf") const {
    std::ofstream(file(name)) << "";
    return file(name);
  }

 private:
  std::string path_;
};

using hv::testing::ScopedEnv;

// The argv a fake recorded ($0 first), NUL-separated.
inline std::vector<std::string> recorded_argv(const std::string& path) {
  std::string data = slurp(path);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      out.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A capture's .cmd: one argument a line, "\n" and "\\" escaped inside an argument.
inline std::vector<std::string> capture_argv(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) {
    std::string arg;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        arg += line[i] == 'n' ? '\n' : line[i];
      } else {
        arg += line[i];
      }
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace hv::executor::testing
