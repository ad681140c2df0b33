/*
 * Checks the GPU and idle-time probes by their values, error kinds and exact error texts. The
 * parser tests pass text straight to the parsing functions. The FakeTools tests write a shell
 * script named like the real tool into a temporary directory, call the probe, and compare the
 * result with what the script printed, or read back the arguments it recorded. That works only
 * while the directory leads PATH and NVML points at an absent library, so SetUp arranges both and
 * TearDown undoes them. The last fixture instead starts an Xvfb server and asks the installed
 * xprintidle about it.
 */
#include "machine/probes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "machine/nvml.h"
#include "support/child_proc.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace hv::machine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using EnvVar = hv::testing::ScopedEnv;

// A file that cannot be opened reads as an empty string, so a tool that never ran gives "" while
// one run without arguments gives "\n".
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The error text of a failed result, or a note that it did not fail.
template <class T>
std::string err_text(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error().text();
}

// Truncates, so a later fake of the same name fully replaces the earlier one. The stream is closed
// on return, which matters for scripts: Linux refuses to execute a file that is still open for
// writing.
void spill(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A temporary bin directory put first on PATH, where tests write fake tools. The fakes replay
// files verbatim, so any byte sequence (CRLF, garbage) reaches the probe as written.
class FakeTools : public ::testing::Test {
 protected:
  // The system directories stay on PATH behind the fakes, so a test that needs a tool to be
  // missing must narrow PATH itself.
  void SetUp() override {
    path_.emplace("PATH", dir_.string() + ":/usr/bin:/bin");
    // nvidia-smi answers alone here, whatever GPUs and NVML the machine has (nvml_test.cc has both).
    use_nvml_library("libnvidia-ml-absent.so.1");
    // Unset, not empty: an empty list makes every card invisible, and the probe would then fail
    // without starting the fake.
    visible_.emplace("CUDA_VISIBLE_DEVICES", std::nullopt);
  }
  void TearDown() override {
    visible_.reset();
    // The library choice is not tied to the fixture's lifetime, so without this line later tests
    // in the process would keep the absent library.
    use_nvml_library(kNvmlLibrary);
    path_.reset();
  }

  // A tool that records its arguments, prints `out` and `err`, and exits with `code`.
  std::string fake(const std::string& name, std::string_view out, std::string_view err = "", int code = 0) {
    spill(dir_ / (name + ".out"), out);
    spill(dir_ / (name + ".err"), err);
    // Each argument goes on its own line, and the file is rewritten on each run, so it holds the
    // last run only. /bin/cat is called by its full path because some tests cut PATH down to the
    // fakes' directory.
    std::string text = "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > '" + (dir_ / (name + ".args")).string() + "'\n"
                         "/bin/cat '" + (dir_ / (name + ".out")).string() + "'\n"
                         "/bin/cat '" + (dir_ / (name + ".err")).string() + "' >&2\n"
                         "exit " + std::to_string(code) + "\n";
    return script(name, text);
  }

  // Returns the full path because the probes' error texts name the tool by it. The execute
  // permission is needed for the script to be found on PATH and started.
  std::string script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    spill(p, body);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  std::string args(const std::string& name) { return slurp(dir_ / (name + ".args")); }

  // Must stay declared before dir_, which is initialised from it.
  hv::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::optional<EnvVar> path_;
  std::optional<EnvVar> visible_;
};

// ---- parsing -------------------------------------------------------------------------------

TEST(ParseCard, Lines) {
  struct Case {
    std::string line;
    bool ok;
    std::string name;
    int64_t vram;
    int64_t util;
    bool known;
  };
  // Memory and utilisation are the last two fields and the name is all that precedes them, so
  // "NVIDIA A100, PCIe, 40GB, 40960, 37%" keeps its commas in the name. A missing name or an
  // unreadable, negative or overflowing memory size rejects the line, while an unreadable
  // utilisation only clears util_known and leaves 0.
  const Case cases[] = {
      {"NVIDIA GeForce RTX 4090, 24564, 3", true, "NVIDIA GeForce RTX 4090", 24564, 3, true},
      {"  Tesla T4 ,15360,0  ", true, "Tesla T4", 15360, 0, true},
      {"NVIDIA A100, PCIe, 40GB, 40960, 37%", true, "NVIDIA A100, PCIe, 40GB", 40960, 37, true},
      {"NVIDIA GeForce GT 710, 2048, [N/A]", true, "NVIDIA GeForce GT 710", 2048, 0, false},
      {"Quadro K600, 1024, [Not Supported]", true, "Quadro K600", 1024, 0, false},
      {"GPU X, 8192 MiB, 12 %", true, "GPU X", 8192, 12, true},  // units: first field only
      {"GPU X, 8192, -4", true, "GPU X", 8192, 0, false},         // negative utilisation unknown
      {"GPU X, 8192, ", true, "GPU X", 8192, 0, false},
      {"GPU X, 8192, 1%%", true, "GPU X", 8192, 0, false},  // only one "%" is dropped
      {"GPU X, 0, 5", true, "GPU X", 0, 5, true},
      {"GPU X, -1, 5", false},
      {"GPU X, [N/A], 5", false},
      {"GPU X, 24564", false},
      {" , 24564, 3", false},
      {"GPU X, 99999999999999999999, 3", false},
      {"no commas at all", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    GpuCard card;
    ASSERT_EQ(parse_card(c.line, card), c.ok);
    // Nothing is checked about the card after a rejected line, so callers should not rely on its
    // contents.
    if (!c.ok) continue;
    EXPECT_EQ(card.name, c.name);
    EXPECT_EQ(card.vram_mb, c.vram);
    EXPECT_EQ(card.util_percent, c.util);
    EXPECT_EQ(card.util_known, c.known);
  }
}

TEST(ParseCards, SkipsBlankAndBadLinesAndKeepsOrder) {
  // CRLF and LF endings are mixed on purpose, and the line of spaces must count as blank.
  auto cards = parse_cards("\r\nA, 1, 2\r\n\r\nbroken line\r\n  \nB, 3, 4\n\n");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].name, "A");
  EXPECT_EQ(cards[1].name, "B");
  EXPECT_EQ(cards[1].util_percent, 4);
  EXPECT_TRUE(parse_cards("").empty());
}

TEST(TextHelpers, FirstField) {
  // This is how a field with a unit is read as a number: "24564 MiB" becomes "24564". A field of
  // blanks gives an empty string.
  EXPECT_EQ(first_field("  24564 MiB "), "24564");
  EXPECT_EQ(first_field(" \t "), "");
}

// ---- GPU probes against fake nvidia-smi programs ---------------------------------------------

using GpuProbe = FakeTools;

TEST_F(GpuProbe, ProbeReportsFirstCardAndPassesTheQueryArguments) {
  // The second card has more memory and more load, so this shows that the choice goes by position
  // alone.
  fake("nvidia-smi", "NVIDIA GeForce RTX 4090, 24564, 3\nNVIDIA RTX A6000, 49140, 90\n");
  auto info = probe();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(info->vram_mb, 24564);
  // The order of the queried columns is the order parse_card reads them in; change one and the
  // other must follow.
  EXPECT_EQ(args("nvidia-smi"), "--query-gpu=name,memory.total,utilization.gpu\n--format=csv,noheader,nounits\n");
}

TEST_F(GpuProbe, BusyWhenAnyCardIsAboveTenPercentOrUnknown) {
  struct Case {
    const char* out;
    bool busy;
  };
  // The limit is strict: 10 is idle and 11 is busy, and one card above it is enough. A utilisation
  // that cannot be read, including a negative one, counts as busy.
  const Case cases[] = {
      {"A, 100, 10\nB, 100, 10\n", false},
      {"A, 100, 10\nB, 100, 11\n", true},
      {"A, 100, 0\nB, 100, 50\n", true},
      {"A, 100, 37%\n", true},
      {"A, 100, [N/A]\n", true},
      {"A, 100, [Not Supported]\r\n", true},
      {"A, 100, -3\n", true},
      {"\n\r\nA, 100, 2\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    fake("nvidia-smi", c.out);
    auto busy = gpu_busy();
    ASSERT_TRUE(busy) << busy.error().text();
    EXPECT_EQ(*busy, c.busy);
  }
}

TEST_F(GpuProbe, PlaceholderCardStillProbes) {
  fake("nvidia-smi", "NVIDIA GeForce GT 710, 2048, [N/A]\n");
  auto info = probe();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->name, "NVIDIA GeForce GT 710");
  EXPECT_EQ(info->vram_mb, 2048);
}

TEST_F(GpuProbe, LongNameIsCutAtACharacterBoundary) {
  // Names are limited to 200 bytes. A cut exactly there would keep the first byte of the two-byte
  // character, so the cut moves back to 199.
  std::string name = std::string(199, 'x') + "\xc3\xa9" + std::string(100, 'y');  // é spans 199-200
  fake("nvidia-smi", name + ", 8192, 1\n");
  auto info = probe();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->name, std::string(199, 'x'));
}

TEST_F(GpuProbe, OutputWithoutCardsCarriesTheMarker) {
  // The length is given because the text starts with a NUL byte, at which a plain C string would
  // end.
  const std::string garbage("\x00\xff\xfe\x01,,\x80\n\x1b[31m\xc3", 14);
  // 4 MiB. Used for both the name and the memory field below, it makes over 8 MiB of output whose
  // memory field is not a number.
  const std::string huge(4 << 20, 'z');
  const std::string cases[] = {
      "",
      "\n\n\r\n",
      "A, 100\nB, lots, 3\n-5, 3\n",
      "GPU, -24564, 3\n",
      garbage,
      huge + ", " + huge + ", 3\n",
  };
  for (const std::string& out : cases) {
    SCOPED_TRACE(out.substr(0, 40));
    fake("nvidia-smi", out);
    auto info = probe();
    ASSERT_FALSE(info);
    EXPECT_TRUE(is(info.error(), err_no_gpu()));
    EXPECT_EQ(info.error().text(), "machine: no usable NVIDIA GPU: nvidia-smi reported no cards");
    // With no cards there is nothing above the limit, yet the answer must be an error and not
    // "idle".
    auto busy = gpu_busy();
    ASSERT_FALSE(busy);
    EXPECT_TRUE(is(busy.error(), err_no_gpu()));
  }
}

TEST_F(GpuProbe, HugeNameLineStillParses) {
  // The same 200-byte limit as above, but with one-byte characters the cut falls exactly on it.
  fake("nvidia-smi", std::string(1 << 20, 'n') + ", 1, 1\n");
  auto info = probe();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->name.size(), 200u);
}

TEST_F(GpuProbe, FailingToolGivesItsStderrExcerptAndExitStatus) {
  const std::string smi = fake("nvidia-smi", "",
                               "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. "
                               "Make sure that the latest NVIDIA driver is installed and running.\n\n",
                               9);
  auto busy = gpu_busy();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(is(busy.error(), err_no_gpu()));
  EXPECT_EQ(busy.error().text(),
            "machine: no usable NVIDIA GPU: exec " + smi +
                ": NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. "
                "Make sure that the latest NVIDIA driver is installed and running.: exit status 9");
  // The exit status stays reachable inside the wrapped error, so a caller can test for the no-GPU
  // marker and still read the code.
  const ExitStatus* st = as<ExitStatus>(busy.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 9);

  // Without standard-error text only the status remains; a long text is cut to 200 bytes.
  fake("nvidia-smi", "A, 1, 1\n", " \n\t", 3);
  // The fake printed a valid card this time, but a non-zero exit status makes its output count for
  // nothing.
  EXPECT_EQ(err_text(probe()), "machine: no usable NVIDIA GPU: exec " + smi + ": exit status 3");
  // The three-byte character takes bytes 198 to 200, so the 200-byte cut would split it and moves
  // back to 198.
  fake("nvidia-smi", "", std::string(198, 'e') + "\xe2\x80\xa6" + std::string(500, 'f'), 1);
  EXPECT_EQ(err_text(probe()),
            "machine: no usable NVIDIA GPU: exec " + smi + ": " + std::string(198, 'e') + ": exit status 1");
}

TEST_F(GpuProbe, HangingToolIsKilledAtTheTimeOut) {
  const fs::path pid_file = dir_ / "pid";
  // exec replaces the shell with sleep under the same process id, so the id in the file is that of
  // the process that hangs.
  const std::string smi =
      script("nvidia-smi", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec /bin/sleep 60\n");
  auto start = std::chrono::steady_clock::now();
  auto busy = gpu_busy();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(busy);
  EXPECT_TRUE(is(busy.error(), err_no_gpu()));
  // One error answers to both kinds: callers that only ask about a GPU see the marker, and the
  // timeout can still be told apart.
  EXPECT_TRUE(is(busy.error(), err_deadline_exceeded()));
  EXPECT_EQ(busy.error().text(), "machine: no usable NVIDIA GPU: exec " + smi + ": context deadline exceeded");
  // The lower bound shows that the tool was given its time, close to five seconds; the upper one
  // leaves room for a loaded machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 15s);
  pid_t pid = std::stoi(slurp(pid_file));
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for still
  // exists, so this also requires that it was reaped.
  EXPECT_EQ(::kill(pid, 0), -1) << "the hanging tool is still alive";
}

TEST_F(GpuProbe, NotFoundAnywhere) {
  EnvVar path("PATH", dir_.string());
  // With no fallback paths, PATH alone decides.
  auto found = find_smi({});
  ASSERT_FALSE(found);
  EXPECT_TRUE(is(found.error(), err_no_gpu()));
  EXPECT_EQ(found.error().text(), "machine: no usable NVIDIA GPU: nvidia-smi not found");
  for (const std::string& p : smi_fallback_paths()) {
    // probe() also tries the built-in absolute paths, which no PATH setting can hide, so the rest
    // can only be checked where none of them exists.
    if (fs::exists(p)) GTEST_SKIP() << p << " exists on this machine";
  }
  auto info = probe();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "machine: no usable NVIDIA GPU: nvidia-smi not found");
}

TEST_F(GpuProbe, FallbackPathsInOrderPassingOverDirectories) {
  EnvVar path("PATH", dir_.string());
  // A directory with the tool's name, placed at the first fallback path, which the search has to
  // pass over.
  fs::create_directories(dir_ / "usr/bin/nvidia-smi");
  fs::create_directories(dir_ / "usr/local/nvidia/bin");
  fs::create_directories(dir_ / "opt/nvidia/bin");
  spill(dir_ / "usr/local/nvidia/bin/nvidia-smi", "not even executable");  // mode is not examined
  spill(dir_ / "opt/nvidia/bin/nvidia-smi", "");
  const std::vector<std::string> fallbacks = {(dir_ / "usr/bin/nvidia-smi").string(),
                                              (dir_ / "usr/local/nvidia/bin/nvidia-smi").string(),
                                              (dir_ / "opt/nvidia/bin/nvidia-smi").string()};
  auto found = find_smi(fallbacks);
  ASSERT_TRUE(found) << found.error().text();
  // The first entry is a directory and the third is a file too, so the second must win by order.
  EXPECT_EQ(*found, fallbacks[1]);

  // One on PATH wins over every fallback.
  const std::string on_path = fake("nvidia-smi", "");
  found = find_smi(fallbacks);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, on_path);
  EXPECT_EQ(smi_fallback_paths(), (std::vector<std::string>{"/usr/bin/nvidia-smi", "/usr/local/nvidia/bin/nvidia-smi",
                                                          "/opt/nvidia/bin/nvidia-smi"}));
}

// ---- idle probe ----------------------------------------------------------------------------

using IdleProbe = FakeTools;

TEST_F(IdleProbe, NoDisplayStartsNothing) {
  // A working tool is in place, so the failure can only come from the display, and its arguments
  // file would give away a start.
  fake("xprintidle", "1000\n");
  for (std::optional<std::string> display : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvVar d("DISPLAY", display);
    auto idle = idle_seconds();
    ASSERT_FALSE(idle);
    EXPECT_TRUE(is(idle.error(), err_no_idle_source()));
    EXPECT_EQ(idle.error().text(), "machine: no idle source: no DISPLAY");
  }
  EXPECT_FALSE(fs::exists(dir_ / "xprintidle.args")) << "xprintidle ran without a display";
}

TEST_F(IdleProbe, ToolNotFound) {
  // Any non-empty value gets past the display check to the search on PATH; no server is needed, as
  // nothing connects.
  EnvVar d("DISPLAY", ":987");
  EnvVar path("PATH", dir_.string());
  auto idle = idle_seconds();
  ASSERT_FALSE(idle);
  EXPECT_TRUE(is(idle.error(), err_no_idle_source()));
  EXPECT_TRUE(is(idle.error(), err_not_found()));
  EXPECT_EQ(idle.error().text(),
            "machine: no idle source: xprintidle not found: exec: \"xprintidle\": executable file not found in $PATH");
}

TEST_F(IdleProbe, OutputsOfAFakeTool) {
  EnvVar d("DISPLAY", ":987");
  struct Case {
    std::string out;
    int code;
    std::optional<double> seconds;
    std::string error;  // after the tool's path where it is named
  };
  const std::string tool = (dir_ / "xprintidle").string();
  // The tool prints whole milliseconds and the probe returns seconds: 1500 gives 1.5. Surrounding
  // white space is dropped and the final newline may be missing, but empty output is an error, not
  // zero, and a fraction is refused. In the last case a readable number does not outweigh the
  // failing exit status.
  const Case cases[] = {
      {"1500\n", 0, 1.5, ""},
      {"  0\r\n", 0, 0.0, ""},
      {"86400123", 0, 86400.123, ""},
      {"-1\n", 0, std::nullopt, "machine: no idle source: negative idle time -1"},
      {"abc\n", 0, std::nullopt, "machine: no idle source: parse xprintidle output: parsing \"abc\": invalid syntax"},
      {"", 0, std::nullopt, "machine: no idle source: parse xprintidle output: parsing \"\": invalid syntax"},
      {"1.5\n", 0, std::nullopt, "machine: no idle source: parse xprintidle output: parsing \"1.5\": invalid syntax"},
      {"99999999999999999999\n", 0, std::nullopt,
       "machine: no idle source: parse xprintidle output: parsing \"99999999999999999999\": value out of range"},
      {"12\n", 1, std::nullopt, "machine: no idle source: exec " + tool + ": couldn't open display: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    fake("xprintidle", c.out, c.code != 0 ? "couldn't open display\n" : "", c.code);
    auto idle = idle_seconds();
    if (c.seconds) {
      ASSERT_TRUE(idle) << idle.error().text();
      EXPECT_DOUBLE_EQ(*idle, *c.seconds);
      continue;
    }
    ASSERT_FALSE(idle);
    EXPECT_TRUE(is(idle.error(), err_no_idle_source()));
    EXPECT_EQ(idle.error().text(), c.error);
  }
  EXPECT_EQ(args("xprintidle"), "\n");  // no arguments: printf prints one empty line
}

// A real X server with the real xprintidle, and xdotool for an input event.
class RealIdle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!look_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    // Begins at a display from 100 to 499 picked by process id, so that test runs side by side
    // tend to start apart. Process 12345 starts at 445 and tries up to 464.
    for (int n = 100 + ::getpid() % 400, tries = 0; tries < 20; ++n, ++tries) {
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      // A socket left by another server must be ruled out here, because start() takes the socket's
      // presence as the sign that its own server is up.
      if (fs::exists(sock) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      if (start(n, sock)) break;
    }
    ASSERT_TRUE(xvfb_) << "could not start Xvfb";
    display_.emplace("DISPLAY", ":" + std::to_string(display_num_));
  }

  void TearDown() override {
    display_.reset();
    // TearDown also runs after a skipped or failed SetUp, when there may be no server to stop.
    if (xvfb_) stop();
  }

  bool start(int n, const std::string& sock) {
    // An X server normally resets when its last client leaves, and xprintidle and xdotool each
    // connect only briefly; -noreset keeps its state between them.
    auto xvfb = hv::testing::ChildProc::start({"Xvfb", ":" + std::to_string(n), "-nolisten", "tcp", "-noreset"});
    if (!xvfb) return false;
    xvfb_ = std::move(*xvfb);
    // Waits up to about five seconds, 100 rounds of 50 ms, for the socket to appear.
    for (int i = 0; i < 100; ++i) {
      if (fs::exists(sock)) {
        display_num_ = n;
        return true;
      }
      if (xvfb_->exited()) break;  // the display was taken after all
      std::this_thread::sleep_for(50ms);
    }
    // Reached on an early exit and on a timeout alike. It clears xvfb_, which SetUp tests to learn
    // whether any try succeeded.
    stop();
    return false;
  }

  // SIGTERM, so that the server removes its socket and lock file.
  void stop() {
    xvfb_->signal(SIGTERM);
    (void)xvfb_->wait();
    xvfb_.reset();
  }

  std::unique_ptr<hv::testing::ChildProc> xvfb_;
  int display_num_ = 0;
  std::optional<EnvVar> display_;
};

TEST_F(RealIdle, GrowsWhileUntouchedAndDropsAfterInput) {
  auto first = idle_seconds();
  ASSERT_TRUE(first) << first.error().text();
  // 200 ms more than the growth checked below, as a margin for the readings themselves.
  std::this_thread::sleep_for(1200ms);
  auto second = idle_seconds();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_GE(*second - *first, 1.0);

  RunResult moved = run(Context::background(), Command{{"xdotool", "mousemove", "7", "9"}});
  ASSERT_FALSE(moved.err) << moved.err.text();
  auto third = idle_seconds();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_LT(*third, *second);
  // The second reading was at least 1.0, since the first cannot be negative, so a value below 1.0
  // shows that the input restarted the count.
  EXPECT_LT(*third, 1.0);
}

}  // namespace
}  // namespace hv::machine
