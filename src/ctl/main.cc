// hv-agentctl: the command line of a running hv-agent (ctl/ctl.h).
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "ctl/ctl.h"

int main(int argc, char** argv) {
  // An agent that closes the connection early must not kill the program.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  hv::ctl::Printed p = hv::ctl::run(args);
  (void)hv::write_all(STDOUT_FILENO, p.out);  // nothing is left to tell a closed output
  (void)hv::write_all(STDERR_FILENO, p.err);
  return p.status;
}
