#include "base/format.h"

#include <gtest/gtest.h>

#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace hv {
namespace {

using namespace std::chrono_literals;

TEST(Format, Verbs) {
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
  Error both = errorf("%w: %w", a, b);
  EXPECT_EQ(both.text(), "first: second");
  ASSERT_EQ(both.causes().size(), 2u);
  EXPECT_TRUE(both.causes()[0].same(a));
  EXPECT_TRUE(both.causes()[1].same(b));
  Error outer = errorf("enroll: %w", both);
  EXPECT_TRUE(is(outer, b));
  EXPECT_FALSE(is(outer, Error::make("second")));  // identity, not text
  Error plain = errorf("no cause %v", a);
  EXPECT_FALSE(is(plain, a));
}

struct Payload {
  int status;
};

TEST(Format, TypedErrorsAreFoundAnywhereInTheChain) {
  Error typed = Error::typed(Payload{503}, "client: poll: http 503");
  Error chain = errorf("outer: %w", errorf("%w: %w", Error::make("x"), typed));
  const Payload* p = as<Payload>(chain);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 503);
  EXPECT_EQ(as<Payload>(Error::make("plain")), nullptr);
  EXPECT_EQ(as<Payload>(Error{}), nullptr);
}

TEST(Log, LineFormat) {
  std::time_t t = 1797331386;  // 2026-12-15 10:43:06 UTC
  EXPECT_EQ(log_line("stopped", t), "hv-agent: 2026/12/15 10:43:06 stopped\n");
  EXPECT_EQ(log_line("already\n", t), "hv-agent: 2026/12/15 10:43:06 already\n");
  EXPECT_EQ(log_line("", t), "hv-agent: 2026/12/15 10:43:06 \n");
}

TEST(Log, FatalWritesOneLineThenExitsWithStatusOne) {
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
      for (int i = 0; i < 50; ++i) logf("t%d %s", t, body);
    });
  }
  for (auto& th : threads) th.join();
  set_log_fd(-1);
  std::string all;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  size_t lines = 0;
  for (size_t pos = 0; pos < all.size(); ++lines) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    EXPECT_TRUE(line.size() > body.size() && line.compare(line.size() - body.size(), body.size(), body) == 0);
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace hv
