/*
 * Runs the file and path helpers against a real directory and compares results, permission bits
 * and exact error text. A helper that can fail hands back either an Error, which tests true when
 * it holds a failure, or a result that tests false and carries one; ASSERT_FALSE around a write
 * therefore means it succeeded. Errors are checked by wording, by marker through is(), and by
 * errno through as<Errno>(). The FilesTest cases work below a temporary directory held by the
 * fixture, while the path tests, apart from the one that asks for the working directory, only
 * handle strings.
 */
#include "base/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace hv {
namespace {

using hv::testing::mode_of;

using UmaskGuard = hv::testing::ScopedUmask;

class FilesTest : public ::testing::Test {
 protected:
  // Joins by plain concatenation, so a trailing slash or "/." in the name reaches the function
  // under test unchanged.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  hv::testing::TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ must stay above dir_, which is built
  // from it.
  std::string dir_ = tmp_.path();
};

TEST(FileErrors, TextsAndMarkers) {
  struct Case {
    int code;
    std::string text;
    // The one marker the error must match; null means it must match none of the three, as with
    // EISDIR.
    const Error* marker;
  } cases[] = {
      {ENOENT, "open /x: no such file or directory", &err_not_exist()},
      {EEXIST, "open /x: file exists", &err_exist()},
      {ENOTEMPTY, "open /x: directory not empty", &err_exist()},
      {EACCES, "open /x: permission denied", &err_permission()},
      {EPERM, "open /x: operation not permitted", &err_permission()},
      {EISDIR, "open /x: is a directory", nullptr},
  };
  for (const auto& c : cases) {
    Error err = os_error("open", "/x", c.code);
    EXPECT_EQ(err.text(), c.text);
    // Each error is tried against all three markers, so a match too many fails just like a missing
    // one.
    for (const Error* m : {&err_not_exist(), &err_exist(), &err_permission()}) {
      EXPECT_EQ(is(err, *m), m == c.marker) << c.text << " / " << m->text();
    }
    const Errno* e = as<Errno>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code);
  }
}

TEST_F(FilesTest, ReadFileAndItsErrors) {
  // The explicit length 3 keeps the embedded NUL; a helper that treated the data as a C string
  // would store or return only "x".
  ASSERT_FALSE(write_file(path("a"), std::string("x\0y", 3), 0644));
  auto got = read_file(path("a"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string("x\0y", 3));

  auto missing = read_file(path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + path("nope") + ": no such file or directory");
  EXPECT_TRUE(is(missing.error(), err_not_exist()));

  // Opening a directory for reading works and the failure comes from the read after it, hence
  // "read" and not "open" in the text.
  auto dir = read_file(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "read " + dir_ + ": is a directory");
}

TEST_F(FilesTest, MkdirAllCreatesParentsWithModeLessUmask) {
  // Fixes the umask so the expected modes can be computed: 0777 without 022 is 0755, for the
  // parents as well as the last directory.
  UmaskGuard g(022);
  std::string deep = path("a/b/c/");
  ASSERT_FALSE(mkdir_all(deep, 0777));
  EXPECT_EQ(mode_of(path("a")), 0755u);
  EXPECT_EQ(mode_of(path("a/b/c")), 0755u);

  // Existing directories are left as they are.
  ASSERT_EQ(::chmod(path("a").c_str(), 0711), 0);
  // Only d is new here. Its 0700 has no bits that umask 022 could take away, and a must keep the
  // 0711 set above.
  ASSERT_FALSE(mkdir_all(path("a/b/d"), 0700));
  EXPECT_EQ(mode_of(path("a")), 0711u);
  EXPECT_EQ(mode_of(path("a/b/d")), 0700u);
  // A final "." resolves to a directory that already exists, which counts as success.
  EXPECT_FALSE(mkdir_all(path("a/b/d/."), 0700));
}

TEST_F(FilesTest, MkdirAllThroughAFileFails) {
  ASSERT_FALSE(write_file(path("f"), "", 0600));
  Error err = mkdir_all(path("f"), 0700);
  EXPECT_EQ(err.text(), "mkdir " + path("f") + ": not a directory");
  // The error names the component that is in the way, f, and not the deeper path that was asked
  // for.
  err = mkdir_all(path("f/sub/deeper"), 0700);
  EXPECT_EQ(err.text(), "mkdir " + path("f") + ": not a directory");
}

TEST_F(FilesTest, CreateTempIsExclusiveAndPrivate) {
  // With umask 0 nothing is masked off, so the 0600 seen below has to come from create_temp
  // itself.
  UmaskGuard g(0);
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto f = create_temp(dir_, ".node-*.json");
    ASSERT_TRUE(f) << f.error().text();
    std::string base = f->name().substr(dir_.size() + 1);
    EXPECT_EQ(f->name().substr(0, dir_.size() + 1), dir_ + "/");
    // ".node-.json" is 11 characters long; being strictly longer means at least one digit took the
    // place of the star.
    ASSERT_GT(base.size(), std::string(".node-.json").size());
    EXPECT_EQ(base.substr(0, 6), ".node-");
    EXPECT_EQ(base.substr(base.size() - 5), ".json");
    // The prefix takes 6 characters and the suffix 5, so size minus 11 leaves just the generated
    // digits.
    for (char c : base.substr(6, base.size() - 11)) EXPECT_TRUE(c >= '0' && c <= '9') << base;
    EXPECT_EQ(mode_of(f->name()), 0600u);
    names.insert(f->name());
  }
  // The set drops duplicates, so 20 entries prove 20 different names.
  EXPECT_EQ(names.size(), 20u);

  // Without a star the pattern acts as a prefix, with the generated part after it.
  auto nostar = create_temp(dir_, "pre");
  ASSERT_TRUE(nostar);
  EXPECT_EQ(nostar->name().substr(0, path("pre").size()), path("pre"));

  auto sep = create_temp(dir_, "a/b*");
  ASSERT_FALSE(sep);
  EXPECT_EQ(sep.error().text(), "createtemp a/b*: pattern contains path separator");

  auto missing = create_temp(path("gone"), "x*");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), err_not_exist()));
  // 5 is the length of "open ". The comparison stops after "gone/x" because the digits that follow
  // differ from run to run.
  EXPECT_EQ(missing.error().text().substr(0, 5 + path("gone/x").size()), "open " + path("gone/x"));
}

TEST_F(FilesTest, FileOperationsNameTheFile) {
  auto f = open_file(path("w"), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->write_all("hello"));
  EXPECT_FALSE(f->sync());
  EXPECT_FALSE(f->chmod(0640));
  EXPECT_EQ(mode_of(path("w")), 0640u);
  EXPECT_FALSE(f->close());
  // A second close is reported as an error, and a write after closing matches err_closed().
  EXPECT_EQ(f->close().text(), "close " + path("w") + ": file already closed");
  EXPECT_TRUE(is(f->write_all("x"), err_closed()));
  EXPECT_EQ(*read_file(path("w")), "hello");

  auto again = open_file(path("w"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), err_exist()));
}

// A blocked write to a pipe is cut short by every signal (the handler is installed without
// SA_RESTART): it returns what it wrote so far, or fails with EINTR. All of it still arrives.
TEST(WriteAll, EveryByteArrivesThroughSignals) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);

  // 4 MiB is far more than a pipe normally holds, so the writer blocks again and again until the
  // reader drains it.
  std::string data(4 << 20, '\0');
  // i * 7 alone repeats every 256 bytes. Adding i / 4096 shifts each block: byte 0 is 0 and byte
  // 4096 is 1, so a neighbouring block lost or written twice shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  // The signals must hit the thread that is blocked in write, which is this one, so its id is
  // taken before the reader starts.
  pthread_t writer = ::pthread_self();
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    // Each pass signals the writer and then takes at most 4096 bytes. The loop ends when read
    // returns 0, after the write end is closed.
    for (;;) {
      ::pthread_kill(writer, SIGUSR1);
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  Error err = write_all(p[1], data);
  ::close(p[1]);
  // The write end has to be closed before this join, or the reader would wait for end of file
  // forever. The old handler goes back only afterwards, since a late SIGUSR1 under the default
  // action would kill the process.
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_FALSE(err) << err.text();
  // Compared as a bool so that a mismatch prints two sizes instead of megabytes of data.
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";

  // A failed write gives the bare errno error; a File names itself in front of it.
  Error bad = write_all(p[0], "x");
  ASSERT_NE(as<Errno>(bad), nullptr);
  // p[0] is the read end of the pipe, so writing to it fails with EBADF.
  EXPECT_EQ(as<Errno>(bad)->code, EBADF);
  EXPECT_EQ(bad.text(), "bad file descriptor");
  ::close(p[0]);
}

TEST_F(FilesTest, WriteToAReadOnlyFileNamesIt) {
  ASSERT_FALSE(write_file(path("r"), "1", 0600));
  auto f = open_file(path("r"), O_RDONLY);
  ASSERT_TRUE(f);
  Error err = f->write_all("x");
  EXPECT_EQ(err.text(), "write " + path("r") + ": bad file descriptor");
  ASSERT_NE(as<Errno>(err), nullptr);
  EXPECT_EQ(as<Errno>(err)->code, EBADF);
}

TEST_F(FilesTest, RenameChmodRemove) {
  ASSERT_FALSE(write_file(path("a"), "1", 0600));
  ASSERT_FALSE(write_file(path("b"), "2", 0600));
  // The target already exists and is replaced: b then holds the "1" that came from a.
  ASSERT_FALSE(rename_path(path("a"), path("b")));
  EXPECT_EQ(*read_file(path("b")), "1");
  Error err = rename_path(path("a"), path("c"));
  EXPECT_EQ(err.text(), "rename " + path("a") + " " + path("c") + ": no such file or directory");
  EXPECT_TRUE(is(err, err_not_exist()));

  EXPECT_EQ(chmod_path(path("a"), 0600).text(), "chmod " + path("a") + ": no such file or directory");

  ASSERT_FALSE(mkdir_all(path("d/e"), 0700));
  // A directory with entries is refused, so e has to go before d. The same call removes both
  // directories and plain files.
  err = remove_path(path("d"));
  EXPECT_EQ(err.text(), "remove " + path("d") + ": directory not empty");
  EXPECT_FALSE(remove_path(path("d/e")));
  EXPECT_FALSE(remove_path(path("d")));
  EXPECT_FALSE(remove_path(path("b")));
  err = remove_path(path("b"));
  EXPECT_EQ(err.text(), "remove " + path("b") + ": no such file or directory");
  EXPECT_TRUE(is(err, err_not_exist()));
}

TEST(Paths, Clean) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"//abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//def", "abc/def"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..", "/"},
  };
  // Cleaning is done on the text alone. In "abc/def/../../../ghi/jkl/../../../mno" two ".." cancel
  // abc and def and the third stays; ghi and jkl go the same way, leaving "../../mno". Under a
  // leading "/" the surplus ".." is dropped instead.
  for (const auto& c : cases) EXPECT_EQ(path_clean(c.in), c.want) << c.in;
}

TEST(Paths, DirBaseJoin) {
  struct Case {
    const char *in, *dir, *base;
  } cases[] = {
      {"", ".", "."},         {".", ".", "."},           {"/.", "/", "."},   {"/", "/", "/"},
      {"////", "/", "/"},     {"/foo", "/", "foo"},      {"x/", "x", "x"},   {"abc", ".", "abc"},
      {"abc/def", "abc", "def"}, {"a/b/.x", "a/b", ".x"}, {"a//b/c/", "a/b/c", "c"},
  };
  // path_dir takes what stands before the last slash, so "x/" gives "x"; path_base strips trailing
  // slashes first and gives "x" too.
  for (const auto& c : cases) {
    EXPECT_EQ(path_dir(c.in), c.dir) << c.in;
    EXPECT_EQ(path_base(c.in), c.base) << c.in;
  }
  // Empty elements are skipped and the joined result is cleaned, so "a" with "../b" becomes "b".
  // If all elements are empty the result is "", not the "." that path_clean gives.
  EXPECT_EQ(path_join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(path_join("a", ""), "a");
  EXPECT_EQ(path_join("", "b"), "b");
  EXPECT_EQ(path_join("/", "a"), "/a");
  EXPECT_EQ(path_join("a/", "/b/"), "a/b");
  EXPECT_EQ(path_join("a", "../b"), "b");
  EXPECT_EQ(path_join("", ""), "");
  EXPECT_EQ(path_join(std::string("."), "models"), "models");
}

TEST(Paths, MakeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*make_absolute("/a/../b/"), "/b");
  EXPECT_EQ(*make_absolute("x/./y"), path_join(std::string(cwd), "x/y"));
  // An empty path stands for the working directory itself.
  EXPECT_EQ(*make_absolute(""), path_clean(cwd));
}

}  // namespace
}  // namespace hv
