/*
 * Tests saving and loading the node state as JSON, the check made before an enrollment, and the
 * lookup of the config directory. save makes missing directories, writes a temporary file and
 * renames it over the target; load reads the text back and trims the strings. The fixture gives
 * each test its own directory and can list what is left in it, so a forgotten temporary file shows
 * up.
 */
#include "state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace hv::state {
namespace {

using hv::testing::mode_of;

using EnvGuard = hv::testing::ScopedEnv;
using UmaskGuard = hv::testing::ScopedUmask;

class StateFile : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Sorted because directory order is unspecified. Names starting with a dot are included, so a
  // left-over .node- file would be seen.
  std::vector<std::string> entries(const std::string& d) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  hv::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(StateFile, SaveWritesTheIndentedFormAndLoadReadsItBack) {
  // The fingerprint holds <, > and & to show that they are escaped in the file and restored by
  // load.
  State st{"node-7", "ab12", "hv1-<x>&", true};
  ASSERT_FALSE(save(path("node.json"), st));
  EXPECT_EQ(*read_file(path("node.json")),
            "{\n"
            "  \"node_id\": \"node-7\",\n"
            "  \"secret\": \"ab12\",\n"
            "  \"fingerprint\": \"hv1-\\u003cx\\u003e\\u0026\",\n"
            "  \"claimed\": true\n"
            "}\n");
  auto back = load(path("node.json"));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->node_id, "node-7");
  EXPECT_EQ(back->secret, "ab12");
  EXPECT_EQ(back->fingerprint, "hv1-<x>&");
  EXPECT_TRUE(back->claimed);
  EXPECT_TRUE(back->enrolled());

  ASSERT_FALSE(save(path("node.json"), State{}));
  EXPECT_EQ(*read_file(path("node.json")),
            "{\n  \"node_id\": \"\",\n  \"secret\": \"\",\n  \"fingerprint\": \"\",\n  \"claimed\": false\n}\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"node.json"});
}

TEST_F(StateFile, ModesDoNotDependOnTheUmask) {
  // A umask of 0 lets over-wide modes through unchanged, and 077 strips group and other bits from
  // whatever is requested.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    UmaskGuard g(mask);
    // mask prints in decimal, giving m0 and m63, so the second round cannot meet directories made
    // by the first.
    std::string sub = path("m" + std::to_string(mask));
    std::string file = sub + "/deeper/node.json";
    ASSERT_FALSE(save(file, State{"n", "s", "f", false}));
    EXPECT_EQ(mode_of(sub), 0700u);
    EXPECT_EQ(mode_of(sub + "/deeper"), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);

    // An existing, wider file is narrowed.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_FALSE(save(file, State{"n", "s", "f", true}));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(entries(sub + "/deeper"), std::vector<std::string>{"node.json"});
  }
}

TEST_F(StateFile, SaveErrors) {
  ASSERT_FALSE(write_file(path("file"), "", 0600));
  // The outer part of the error names the directory that save wanted, the inner part the path
  // where mkdir stopped.
  Error err = save(path("file/sub/node.json"), State{});
  EXPECT_EQ(err.text(), "state: create " + path("file/sub") + ": mkdir " + path("file") + ": not a directory");

  // The rename fails on a directory in the way; the temporary goes and the directory stays.
  ASSERT_FALSE(mkdir_all(path("taken/inner"), 0700));
  err = save(path("taken"), State{"n", "s", "f", false});
  // The temporary sits beside the target, so the rename stays within one directory. The text is
  // compared up to .node-, which leaves the rest of that name open.
  EXPECT_EQ(err.text().rfind("state: replace " + path("taken") + ": rename " + path(".node-"), 0), 0u) << err.text();
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"file", "taken"}));
}

// The check before an enrollment makes the directories a save would make, with save's modes and
// errors, and leaves no file behind.
TEST_F(StateFile, CheckSaveableMakesWhatSaveMakesAndLeavesNoFile) {
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    UmaskGuard g(mask);
    std::string sub = path("m" + std::to_string(mask));
    ASSERT_FALSE(check_saveable(sub + "/deeper/node.json"));
    EXPECT_EQ(mode_of(sub), 0700u);
    EXPECT_EQ(mode_of(sub + "/deeper"), 0700u);
    EXPECT_EQ(entries(sub + "/deeper"), std::vector<std::string>{});
  }

  ASSERT_FALSE(write_file(path("file"), "", 0600));
  Error err = check_saveable(path("file/sub/node.json"));
  // Comparing with save keeps the two texts in step without spelling them out. Neither call can
  // create anything here, since file is not a directory.
  EXPECT_EQ(err.text(), save(path("file/sub/node.json"), State{}).text());
}

TEST_F(StateFile, LoadErrors) {
  auto missing = load(path("none.json"));
  ASSERT_FALSE(missing);
  // Callers can tell a missing file from a damaged one: the cause still matches under the added
  // text here, while the empty file below is a parse error instead.
  EXPECT_TRUE(is(missing.error(), err_not_exist()));
  EXPECT_EQ(missing.error().text(),
            "state: read " + path("none.json") + ": open " + path("none.json") + ": no such file or directory");

  ASSERT_FALSE(write_file(path("empty.json"), "", 0600));
  auto empty = load(path("empty.json"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text().rfind("state: parse " + path("empty.json") + ": ", 0), 0u) << empty.error().text();
  EXPECT_FALSE(is(empty.error(), err_not_exist()));

  ASSERT_FALSE(write_file(path("wrong.json"), R"({"node_id":"a","claimed":"yes"})", 0600));
  auto wrong = load(path("wrong.json"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text().rfind("state: parse ", 0), 0u);
}

TEST_F(StateFile, LoadIsLenient) {
  // In order: absent members keep their defaults; the three strings are trimmed; unknown members
  // are skipped and names match in any case; null counts as absent; space around the object is
  // allowed.
  struct Case {
    const char* json;
    State want;
  } cases[] = {
      {"{}", State{}},
      {R"({"node_id":"  n1 ","secret":"\ts\n","fingerprint":" f ","claimed":true})", State{"n1", "s", "f", true}},
      {R"({"extra":[1,{"x":null}],"claimed":false,"NODE_ID":"n2","Secret":"s2"})", State{"n2", "s2", "", false}},
      {R"({"node_id":null,"fingerprint":"f"})", State{"", "", "f", false}},
      {R"(  {"secret":"s","node_id":"n"}  )", State{"n", "s", "", false}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(write_file(path("n.json"), c.json, 0600));
    auto got = load(path("n.json"));
    ASSERT_TRUE(got) << c.json << ": " << got.error().text();
    EXPECT_EQ(got->node_id, c.want.node_id) << c.json;
    EXPECT_EQ(got->secret, c.want.secret) << c.json;
    EXPECT_EQ(got->fingerprint, c.want.fingerprint) << c.json;
    EXPECT_EQ(got->claimed, c.want.claimed) << c.json;
  }
  // Unknown members are not carried into the next save.
  ASSERT_FALSE(write_file(path("n.json"), R"({"node_id":"n","other":1})", 0600));
  ASSERT_FALSE(save(path("n.json"), *load(path("n.json"))));
  EXPECT_EQ(read_file(path("n.json"))->find("other"), std::string::npos);
}

// The fingerprint and claimed play no part: with both set, a missing id or secret still gives
// false, and the last case is true without either.
TEST(StateEnrolled, NeedsNodeIDAndSecret) {
  EXPECT_FALSE((State{}).enrolled());
  EXPECT_FALSE((State{"n", "", "f", true}).enrolled());
  EXPECT_FALSE((State{"", "s", "f", true}).enrolled());
  EXPECT_TRUE((State{"n", "s", "", false}).enrolled());
}

// XDG_CONFIG_HOME is trimmed and wins unless it is blank; then HOME plus .config is used. So a
// blank value with /home/u gives /home/u/.config/halvorn, and /home/u// gives the same because
// extra slashes are dropped.
TEST(ConfigDirEnv, Rules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // empty: an error
  } cases[] = {
      {"  /srv/cfg  ", "/home/u", "/srv/cfg/halvorn"},
      {"/srv/cfg/", std::nullopt, "/srv/cfg/halvorn"},
      {" \t ", "/home/u", "/home/u/.config/halvorn"},
      {std::nullopt, "/home/u//", "/home/u/.config/halvorn"},
      {"", "/home/u", "/home/u/.config/halvorn"},
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "", ""},
      {"  ", "", ""},
  };
  for (const auto& c : cases) {
    EnvGuard x("XDG_CONFIG_HOME", c.xdg);
    EnvGuard h("HOME", c.home);
    auto dir = config_dir();
    auto def = default_path();
    if (c.want.empty()) {
      ASSERT_FALSE(dir);
      ASSERT_FALSE(def);
      EXPECT_EQ(dir.error().text().rfind("state: locate config dir: ", 0), 0u) << dir.error().text();
      // default_path hands on the error of config_dir unchanged.
      EXPECT_EQ(def.error().text(), dir.error().text());
    } else {
      ASSERT_TRUE(dir);
      EXPECT_EQ(*dir, c.want);
      EXPECT_EQ(*def, c.want + "/node.json");
    }
  }
}

}  // namespace
}  // namespace hv::state
