// For a forked child (a death test's): takes away the right to start any further thread, so that
// the code's answer to a refused thread can be seen for real.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace hv::testing {

// RLIMIT_NPROC of zero refuses every new thread of an unprivileged user, whatever it already runs;
// root is not bound by it and becomes nobody first. Exits the child with 90 when that fails.
inline void forbid_new_threads() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(90);
}

}  // namespace hv::testing
