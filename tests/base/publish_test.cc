// Publishing files: what ends up under the name, and that no temporary survives a failure. That
// each step is synced in its order is shown by the power-cut trials (tests/crash).
#include "base/publish.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "support/fault_fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace hv {
namespace {

using hv::testing::mode_of;

namespace fs = std::filesystem;

class PublishTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  hv::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(PublishTest, ReplacesTheFileWholeWithTheGivenMode) {
  testing::ScopedUmask umask(077);
  ASSERT_FALSE(write_file(path("f"), "old content", 0600));
  // A reader of the old file keeps reading the old file: the name moves, the file is not rewritten.
  auto reader = open_file(path("f"), O_RDONLY);
  ASSERT_TRUE(reader);

  ASSERT_FALSE(publish_file(path("f"), "new", 0644, ".f-*"));
  EXPECT_EQ(*read_file(path("f")), "new");
  EXPECT_EQ(mode_of(path("f")), 0644u);
  EXPECT_EQ(*reader->read_all(), "old content");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});

  // Without a mode the file keeps the temporary's: 0600 less the umask.
  ASSERT_FALSE(publish_file(path("g"), "", std::nullopt, ".g-*"));
  EXPECT_EQ(*read_file(path("g")), "");
  EXPECT_EQ(mode_of(path("g")), 0600u);
}

TEST_F(PublishTest, EveryFailureNamesItsStepAndLeavesNoTemporary) {
  // No directory to create the temporary in.
  Error err = publish_file(path("absent/f"), "x", std::nullopt, ".f-*");
  EXPECT_EQ(publish_step(err), PublishStep::kCreate);
  EXPECT_TRUE(err.text().starts_with("open " + path("absent/.f-"))) << err.text();
  EXPECT_TRUE(is(err, err_not_exist()));

  // A directory under the name cannot be replaced by a file.
  fs::create_directories(path("taken/keep"));
  err = publish_file(path("taken"), "x", 0600, ".t-*");
  EXPECT_EQ(publish_step(err), PublishStep::kRename);
  EXPECT_TRUE(err.text().starts_with("rename " + path(".t-"))) << err.text();
  EXPECT_TRUE(err.text().ends_with(" " + path("taken") + ": is a directory")) << err.text();
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});

  // A write cut short (the file-size limit stands in for a full disk) leaves the old file alone.
  ASSERT_FALSE(write_file(path("f"), "old", 0600));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  err = publish_file(path("f"), std::string(64, 'n'), 0600, ".f-*");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(publish_step(err), PublishStep::kWrite);
  EXPECT_TRUE(err.text().starts_with("write " + path(".f-"))) << err.text();
  EXPECT_EQ(*read_file(path("f")), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"f", "taken"}));

  EXPECT_EQ(publish_step(Error()), PublishStep::kNone);
  EXPECT_EQ(publish_step(Error::make("elsewhere")), PublishStep::kNone);
}

// Each system call of a publish failed in turn through the file operations in place: the error
// names its step and the file in the words of the call, and the old file stays (the directory sync
// aside, which comes after the rename).
TEST_F(PublishTest, EachFailedCallNamesItsStepAndKeepsTheOldFile) {
  using testing::OpKind;
  struct Case {
    OpKind kind;
    int nth;  // of that kind
    PublishStep step;
    std::string text;  // up to the random part of the temporary's name, or whole
  };
  const std::string tmp = path(".f-");
  const std::vector<Case> cases = {
      {OpKind::kOpen, 1, PublishStep::kCreate, "open " + tmp},
      {OpKind::kChmod, 1, PublishStep::kMode, "chmod " + tmp},
      {OpKind::kWrite, 1, PublishStep::kWrite, "write " + tmp},
      {OpKind::kSync, 1, PublishStep::kSync, "sync " + tmp},
      {OpKind::kClose, 1, PublishStep::kClose, "close " + tmp},
      {OpKind::kRename, 1, PublishStep::kRename, "rename " + tmp},
      {OpKind::kOpen, 2, PublishStep::kSyncDir, "open " + dir_ + ": input/output error"},
      {OpKind::kSync, 2, PublishStep::kSyncDir, "sync " + dir_ + ": input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(testing::op_name(c.kind)) + " #" + std::to_string(c.nth));
    ASSERT_FALSE(write_file(path("f"), "old", 0600));
    testing::FailingFileOps faulty(c.nth, EIO, c.kind);
    Error err;
    {
      ScopedFileOps in_place(faulty);
      err = publish_file(path("f"), "new", 0600, ".f-*");
    }
    EXPECT_EQ(publish_step(err), c.step);
    EXPECT_TRUE(err.text().starts_with(c.text)) << err.text();
    EXPECT_TRUE(err.text().ends_with(": input/output error")) << err.text();
    EXPECT_EQ(as<Errno>(err) ? as<Errno>(err)->code : 0, EIO);
    EXPECT_EQ(*read_file(path("f")), c.step == PublishStep::kSyncDir ? "new" : "old");
    EXPECT_EQ(names(), std::vector<std::string>{"f"});
  }
}

TEST_F(PublishTest, TempFileIsPublishedOnceOrRemoved) {
  {
    auto t = TempFile::create(dir_, "part-*");
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->file().write_all("abandoned"));
    // Moved, it is still one temporary, removed once.
    TempFile moved = std::move(*t);
    EXPECT_EQ(t->path(), "");
    EXPECT_EQ(names().size(), 1u);
  }
  EXPECT_TRUE(names().empty());

  auto t = TempFile::create(dir_, "part-*");
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->file().write_all("kept"));
  ASSERT_FALSE(t->publish(path("dest")));
  EXPECT_EQ(t->path(), "");
  EXPECT_EQ(*read_file(path("dest")), "kept");
  EXPECT_EQ(names(), std::vector<std::string>{"dest"});

  // Publishing into a directory that does not exist fails at the rename and removes the temporary.
  auto u = TempFile::create(dir_, "part-*");
  ASSERT_TRUE(u);
  Error err = u->publish(path("absent/dest"));
  EXPECT_EQ(publish_step(err), PublishStep::kRename);
  EXPECT_EQ(u->path(), "");
  EXPECT_EQ(names(), std::vector<std::string>{"dest"});
}

TEST_F(PublishTest, SyncDirNeedsADirectory) {
  EXPECT_FALSE(sync_dir(dir_));
  ASSERT_FALSE(write_file(path("f"), "x", 0600));
  EXPECT_EQ(sync_dir(path("f")).text(), "open " + path("f") + ": not a directory");
  EXPECT_EQ(sync_dir(path("absent")).text(), "open " + path("absent") + ": no such file or directory");
}

}  // namespace
}  // namespace hv
