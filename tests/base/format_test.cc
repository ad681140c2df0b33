/*
 * Checks the formatter, the error chains built with it, and the log lines that use both. The
 * formatting and line-building tests compare returned strings, with a fixed time passed in where a
 * line carries one. The tests of the actual output send the log to a temporary file with
 * set_log_fd, or run fatalf in a child process and match its stderr. The log descriptor is shared
 * by the whole process, so tests that redirect it set it back to -1 before they read the file.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace hv {
namespace {

using namespace std::chrono_literals;

TEST(Format, Verbs) {
  // Its text is what %v prints for an error in the third row. In the fourth row 0.5 and 2.25 are
  // exact ties in binary and round to the even digit, giving "0" and "2.2".
  Error inner = Error::make("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {sprintf("a %s b %d c", "x", 42), "a x b 42 c"},
      {sprintf("%q", "say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
      {sprintf("%v|%v|%v", inner, 60.0, true), "boom|60|true"},
      {sprintf("%.0f %.1f %.2f", 0.5, 2.25, -1.0), "0 2.2 -1.00"},
      {sprintf("%.0f", 59.6), "60"},
      {sprintf("done in %s", std::chrono::milliseconds(1500)), "done in 1.5s"},
      {sprintf("100%%"), "100%"},
      {sprintf("%d", int64_t{-7}), "-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfKeepsWrappedCausesInOrder) {
  Error a = Error::make("first");
  Error b = Error::make("second");
  // Each %w adds its argument to causes() in the order of the format, besides printing its text.
  Error both = errorf("%w: %w", a, b);
  EXPECT_EQ(both.text(), "first: second");
  ASSERT_EQ(both.causes().size(), 2u);
  EXPECT_TRUE(both.causes()[0].same(a));
  EXPECT_TRUE(both.causes()[1].same(b));
  Error outer = errorf("enroll: %w", both);
  EXPECT_TRUE(is(outer, b));
  EXPECT_FALSE(is(outer, Error::make("second")));  // identity, not text
  // %v prints the same text as %w but records no cause, so is() finds nothing to match.
  Error plain = errorf("no cause %v", a);
  EXPECT_FALSE(is(plain, a));
}

struct Payload {
  int status;
};

TEST(Format, TypedErrorsAreFoundAnywhereInTheChain) {
  Error typed = Error::typed(Payload{503}, "client: poll: http 503");
  // The typed error is the second cause of the inner error, which is itself the cause of the outer
  // one, so the search has to go down more than one level and past the first branch.
  Error chain = errorf("outer: %w", errorf("%w: %w", Error::make("x"), typed));
  const Payload* p = as<Payload>(chain);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 503);
  EXPECT_EQ(as<Payload>(Error::make("plain")), nullptr);
  // An empty Error has no payload, and asking it for one gives null.
  EXPECT_EQ(as<Payload>(Error{}), nullptr);
}

TEST(Log, LineFormat) {
  std::time_t t = 1797331386;  // 2026-12-15 10:43:06 UTC
  EXPECT_EQ(log_line("stopped", t), "hv-agent: 2026/12/15 10:43:06 stopped\n");
  // A newline at the end of the message is not doubled, and an empty message still makes a
  // complete line.
  EXPECT_EQ(log_line("already\n", t), "hv-agent: 2026/12/15 10:43:06 already\n");
  EXPECT_EQ(log_line("", t), "hv-agent: 2026/12/15 10:43:06 \n");
}

// Outside text inside a message cannot break the line, forge a line of the agent's own or send a
// terminal its escape sequences; printable text, quotes and backslashes stay as they are.
TEST(Log, ControlCharactersInsideAMessageAreWrittenEscaped) {
  std::time_t t = 1797331386;  // 2026-12-15 10:43:06 UTC
  struct Case {
    std::string message, want;
  } cases[] = {
      {"unit u-evil\nhv-agent: 2026/01/01 00:00:00 selfupdate: 0.1.2 -> 9.9.9 applied, restarting\n\x1b[2Kx: done",
       "unit u-evil\\nhv-agent: 2026/01/01 00:00:00 selfupdate: 0.1.2 -> 9.9.9 applied, restarting\\n\\x1b[2Kx: done"},
      {"stderr: line 1\r\nline 2\tend\n", "stderr: line 1\\r\\nline 2\\tend"},
      {std::string("nul \0 del \x7f", 11), "nul \\x00 del \\x7f"},
      {"c1 \xc2\x9b" "31m csi, bare \x9b byte", "c1 \\u009b31m csi, bare \\x9b byte"},
      {"bidi \xe2\x80\xae and line sep \xe2\x80\xa8", "bidi \\u202e and line sep \\u2028"},
      {"model \"caf\xc3\xa9\" at C:\\x \xe6\x97\xa5\xf0\x9f\x98\x80", "model \"caf\xc3\xa9\" at C:\\x \xe6\x97\xa5\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_line(c.message, t), "hv-agent: 2026/12/15 10:43:06 " + c.want + "\n") << c.want;
    // Both kinds of line escape the message alike; this one has a priority in front and no time.
    EXPECT_EQ(journal_line(c.message, Severity::kInfo), "<6>hv-agent: " + c.want + "\n") << c.want;
  }
}

// The journal's dev:inode of a file, as systemd writes JOURNAL_STREAM.
std::string stream_id(int fd) {
  struct stat st{};
  // An empty string stands for a failed fstat.
  if (fstat(fd, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string read_all(int fd) {
  std::string all;
  char buf[4096];
  // The descriptor's offset stands at the end after the writes, so without this rewind nothing
  // would be read.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  return all;
}

// Lines to the file JOURNAL_STREAM names carry their priority and no time; lines to another file,
// or with a JOURNAL_STREAM that is not a device and inode, keep their time and no priority.
TEST(Log, JournalStreamLinesCarryTheirPriority) {
  char path[] = "/tmp/hv-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file lives on until fd is closed, so removing its name now leaves nothing behind even if
  // an assertion ends the test early.
  unlink(path);
  struct Case {
    std::string stream;
    // True only where stream is exactly the device and inode of the log file. The others are a
    // different number, a value without an inode, and an empty one.
    bool journal;
  } cases[] = {
      {stream_id(fd), true},
      {stream_id(STDIN_FILENO) + "0", false},
      {std::to_string(0) + ":" , false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty file. Without the seek the next write would land at the old
    // offset and leave a gap of zero bytes in front.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    MapEnvironment env({{"JOURNAL_STREAM", c.stream}});
    ScopedEnvironment scoped(env);
    set_log_fd(fd);
    logf("node %s, backend %s", "n-1", "stub");
    log_warnf("poll failed: %v", Error::make("connection refused"));
    log_errorf("unit %s: %v", "u-1", Error::make("no space left on device"));
    set_log_fd(-1);
    std::string all = read_all(fd);
    if (c.journal) {
      EXPECT_EQ(all,
                "<6>hv-agent: node n-1, backend stub\n"
                "<4>hv-agent: poll failed: connection refused\n"
                "<3>hv-agent: unit u-1: no space left on device\n")
          << c.stream;
    } else {
      // The "2" is the first digit of the year, which shows that a time follows the name.
      EXPECT_TRUE(all.starts_with("hv-agent: 2")) << c.stream << ": " << all;
      EXPECT_EQ(all.find("<"), std::string::npos) << c.stream << ": " << all;
    }
  }
  close(fd);
}

TEST(Log, FatalUnderTheJournalIsAnError) {
  // The block runs in a child process, so its environment and log descriptor do not touch the
  // parent. stream_id is called inside it because stderr there is the one gtest captures, and -1
  // sends the log to that stderr.
  EXPECT_EXIT(
      {
        MapEnvironment env({{"JOURNAL_STREAM", stream_id(STDERR_FILENO)}});
        ScopedEnvironment scoped(env);
        set_log_fd(-1);
        fatalf("load identity: %s", "bad");
      },
      testing::ExitedWithCode(1), "^<3>hv-agent: load identity: bad\n$");
}

TEST(Log, FatalWritesOneLineThenExitsWithStatusOne) {
  // The time changes with every run, so only its shape is matched.
  EXPECT_EXIT(fatalf("load identity: %s", "bad"), testing::ExitedWithCode(1),
              "^hv-agent: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} load identity: bad\n$");
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  char path[] = "/tmp/hv-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  set_log_fd(fd);
  std::vector<std::thread> threads;
  const std::string body(3000, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Every line ends in the same 3000 characters, so a line cut into by another thread no
      // longer ends in an unbroken body.
      for (int i = 0; i < 50; ++i) logf("t%d %s", t, body);
    });
  }
  // All writers must be done before the descriptor is switched back and the file read.
  for (auto& th : threads) th.join();
  set_log_fd(-1);
  std::string all;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  size_t lines = 0;
  // Counts one line per newline; text left over without a newline at the end fails the assertion
  // inside.
  for (size_t pos = 0; pos < all.size(); ++lines) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    EXPECT_TRUE(line.size() > body.size() && line.compare(line.size() - body.size(), body.size(), body) == 0);
    pos = nl + 1;
  }
  // 8 threads with 50 lines each.
  EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace hv
