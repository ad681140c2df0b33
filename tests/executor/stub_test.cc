#include "executor/stub.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/context.h"

namespace hv::executor {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "[SYNTHETIC — Halvorn stub executor; no model was run]";

TEST(CutBytes, NeverSplitsACharacter) {
  EXPECT_EQ(cutBytes("hello", 3), "hel");
  EXPECT_EQ(cutBytes("h€llo", 2), "h");  // inside the 3-byte euro sign
  EXPECT_EQ(cutBytes("h€llo", 3), "h");
  EXPECT_EQ(cutBytes("h€llo", 4), "h€");
  EXPECT_EQ(cutBytes("€", 2), "");
}

TEST(Condense, CollapsesSpaceAndCuts) {
  EXPECT_EQ(condense("  a \t b\n\n c  ", 160), "a b c");
  EXPECT_EQ(condense("a\u00a0\u2003b", 160), "a b");  // Unicode white space too
  EXPECT_EQ(condense("", 160), "");
  std::string exact(160, 'x');
  EXPECT_EQ(condense(exact, 160), exact);
  EXPECT_EQ(condense(exact + "y", 160), exact + "…");
  // The cut moves back to a character boundary: 159 x then a 2-byte é at bytes 159..160.
  EXPECT_EQ(condense(std::string(159, 'x') + "éz", 160), std::string(159, 'x') + "…");
}

TEST(ClampToBudget, LimitsAndBannerFloor) {
  EXPECT_EQ(clampToBudget("short", 1), "short");
  std::string text = kBanner + "\nmore text";
  EXPECT_EQ(clampToBudget(text, 1), kBanner + "…");  // 4 bytes is below the banner's 55
  std::string body(20, 'a');
  body += "  \n \nrest";  // the cut at 100 bytes lands after trailing spaces and newlines
  std::string padded = std::string(75, 'p') + body + std::string(100, 'z');
  EXPECT_EQ(clampToBudget(padded, 25), std::string(75, 'p') + std::string(20, 'a') + "…");
  // Tabs are not removed before the ellipsis, only spaces and newlines.
  EXPECT_EQ(clampToBudget(std::string(59, 'a') + "\t" + std::string(10, 'b'), 15), std::string(59, 'a') + "\t…");
  EXPECT_EQ(clampToBudget(text, INT64_MAX), text);
}

TEST(StubExecutor, FullText) {
  StubExecutor stub;
  EXPECT_EQ(stub.Name(), "stub");
  Request req{.Messages = {{"system", "Be brief."}, {"user", "  What is\tthe capital\nof France?  "}},
              .Temperature = 0.7};
  auto resp = stub.Run(Context::background(), "/var/cache/models/tiny-7b.gguf/", req);
  ASSERT_TRUE(resp) << resp.error().text();
  const std::string want =
      "[SYNTHETIC — Halvorn stub executor; no model was run]\n"
      "model: tiny-7b.gguf\n"
      "echo: system: Be brief. user: What is the capital of France? assistant:\n"
      "digest: 90530cdb4a3c8fdb\n"
      "budget: 256 tokens @ temperature 0.70";
  EXPECT_EQ(resp->Text, want);
  EXPECT_EQ(resp->TokensIn, static_cast<int64_t>(req.Flatten().size() / 4));
  EXPECT_EQ(resp->TokensOut, static_cast<int64_t>(want.size() / 4));
}

TEST(StubExecutor, BlankModelPathAndNegativeTemperature) {
  for (std::string path : {"", "  \t"}) {
    auto resp = StubExecutor{}.Run(Context::background(), path,
                                   Request{.Prompt = " hi ", .MaxTokens = 64, .Temperature = -0.5});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Text, kBanner +
                              "\nmodel: none\necho: hi\ndigest: d74abb9490def38b\n"
                              "budget: 64 tokens @ temperature -0.50");
    EXPECT_EQ(resp->TokensIn, 1);
  }
}

TEST(StubExecutor, LongPromptEchoIsCut) {
  std::string prompt(200, 'w');
  auto resp = StubExecutor{}.Run(Context::background(), "m", Request{.Prompt = prompt});
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->Text.find("\necho: " + std::string(160, 'w') + "…\n"), std::string::npos);
}

TEST(StubExecutor, OneTokenBudgetLeavesTheBanner) {
  auto resp = StubExecutor{}.Run(Context::background(), "m", Request{.Prompt = "hi", .MaxTokens = 1});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Text, kBanner + "…");
  EXPECT_EQ(resp->TokensOut, 14);  // 58 bytes
}

TEST(StubExecutor, InnerWhitespaceChangesDigestNotEcho) {
  auto a = StubExecutor{}.Run(Context::background(), "m", Request{.Messages = {{"user", "a b"}}});
  auto b = StubExecutor{}.Run(Context::background(), "m", Request{.Messages = {{"user", "a \n\t b"}}});
  ASSERT_TRUE(a && b);
  auto line = [](const std::string& text, const std::string& key) {
    size_t at = text.find("\n" + key);
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  EXPECT_EQ(line(a->Text, "echo: "), line(b->Text, "echo: "));
  EXPECT_NE(line(a->Text, "digest: "), line(b->Text, "digest: "));
}

TEST(StubExecutor, EmptyRequestIsTheMarkerUnwrapped) {
  auto resp = StubExecutor{}.Run(Context::background(), "m", Request{.Prompt = " ", .Messages = {{"user", " "}}});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().same(ErrEmptyRequest()));
}

TEST(StubExecutor, EndedContext) {
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  auto resp = StubExecutor{}.Run(ctx, "m", Request{.Prompt = "hi"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "stub: context canceled");
  EXPECT_TRUE(is(resp.error(), ErrCanceled()));
}

TEST(StubExecutor, LatencyEndsWithTheContext) {
  StubExecutor stub;
  stub.Latency = 2s;
  auto [ctx, cancel] = with_timeout(Context::background(), 200ms);
  auto start = Clock::now();
  auto resp = stub.Run(ctx, "m", Request{.Prompt = "hi"});
  ASSERT_FALSE(resp);
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(resp.error().text(), "stub: cancelled: context deadline exceeded");
  EXPECT_TRUE(is(resp.error(), ErrDeadlineExceeded()));
}

TEST(StubExecutor, LatencyIsWaited) {
  StubExecutor stub;
  stub.Latency = 100ms;
  auto start = Clock::now();
  auto resp = stub.Run(Context::background(), "m", Request{.Prompt = "hi"});
  ASSERT_TRUE(resp);
  EXPECT_GE(Clock::now() - start, 100ms);
}

}  // namespace
}  // namespace hv::executor
