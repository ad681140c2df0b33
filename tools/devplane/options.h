// devplane's command line.
#pragma once

#include <string>
#include <vector>

namespace devplane {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: let the kernel pick a free port
  bool tls = false;
  std::string cert_file;
  std::string key_file;
  std::string gen_cert_dir;
  std::string prefix;  // "" or "/something" without a trailing slash
  std::string owner_token;
  bool auto_claim = false;
  std::string units_file;
  std::vector<std::string> catalog;
  std::string state_dir;
  std::string files_dir;
  bool verbose = false;
  bool help = false;
};

// Parses argv into out. Returns "" on success, else the complaint to print beside the usage.
std::string parse_options(int argc, char** argv, Options* out);

std::string usage_text();

}  // namespace devplane
