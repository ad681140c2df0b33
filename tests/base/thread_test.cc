#include "base/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "base/context.h"
#include "support/no_threads.h"

namespace hv {
namespace {

using namespace std::chrono_literals;

TEST(StartThread, RunsTheFunctionOnANewThread) {
  std::atomic<bool> ran{false};
  Result<std::thread> t = start_thread("probe", [&ran] { ran = true; });
  ASSERT_TRUE(t) << t.error().text();
  t->join();
  EXPECT_TRUE(ran.load());
}

// A child that may start no thread prints the error it got and exits 0; std::terminate (the
// std::thread's exception unhandled) would end it with SIGABRT instead.
void print_and_exit(const Error& err) {
  std::fprintf(stderr, "[%s]\n", err.text().c_str());
  ::_exit(err ? 0 : 1);
}

TEST(StartThread, ARefusedThreadIsAnError) {
  EXPECT_EXIT(
      {
        testing::forbid_new_threads();
        bool ran = false;
        Result<std::thread> t = start_thread("probe", [&ran] { ran = true; });
        if (t || ran) ::_exit(2);
        print_and_exit(t.error());
      },
      ::testing::ExitedWithCode(0), R"(\[start probe thread: resource temporarily unavailable\])");
}

TEST(StartThread, TheSignalWatcherReportsARefusedThread) {
  EXPECT_EXIT(
      {
        testing::forbid_new_threads();
        auto watched = signal_context(Context::background());
        if (watched) ::_exit(2);
        print_and_exit(watched.error());
      },
      ::testing::ExitedWithCode(0), R"(\[start signal watcher thread: resource temporarily unavailable\])");
}

// A deadline that no timer thread would watch ends its context at once, with the reason. The
// child is a fresh process ("threadsafe" death tests re-run the binary): a forked copy of this one
// would hold the parent's record of a timer thread it does not have.
TEST(StartThread, ADeadlineWithoutItsTimerThreadEndsTheContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    testing::forbid_new_threads();
    auto [ctx, cancel] = with_timeout(Context::background(), 1h);
    if (!ctx.done()) ::_exit(2);
    print_and_exit(ctx.err());
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), R"(\[start deadline timer thread: resource temporarily unavailable\])");
}

}  // namespace
}  // namespace hv
