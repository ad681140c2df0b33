// The CPU time of one second's checks of the GPU's holds while a unit runs: the GPU's
// temperature (HV_GPU_MAX_TEMP), the compute processes on it and whether each is the agent's own,
// and one look over every process for the names of HV_EXCLUSIVE_PROGRAMS; asked N times in a row
// after a first round that opens NVML and fills the look's memory of the processes. This
// process's own time and its children's (nvidia-smi starts, where NVML is missing).
// Usage: gpu_hold_cost [N] [NAMES]   (default 2000, "no-such-game,another-game")
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "machine/gpu_watch.h"
#include "machine/processes.h"

namespace {

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }
double cpu_ms(int who) {
  rusage r{};
  ::getrusage(who, &r);
  return ms(r.ru_utime) + ms(r.ru_stime);
}

struct Round {
  double heat = 0, compute = 0, programs = 0;  // CPU ms of each check, summed
};

bool one_round(hv::machine::ProgramWatch& watch, Round* spent) {
  double t0 = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN);
  auto temps = hv::machine::gpu_temperatures();
  double t1 = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN);
  auto pids = hv::machine::gpu_compute_pids();
  if (pids) {
    for (int64_t pid : *pids) (void)hv::machine::own_process(pid);
  }
  double t2 = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN);
  auto found = watch.look();
  double t3 = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN);
  if (!temps || !pids || !found) {
    std::fprintf(stderr, "gpu_hold_cost: %s\n",
                 (!temps ? temps.error() : !pids ? pids.error() : found.error()).text().c_str());
    return false;
  }
  if (spent != nullptr) {
    spent->heat += t1 - t0;
    spent->compute += t2 - t1;
    spent->programs += t3 - t2;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string names = argc > 2 ? argv[2] : "no-such-game,another-game";
  if (n <= 0) return 2;
  auto parsed = hv::machine::parse_program_names(names);
  if (!parsed) return 2;
  hv::machine::ProgramWatch watch(*parsed);
  if (!one_round(watch, nullptr)) return 1;
  double own0 = cpu_ms(RUSAGE_SELF), kids0 = cpu_ms(RUSAGE_CHILDREN);
  Round spent;
  for (int i = 0; i < n; ++i) {
    if (!one_round(watch, &spent)) return 1;
  }
  double own = cpu_ms(RUSAGE_SELF) - own0, kids = cpu_ms(RUSAGE_CHILDREN) - kids0;
  std::printf("%d rounds: %.4f ms CPU a round (own %.4f, children %.4f): temperature %.4f, compute processes "
              "%.4f, exclusive programs %.4f\n",
              n, (own + kids) / n, own / n, kids / n, spent.heat / n, spent.compute / n, spent.programs / n);
  return 0;
}
