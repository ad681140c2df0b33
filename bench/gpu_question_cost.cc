// The CPU time of one GPU question (machine::gpu_busy, the busy test the work loop asks before
// each poll and at each stand-down check), asked N times in a row after one first question that
// opens and initialises NVML: this process's own time and its children's (the nvidia-smi starts).
// Whether NVML or nvidia-smi answers is the environment's doing, as for the agent: the loader
// finds libnvidia-ml.so.1 or not (LD_LIBRARY_PATH), and PATH finds nvidia-smi.
// Usage: gpu_question_cost [N]   (default 2000)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "machine/probes.h"

namespace {

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }
double cpu_ms(int who) {
  rusage r{};
  ::getrusage(who, &r);
  return ms(r.ru_utime) + ms(r.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n <= 0) return 2;
  if (auto first = hv::machine::gpu_busy(); !first) {
    std::fprintf(stderr, "gpu_question_cost: %s\n", first.error().text().c_str());
    return 1;
  }
  double own0 = cpu_ms(RUSAGE_SELF), kids0 = cpu_ms(RUSAGE_CHILDREN);
  for (int i = 0; i < n; ++i) {
    if (auto busy = hv::machine::gpu_busy(); !busy) {
      std::fprintf(stderr, "gpu_question_cost: %s\n", busy.error().text().c_str());
      return 1;
    }
  }
  double own = cpu_ms(RUSAGE_SELF) - own0, kids = cpu_ms(RUSAGE_CHILDREN) - kids0;
  std::printf("%d questions: %.4f ms CPU each (own %.4f, children %.4f)\n", n, (own + kids) / n, own / n, kids / n);
  return 0;
}
