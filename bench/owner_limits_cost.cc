// The CPU time of one look of the battery and working-hours holds, the checks the unit's watcher
// makes once a second while a unit runs and the work loop before each poll: reading the power
// supplies under a sysfs root (machine::read_power_state) and placing the present in the working
// hours (agent::work_hours_at, with the words of the log line).
// Usage: owner_limits_cost SYSFS_ROOT [N] [HOURS]   (defaults: 20000, "Mon-Fri 18:00-08:00, Sat-Sun 00:00-24:00")
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "agent/work_hours.h"
#include "machine/power_supply.h"

namespace {

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }
double cpu_ms() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return ms(r.ru_utime) + ms(r.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string root = argv[1];
  int n = argc > 2 ? std::atoi(argv[2]) : 20000;
  const char* value = argc > 3 ? argv[3] : "Mon-Fri 18:00-08:00, Sat-Sun 00:00-24:00";
  if (n <= 0) return 2;
  auto hours = hv::agent::parse_work_hours(value);
  if (!hours) {
    std::fprintf(stderr, "owner_limits_cost: %s\n", hours.error().text().c_str());
    return 1;
  }
  int battery = 0;
  double t0 = cpu_ms();
  for (int i = 0; i < n; ++i) battery += hv::machine::read_power_state(root).on_battery ? 1 : 0;
  double power = (cpu_ms() - t0) / n;
  size_t words = 0;
  t0 = cpu_ms();
  for (int i = 0; i < n; ++i) {
    words += hv::agent::hours_words(hv::agent::work_hours_at(*hours, std::time(nullptr))).size();
  }
  double look = (cpu_ms() - t0) / n;
  std::printf("%d looks: power supplies %.4f ms CPU each (on battery: %s); working hours %.4f ms CPU each (%zu)\n", n,
              power, battery ? "yes" : "no", look, words / static_cast<size_t>(n));
  return 0;
}
