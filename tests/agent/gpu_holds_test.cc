// The holds of the GPU's heat, another program's compute on the GPU and HV_EXCLUSIVE_PROGRAMS: their
// settings, the heat's two thresholds, which processes count as the agent's own, and a running
// unit's watcher standing the unit down when the stand-in GPU heats up or another program starts
// computing on it.
#include "agent/gpu_holds.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/owner_holds.h"
#include "agent/presence.h"
#include "base/clock.h"
#include "machine/nvml.h"
#include "machine/probes.h"
#include "machine/processes.h"
#include "support/eventually.h"
#include "support/fake_gpu.h"
#include "support/scoped_env.h"
#include "unit_fixtures.h"

namespace hv::agent {
namespace {

using hv::testing::FakeCard;
using hv::testing::FakeGpus;
using hv::testing::ScopedEnv;

TEST(HeatLimits, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> max, resume;
    std::string want;  // "MAX/RESUME", "off", or the error
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "off"},
      {" ", std::nullopt, "off"},
      {"85", std::nullopt, "85/75"},
      {" 85 ", "80", "85/80"},
      {"8", std::nullopt, "8/0"},
      {"85", "84", "85/84"},
      {"85", "85", "HV_GPU_RESUME_TEMP: invalid temperature \"85\" (whole degrees Celsius from 0 to below "
                   "HV_GPU_MAX_TEMP=85)"},
      {"85", "-1", "HV_GPU_RESUME_TEMP: invalid temperature \"-1\" (whole degrees Celsius from 0 to below "
                   "HV_GPU_MAX_TEMP=85)"},
      {"85C", std::nullopt, "HV_GPU_MAX_TEMP: invalid temperature \"85C\" (whole degrees Celsius from 1 to 150)"},
      {"0", std::nullopt, "HV_GPU_MAX_TEMP: invalid temperature \"0\" (whole degrees Celsius from 1 to 150)"},
      {"850", std::nullopt, "HV_GPU_MAX_TEMP: invalid temperature \"850\" (whole degrees Celsius from 1 to 150)"},
      {std::nullopt, "70", "HV_GPU_RESUME_TEMP is set without HV_GPU_MAX_TEMP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max.value_or("(unset)") + " / " + c.resume.value_or("(unset)"));
    ScopedEnv max("HV_GPU_MAX_TEMP", c.max);
    ScopedEnv resume("HV_GPU_RESUME_TEMP", c.resume);
    Result<std::optional<HeatLimits>> got = heat_limits_from_env();
    std::string text = !got    ? got.error().text()
                       : !*got ? "off"
                               : std::to_string((*got)->max) + "/" + std::to_string((*got)->resume);
    EXPECT_EQ(text, c.want);
  }
}

// The hottest GPU decides; the agent stands down at the maximum and works again only at the resume
// temperature, whatever it reads between; a failed reading holds it back, and one line is logged
// at each change.
TEST(HeatHold, TwoThresholdsAndUnreadableTemperatures) {
  Result<std::vector<int64_t>> reading = std::vector<int64_t>{};
  Holds holds({heat_hold({85, 75}, [&] { return reading; })});
  struct Step {
    Result<std::vector<int64_t>> temps;
    bool holds;
  };
  const Step steps[] = {
      {std::vector<int64_t>{60, 84}, false},
      {std::vector<int64_t>{85, 30}, true},
      {std::vector<int64_t>{80}, true},
      {fail(Error::make("nvml: nvmlDeviceGetTemperatureV: Unknown Error")), true},
      {std::vector<int64_t>{76}, true},
      {std::vector<int64_t>{75}, false},
      {std::vector<int64_t>{84}, false},
      {fail(Error::make("nvml: nvmlDeviceGetTemperatureV: Unknown Error")), true},
      {std::vector<int64_t>{80}, false},
      {std::vector<int64_t>{90}, true},
      {std::vector<int64_t>{}, false},  // the GPU fell asleep
  };
  testing::LogCapture log;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    reading = steps[i].temps;
    EXPECT_EQ(holds.first_holding(true).has_value(), steps[i].holds);
    EXPECT_EQ(holds.holding()[static_cast<size_t>(HoldReason::kTemperature)], steps[i].holds);
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "standing down: GPU at 85°C, at or above HV_GPU_MAX_TEMP=85",
                             "no longer standing down: GPU cooled to 75°C, at or below HV_GPU_RESUME_TEMP=75",
                             "standing down: GPU temperature unreadable: nvml: nvmlDeviceGetTemperatureV: Unknown Error",
                             "no longer standing down: GPU temperature readable again: 80°C",
                             "standing down: GPU at 90°C, at or above HV_GPU_MAX_TEMP=85",
                             "no longer standing down: GPU asleep (runtime-suspended)",
                         }));
}

TEST(ComputeHold, OnlyAnotherProgramsComputeHolds) {
  Result<std::vector<int64_t>> pids = std::vector<int64_t>{};
  Hold hold = compute_hold([&] { return pids; }, [](int64_t pid) { return pid == 100 || pid == 101; });
  EXPECT_TRUE(hold.presence);
  struct Case {
    Result<std::vector<int64_t>> pids;
    HoldLook want;
  };
  const std::string self = std::to_string(::getpid());
  const Case cases[] = {
      {std::vector<int64_t>{}, {false, "no other program computes on the GPU"}},
      {std::vector<int64_t>{100, 101}, {false, "no other program computes on the GPU"}},
      {std::vector<int64_t>{100, ::getpid()},
       {true, "another program computes on the GPU (pid " + self + ", test_agent)"}},
      {std::vector<int64_t>{4194311}, {true, "another program computes on the GPU (pid 4194311)"}},  // hidden or gone
      {fail(errorf("%w: nvidia-smi not found", machine::err_no_gpu())), {false, "no other program computes on the GPU"}},
      {fail(Error::make("nvml: no answer within 5s")),
       {true, "the GPU's compute processes unreadable: nvml: no answer within 5s"}},
  };
  for (const Case& c : cases) {
    pids = c.pids;
    HoldLook got = hold.look();
    EXPECT_EQ(got.holds, c.want.holds) << c.want.words;
    EXPECT_EQ(got.words, c.want.words);
  }
}

// A program named in HV_EXCLUSIVE_PROGRAMS holds the agent back while it runs, headless or not;
// a name that is a path is refused at start.
TEST(ExclusiveProgramsHold, HoldsWhileANamedProgramRuns) {
  {
    ScopedEnv names("HV_EXCLUSIVE_PROGRAMS", " , ");
    Result<std::optional<Hold>> none = exclusive_programs_hold();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  {
    ScopedEnv names("HV_EXCLUSIVE_PROGRAMS", "game,/opt/game/bin/game");
    Result<std::optional<Hold>> bad = exclusive_programs_hold();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "HV_EXCLUSIVE_PROGRAMS: \"/opt/game/bin/game\" is a path: name the program (its base name) instead");
  }
  hv::testing::TempDir dir;
  std::filesystem::create_symlink("/bin/sleep", dir / "hvexclusive");
  ScopedEnv names("HV_EXCLUSIVE_PROGRAMS", "no-such-game, hvexclusive");
  Result<std::optional<Hold>> hold = exclusive_programs_hold();
  ASSERT_TRUE(hold && *hold);
  EXPECT_FALSE((*hold)->presence);
  EXPECT_EQ((*hold)->reason, HoldReason::kOtherProgram);
  EXPECT_EQ((*hold)->look().words, "no program of HV_EXCLUSIVE_PROGRAMS running");
  pid_t game = ::fork();
  if (game == 0) {
    ::execl((dir / "hvexclusive").c_str(), "hvexclusive", "30", nullptr);
    ::_exit(127);
  }
  HoldLook look;
  EXPECT_TRUE(hv::testing::eventually([&] { return (look = (*hold)->look()).holds; }));
  EXPECT_EQ(look.words, "hvexclusive running (pid " + std::to_string(game) + "; HV_EXCLUSIVE_PROGRAMS)");
  ::kill(game, SIGKILL);
  ::waitpid(game, nullptr, 0);
  look = (*hold)->look();
  EXPECT_FALSE(look.holds);
  EXPECT_EQ(look.words, "hvexclusive no longer running");
}

// The unit's watcher, with the holds the agent builds at start from its settings, against the
// stand-in NVML: the GPU heating up mid-unit stands the unit down, and so does another program's
// compute on the GPU, while the agent's own (a child of it) does not; a headless agent watches the
// heat and not the compute.
TEST(GpuHolds, AUnitsWatcherStandsDownForHeatAndAnotherProgramsCompute) {
  FakeGpus gpus;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : gpus.env(false)) env.push_back(std::make_unique<ScopedEnv>(name, value));
  env.push_back(std::make_unique<ScopedEnv>("CUDA_VISIBLE_DEVICES", std::nullopt));
  env.push_back(std::make_unique<ScopedEnv>("HV_GPU_MAX_TEMP", "85"));
  env.push_back(std::make_unique<ScopedEnv>("HV_GPU_RESUME_TEMP", std::nullopt));
  env.push_back(std::make_unique<ScopedEnv>("HV_EXCLUSIVE_PROGRAMS", std::nullopt));
  machine::use_nvml_library(FakeGpus::library());
  const std::string uuid = "GPU-11aa0000-0000-0000-0000-000000000000";
  const std::vector<FakeCard> card = {{uuid, 24ull << 30, "97", "NVIDIA GeForce RTX 4090"}};
  pid_t own_child = ::fork();
  if (own_child == 0) {
    ::pause();
    ::_exit(0);
  }

  struct Case {
    bool headless;
    std::string table_later;  // the table from the third second on
    std::string want;         // the reason the unit is stood down for; empty: it runs to its end
  };
  const Case cases[] = {
      {false, "temp " + uuid + " 86\n", "GPU at 86°C, at or above HV_GPU_MAX_TEMP=85"},
      {true, "temp " + uuid + " 91\n", "GPU at 91°C, at or above HV_GPU_MAX_TEMP=85"},
      {false, "proc " + uuid + " " + std::to_string(own_child) + "\n", ""},
      {false, "proc " + uuid + " " + std::to_string(::getppid()) + "\n",
       "another program computes on the GPU (pid " + std::to_string(::getppid()) + ", " +
           machine::process_name(::getppid()) + ")"},
      {true, "proc " + uuid + " " + std::to_string(::getppid()) + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table_later + (c.headless ? " headless" : ""));
    gpus.set(card, "temp " + uuid + " 80\n");
    Options opts;
    opts.headless = c.headless;
    Result<std::vector<Hold>> built = owner_holds(opts);
    ASSERT_TRUE(built) << built.error().text();
    // The holds of the GPU alone: a film or sleep are not what this test is about.
    std::erase_if(*built, [](const Hold& h) {
      return h.reason != HoldReason::kTemperature && h.reason != HoldReason::kOtherProgram;
    });
    FakeClock clock;
    ScopedTimeSource use(clock);
    clock.auto_advance(1);
    auto [lease, end_lease] = with_cancel(Context::background());
    // A check asked before the agent's own, once a second: it changes the table in the second
    // second and ends the unit in the sixth.
    int ticks = 0;
    std::vector<Hold> checks = {{HoldReason::kPaused, false, [&] {
                                   if (++ticks == 2) gpus.set(card, c.table_later);
                                   if (ticks == 6) end_lease();
                                   return HoldLook{};
                                 }}};
    for (Hold& h : *built) checks.push_back(std::move(h));
    Probes probes{[]() -> Result<double> { return 1e9; }, machine::gpu_busy};
    probes.holds = std::make_shared<Holds>(std::move(checks));

    std::vector<std::string> reasons;
    testing::LogCapture log;
    watch_presence(lease, [&](const std::string& r) { reasons.push_back(r); }, 60, probes, c.headless);
    if (c.want.empty()) {
      EXPECT_EQ(reasons, std::vector<std::string>{});
      EXPECT_EQ(ticks, 6);
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(reasons, std::vector<std::string>{c.want});
      EXPECT_EQ(ticks, 2);
      EXPECT_EQ(log.lines(), std::vector<std::string>{"standing down: " + c.want});
    }
  }
  ::kill(own_child, SIGKILL);
  ::waitpid(own_child, nullptr, 0);
  machine::use_nvml_library(machine::kNvmlLibrary);
}

}  // namespace
}  // namespace hv::agent
