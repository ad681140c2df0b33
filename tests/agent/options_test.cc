/*
 * Feeds argument lists to parse_options and compares the resulting Options, the error text and the
 * text left in the capture string. Three outcomes are kept apart: a good parse leaves the capture
 * empty, a parser error puts its message and the usage text there, and a failed validation returns
 * an error but prints nothing. A request for help is an error of its own kind that prints the
 * usage alone. Defaults for the paths and the channel come from the environment, so the fixture
 * pins those variables before each test body runs.
 */
#include "agent/options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hv/build_config.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/scoped_env.h"

namespace hv::agent {
namespace {

using namespace std::chrono_literals;
using EnvGuard = hv::testing::ScopedEnv;

// The whole text is compared byte for byte, so a new option or a reworded help line has to be
// changed here too. Options stand in name order. The channel is a parameter because the usage
// shows the default in force, which HV_CHANNEL can change; empty and zero defaults, such as that
// of -max-runtime, are not shown.
std::string expected_usage(const std::string& channel) {
  return std::string("Usage of hv-agent:\n") +
         "  -api string\n"
         "    \tcontrol plane base URL (default \"" + hv::build::kDefaultApiUrl + "\")\n"
         "  -channel string\n"
         "    \trelease channel to track (stable, beta, ...) (default \"" + channel + "\")\n"
         "  -claim-owner string\n"
         "    \towner bearer token; auto-claim this node to that owner right after enrollment (unattended fleet)\n"
         "  -enroll-only\n"
         "    \tenroll, print the claim code, then exit\n"
         "  -executor string\n"
         "    \tinference backend: stub or llamacpp (default \"stub\")\n"
         "  -headless\n"
         "    \tskip idle gating entirely; for GPU servers with no human at the keyboard\n"
         "  -idle-threshold-seconds float\n"
         "    \tseconds without user input before work may start (default 60)\n"
         "  -llama-bin string\n"
         "    \tllama.cpp CLI to execute (default: llama-cli from PATH)\n"
         "  -max-runtime duration\n"
         "    \tif >0, stop the agent after this duration (self-stop for spot fleet instances)\n"
         "  -models-dir string\n"
         "    \tlocal model cache (default: alongside the identity file)\n"
         "  -no-selfupdate\n"
         "    \tdisable the signed self-update loop (containers set HV_NO_SELFUPDATE=1 instead)\n"
         "  -once\n"
         "    \tcomplete one work unit, then exit\n"
         "  -poll-interval duration\n"
         "    \tsleep between polls when the queue is empty (default 5s)\n"
         "  -preload-model value\n"
         "    \tmodel to download at startup as MODELID@URL; repeatable, one flag per model\n"
         "  -state string\n"
         "    \tidentity file path (default: OS config dir)\n";
}

// Every test runs with a known configuration directory and no HV_CHANNEL.
class OptionsTest : public ::testing::Test {
 protected:
  // The fixed directory makes the derived paths predictable, for example /cfg/halvorn/node.json. A
  // test that needs other values puts its own guard over these.
  EnvGuard xdg_{"XDG_CONFIG_HOME", "/cfg"};
  EnvGuard channel_{"HV_CHANNEL", std::nullopt};
};

TEST_F(OptionsTest, Defaults) {
  std::string diag;
  auto o = parse_options({}, diag);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(diag, "");
  EXPECT_EQ(o->api, hv::build::kDefaultApiUrl);
  EXPECT_EQ(o->state_path, "/cfg/halvorn/node.json");
  // Not a default of its own: it is the directory of the identity file plus "models".
  EXPECT_EQ(o->models_dir, "/cfg/halvorn/models");
  EXPECT_EQ(o->executor_kind, "stub");
  EXPECT_EQ(o->llama_bin, "");
  EXPECT_EQ(o->idle_threshold, 60.0);
  EXPECT_EQ(o->poll_interval, 5s);
  EXPECT_EQ(o->max_runtime, 0s);
  EXPECT_EQ(o->channel, "stable");
  EXPECT_EQ(o->claim_owner, "");
  EXPECT_TRUE(o->preloads.empty());
  EXPECT_FALSE(o->headless || o->once || o->enroll_only || o->no_selfupdate);
}

TEST_F(OptionsTest, Parsing) {
  struct Case {
    std::vector<std::string> args;
    // A function instead of a complete expected Options, so a case looks at just the fields it is
    // about.
    std::function<void(const Options&)> check;
  } cases[] = {
      {{"--api", "https://a", "-api=https://b"}, [](const Options& o) { EXPECT_EQ(o.api, "https://b"); }},
      {{"-api="}, [](const Options& o) { EXPECT_EQ(o.api, ""); }},
      {{"--once", "-headless", "--enroll-only=1", "-no-selfupdate=True"},
       [](const Options& o) { EXPECT_TRUE(o.once && o.headless && o.enroll_only && o.no_selfupdate); }},
      {{"--once", "--once=false"}, [](const Options& o) { EXPECT_FALSE(o.once); }},
      {{"--headless=F"}, [](const Options& o) { EXPECT_FALSE(o.headless); }},
      {{"--poll-interval=250ms", "--max-runtime", "1h30m"},
       [](const Options& o) {
         // Durations are compared as chrono values, so units need not match: 1h30m equals 90min.
         EXPECT_EQ(o.poll_interval, 250ms);
         EXPECT_EQ(o.max_runtime, 90min);
       }},
      {{"--max-runtime=0", "--idle-threshold-seconds", "0"},
       [](const Options& o) {
         // Zero is the one number shown to work as a duration without a unit; "5" is a parse error
         // in the parser error test below.
         EXPECT_EQ(o.max_runtime, 0s);
         EXPECT_EQ(o.idle_threshold, 0.0);
       }},
      {{"-idle-threshold-seconds=2.5e1"}, [](const Options& o) { EXPECT_EQ(o.idle_threshold, 25.0); }},
      {{"--executor=llamacpp", "--llama-bin", "/opt/llama-cli"},
       [](const Options& o) {
         EXPECT_EQ(o.executor_kind, "llamacpp");
         EXPECT_EQ(o.llama_bin, "/opt/llama-cli");
       }},
      {{"--state", "/data/x/node.json"},
       [](const Options& o) {
         // The models directory follows --state. A bare "node.json" gives "models", and
         // "./a//../b/n.json" is first reduced to the directory "b", giving "b/models". An
         // explicit --models-dir is kept as typed, with its trailing slash.
         EXPECT_EQ(o.state_path, "/data/x/node.json");
         EXPECT_EQ(o.models_dir, "/data/x/models");
       }},
      {{"--state", "node.json"}, [](const Options& o) { EXPECT_EQ(o.models_dir, "models"); }},
      {{"--state", "./a//../b/n.json"}, [](const Options& o) { EXPECT_EQ(o.models_dir, "b/models"); }},
      {{"--state", "/s/n.json", "--models-dir", "m/"}, [](const Options& o) { EXPECT_EQ(o.models_dir, "m/"); }},
      {{"--preload-model", " m1 @ https://h/a@b ", "-preload-model=m2@u"},
       [](const Options& o) {
         // The split is at the first "@", so the one inside the URL survives, and blanks around
         // both halves are dropped. ASSERT leaves just this lambda, which is enough to keep the
         // indexing below from running on a short vector.
         ASSERT_EQ(o.preloads.size(), 2u);
         EXPECT_EQ(o.preloads[0].model_id, "m1");
         EXPECT_EQ(o.preloads[0].url, "https://h/a@b");
         EXPECT_EQ(o.preloads[1].model_id, "m2");
         EXPECT_EQ(o.preloads[1].url, "u");
       }},
      // A value option takes the next argument whatever it looks like.
      {{"--claim-owner", "--once"},
       [](const Options& o) {
         EXPECT_EQ(o.claim_owner, "--once");
         EXPECT_FALSE(o.once);
       }},
      // Parsing stops at the first non-option, a lone "-" and after "--".
      {{"--once", "run", "--headless", "--bogus"},
       [](const Options& o) {
         // "run" ends the parsing, so the unknown --bogus after it is not even reported.
         EXPECT_TRUE(o.once);
         EXPECT_FALSE(o.headless);
       }},
      {{"-", "--once"}, [](const Options& o) { EXPECT_FALSE(o.once); }},
      {{"--", "--once"}, [](const Options& o) { EXPECT_FALSE(o.once); }},
      {{"--channel", " Beta "}, [](const Options& o) { EXPECT_EQ(o.channel, " Beta "); }},
  };
  for (const auto& c : cases) {
    // The checks fail at lines inside the table or its lambdas; the trace adds the arguments that
    // were being parsed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string diag;
    auto o = parse_options(c.args, diag);
    // Must be ASSERT, since the result is dereferenced below.
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(diag, "");
    c.check(*o);
  }
}

TEST_F(OptionsTest, UsageText) { EXPECT_EQ(usage_text(), expected_usage("stable")); }

// What the manual page reads of each option besides its name and help: the type word and the
// default as shown, blank for a switch and for a zero default.
TEST_F(OptionsTest, TypeWordsAndDefaultsForTheManualPage) {
  // The complete set is listed, so an option added to the table without an entry here fails the
  // comparison.
  const std::map<std::string_view, std::pair<std::string_view, std::string>> want = {
      {"api", {"string", hv::build::kDefaultApiUrl}},
      {"channel", {"string", "stable"}},
      {"claim-owner", {"string", ""}},
      {"enroll-only", {"", ""}},
      {"executor", {"string", "stub"}},
      {"headless", {"", ""}},
      {"idle-threshold-seconds", {"float", "60"}},
      {"llama-bin", {"string", ""}},
      {"max-runtime", {"duration", ""}},
      {"models-dir", {"string", ""}},
      {"no-selfupdate", {"", ""}},
      {"once", {"", ""}},
      {"poll-interval", {"duration", "5s"}},
      {"preload-model", {"value", ""}},
      {"state", {"string", ""}},
  };
  std::map<std::string_view, std::pair<std::string_view, std::string>> got;
  for (const OptionDef& def : option_table()) {
    // An empty type word is what marks a switch, and the two ways of asking must agree for each
    // option.
    EXPECT_EQ(is_switch(def), type_word(def).empty()) << def.name;
    // The map keeps views, so the names and type words have to outlive this loop.
    got[def.name] = {type_word(def), default_text(def)};
  }
  EXPECT_EQ(got, want);
}

// Messages name the option with one dash however it was typed, and names are case-sensitive. A
// value too large is told apart by type: 9999999999h, about 3.6e22 nanoseconds and more than 64
// bits hold, is a plain parse error, while 1e400 as a float is "value out of range".
TEST_F(OptionsTest, ParserErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--once", "-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Once"}, "flag provided but not defined: -Once"},
      {{"--api"}, "flag needs an argument: -api"},
      {{"--once", "--preload-model"}, "flag needs an argument: -preload-model"},
      {{"--poll-interval", "5"}, "invalid value \"5\" for flag -poll-interval: parse error"},
      {{"--max-runtime="}, "invalid value \"\" for flag -max-runtime: parse error"},
      {{"--max-runtime=9999999999h"}, "invalid value \"9999999999h\" for flag -max-runtime: parse error"},
      {{"--idle-threshold-seconds=abc"}, "invalid value \"abc\" for flag -idle-threshold-seconds: parse error"},
      {{"--idle-threshold-seconds=1e400"},
       "invalid value \"1e400\" for flag -idle-threshold-seconds: value out of range"},
      {{"--once=yes"}, "invalid boolean value \"yes\" for -once: parse error"},
      {{"-headless="}, "invalid boolean value \"\" for -headless: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=once"}, "bad flag syntax: --=once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string diag;
    auto o = parse_options(c.args, diag);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), c.message);
    // Callers tell a request for help from a mistake by this test, so a mistake must not match it.
    EXPECT_FALSE(is(o.error(), err_help()));
    // The capture holds the same message as the error, then a newline, then the full usage.
    EXPECT_EQ(diag, c.message + "\n" + expected_usage("stable"));
  }
}

// Help counts as a failed parse so that the caller does not go on to run. The value in "-help=1"
// makes no difference, and options before it do not matter.
TEST_F(OptionsTest, HelpPrintsUsageOnly) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"--once", "-help=1"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::string diag;
    auto o = parse_options(args, diag);
    ASSERT_FALSE(o);
    EXPECT_TRUE(is(o.error(), err_help()));
    EXPECT_EQ(diag, expected_usage("stable"));
  }
}

// These values parse but are refused afterwards. The order of the checks is fixed and not that of
// the command line: with --executor=x first and --max-runtime=-1s last, the runtime is reported.
// NaN compares false with everything, so a test for negative values would let it through;
// -infinity shows that the finite check comes before the sign check.
TEST_F(OptionsTest, ValidationErrorsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--preload-model", "m1@u", "--preload-model", "noat"}, "invalid --preload-model \"noat\": want MODELID@URL"},
      {{"--preload-model", "@https://x"}, "invalid --preload-model \"@https://x\": want MODELID@URL"},
      {{"--preload-model", "m@  \t"}, "invalid --preload-model \"m@  \\t\": want MODELID@URL"},
      {{"--preload-model", " \t@u"}, "invalid --preload-model \" \\t@u\": want MODELID@URL"},
      {{"--max-runtime=-1s"}, "--max-runtime must not be negative"},
      {{"--poll-interval=0"}, "--poll-interval must be positive"},
      {{"--poll-interval=-1s"}, "--poll-interval must be positive"},
      {{"--idle-threshold-seconds=-1"}, "--idle-threshold-seconds must not be negative"},
      {{"--idle-threshold-seconds=NaN"}, "--idle-threshold-seconds must be a finite number"},
      {{"--idle-threshold-seconds=+Inf"}, "--idle-threshold-seconds must be a finite number"},
      {{"--idle-threshold-seconds=-infinity"}, "--idle-threshold-seconds must be a finite number"},
      {{"--executor", "LlamaCpp"}, "unknown --executor \"LlamaCpp\": want stub or llamacpp"},
      {{"--executor=stub "}, "unknown --executor \"stub \": want stub or llamacpp"},
      // The first failing check decides.
      {{"--preload-model=x", "--max-runtime=-1s", "--poll-interval=0"},
       "invalid --preload-model \"x\": want MODELID@URL"},
      {{"--executor=x", "--idle-threshold-seconds=-1", "--poll-interval=0", "--max-runtime=-1s"},
       "--max-runtime must not be negative"},
      {{"--executor=x", "--idle-threshold-seconds=-1", "--poll-interval=0"}, "--poll-interval must be positive"},
      {{"--executor=x", "--idle-threshold-seconds=-1"}, "--idle-threshold-seconds must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string diag;
    auto o = parse_options(c.args, diag);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), c.message);
    // No usage text here, unlike a parser error: the caller gets just the returned error.
    EXPECT_EQ(diag, "");
  }
}

TEST_F(OptionsTest, IdentityPathThatCannotBeFound) {
  // Both must go, because the configuration directory is looked up through either variable.
  EnvGuard x("XDG_CONFIG_HOME", std::nullopt);
  EnvGuard h("HOME", std::nullopt);
  // The zero interval would be refused by validation, so the error below also shows that the
  // identity file is located before the values are checked.
  auto o = parse_options({"--poll-interval=0"});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(),
            "locate identity file: state: locate config dir: neither $XDG_CONFIG_HOME nor $HOME are defined");
  // An explicit --state needs no lookup.
  auto ok = parse_options({"--state", "/x/node.json"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->models_dir, "/x/models");
}

TEST_F(OptionsTest, ChannelFromTheEnvironment) {
  {
    // White space around the environment's value is trimmed, whereas a --channel argument is kept
    // as typed.
    EnvGuard env("HV_CHANNEL", " \tbeta \n");
    EXPECT_EQ(parse_options({})->channel, "beta");
    EXPECT_EQ(parse_options({"--channel=edge"})->channel, "edge");
    // The usage text reads the environment too, and shows "beta" as the default.
    EXPECT_EQ(usage_text(), expected_usage("beta"));
    std::string diag;
    EXPECT_FALSE(parse_options({"-h"}, diag));
    EXPECT_EQ(diag, expected_usage("beta"));
  }
  {
    // A value of blanks alone counts as not set.
    EnvGuard env("HV_CHANNEL", "   ");
    EXPECT_EQ(parse_options({})->channel, "stable");
    EXPECT_EQ(parse_options({"--channel", "beta"})->channel, "beta");
  }
  // Outside both blocks just the fixture's guard is in force, so the variable is unset and the
  // second argument comes back.
  EXPECT_EQ(env_or("HV_CHANNEL", "fallback"), "fallback");
}

TEST_F(OptionsTest, WithoutACaptureErrorsGoToStandardError) {
  // A writable array, because mkstemp replaces the X characters in place.
  char tmpl[] = "/tmp/hv-opts-stderr-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // Keeps the real standard error reachable while descriptor 2 points at the file.
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // Redirecting the descriptor catches the output whichever way it is written, through a stream or
  // directly.
  ASSERT_GE(dup2(fd, STDERR_FILENO), 0);
  auto o = parse_options({"--bogus"});
  // Restored before anything is asserted; an early return in between would leave the rest of the
  // run writing to the temporary file.
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  ASSERT_FALSE(o);
  // EXPECT, so that a mismatch still reaches the unlink below.
  EXPECT_EQ(*read_file(tmpl), "flag provided but not defined: -bogus\n" + expected_usage("stable"));
  unlink(tmpl);
}

}  // namespace
}  // namespace hv::agent
