/*
 * Pins the exact output of the stub executor and its text helpers, byte for byte. The helpers come
 * first: cutting on a character boundary, squeezing white space, and fitting a reply to a token
 * budget counted at four bytes a token. The executor tests then pass requests through run and
 * compare the reply's banner, model, echo, digest and budget lines, its token counts, and the
 * errors for empty requests and ended contexts.
 */
#include "executor/stub.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/context.h"

namespace hv::executor {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "[SYNTHETIC — Halvorn stub executor; no model was run]";

TEST(CutBytes, NeverSplitsACharacter) {
  EXPECT_EQ(cut_bytes("hello", 3), "hel");
  EXPECT_EQ(cut_bytes("h€llo", 2), "h");  // inside the 3-byte euro sign
  EXPECT_EQ(cut_bytes("h€llo", 3), "h");
  // The limit counts bytes: h takes one and the euro sign three, so 4 is the first limit that
  // keeps both.
  EXPECT_EQ(cut_bytes("h€llo", 4), "h€");
  EXPECT_EQ(cut_bytes("€", 2), "");
}

TEST(Condense, CollapsesSpaceAndCuts) {
  EXPECT_EQ(condense("  a \t b\n\n c  ", 160), "a b c");
  EXPECT_EQ(condense("a\u00a0\u2003b", 160), "a b");  // Unicode white space too
  EXPECT_EQ(condense("", 160), "");
  std::string exact(160, 'x');
  // Exactly 160 bytes pass unchanged; the ellipsis appears only when something was dropped, and
  // its 3 bytes come on top of the limit.
  EXPECT_EQ(condense(exact, 160), exact);
  EXPECT_EQ(condense(exact + "y", 160), exact + "…");
  // The cut moves back to a character boundary: 159 x then a 2-byte é at bytes 159..160.
  EXPECT_EQ(condense(std::string(159, 'x') + "éz", 160), std::string(159, 'x') + "…");
}

TEST(ClampToBudget, LimitsAndBannerFloor) {
  // Five bytes exceed the 4-byte budget but not the banner's 55-byte floor, so nothing is cut.
  EXPECT_EQ(clamp_to_budget("short", 1), "short");
  std::string text = kBanner + "\nmore text";
  EXPECT_EQ(clamp_to_budget(text, 1), kBanner + "…");  // 4 bytes is below the banner's 55
  std::string body(20, 'a');
  body += "  \n \nrest";  // the cut at 100 bytes lands after trailing spaces and newlines
  std::string padded = std::string(75, 'p') + body + std::string(100, 'z');
  // The 100-byte cut keeps 75 + 20 letters and 5 blanks; the blanks go before the ellipsis is
  // added.
  EXPECT_EQ(clamp_to_budget(padded, 25), std::string(75, 'p') + std::string(20, 'a') + "…");
  // Tabs are not removed before the ellipsis, only spaces and newlines.
  EXPECT_EQ(clamp_to_budget(std::string(59, 'a') + "\t" + std::string(10, 'b'), 15), std::string(59, 'a') + "\t…");
  // Four times this budget overflows int64_t, so the conversion to bytes must cope with the
  // largest value and still leave the text whole.
  EXPECT_EQ(clamp_to_budget(text, INT64_MAX), text);
}

TEST(StubExecutor, FullText) {
  StubExecutor stub;
  EXPECT_EQ(stub.name(), "stub");
  Request req{.messages = {{"system", "Be brief."}, {"user", "  What is\tthe capital\nof France?  "}},
              .temperature = 0.7};
  auto resp = stub.run(Context::background(), "/var/cache/models/tiny-7b.gguf/", req);
  ASSERT_TRUE(resp) << resp.error().text();
  const std::string want =
      "[SYNTHETIC — Halvorn stub executor; no model was run]\n"
      "model: tiny-7b.gguf\n"
      "echo: system: Be brief. user: What is the capital of France? assistant:\n"
      "digest: 90530cdb4a3c8fdb\n"
      "budget: 256 tokens @ temperature 0.70";
  EXPECT_EQ(resp->text, want);
  // Input tokens come from the flattened prompt before white space is squeezed, not from the
  // shorter echo.
  EXPECT_EQ(resp->tokens_in, static_cast<int64_t>(req.flatten().size() / 4));
  EXPECT_EQ(resp->tokens_out, static_cast<int64_t>(want.size() / 4));
}

TEST(StubExecutor, BlankModelPathAndNegativeTemperature) {
  for (std::string path : {"", "  \t"}) {
    auto resp = StubExecutor{}.run(Context::background(), path,
                                   Request{.prompt = " hi ", .max_tokens = 64, .temperature = -0.5});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->text, kBanner +
                              "\nmodel: none\necho: hi\ndigest: d74abb9490def38b\n"
                              "budget: 64 tokens @ temperature -0.50");
    // The 4 raw bytes of " hi " give 1; the 2 echoed bytes would give 0.
    EXPECT_EQ(resp->tokens_in, 1);
  }
}

TEST(StubExecutor, LongPromptEchoIsCut) {
  std::string prompt(200, 'w');
  auto resp = StubExecutor{}.run(Context::background(), "m", Request{.prompt = prompt});
  ASSERT_TRUE(resp);
  // The newline after the ellipsis proves that the echo itself was cut, not the whole reply by its
  // budget.
  EXPECT_NE(resp->text.find("\necho: " + std::string(160, 'w') + "…\n"), std::string::npos);
}

TEST(StubExecutor, OneTokenBudgetLeavesTheBanner) {
  auto resp = StubExecutor{}.run(Context::background(), "m", Request{.prompt = "hi", .max_tokens = 1});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->text, kBanner + "…");
  EXPECT_EQ(resp->tokens_out, 14);  // 58 bytes
}

TEST(StubExecutor, InnerWhitespaceChangesDigestNotEcho) {
  auto a = StubExecutor{}.run(Context::background(), "m", Request{.messages = {{"user", "a b"}}});
  auto b = StubExecutor{}.run(Context::background(), "m", Request{.messages = {{"user", "a \n\t b"}}});
  ASSERT_TRUE(a && b);
  // Returns the line starting with key, without its newlines. Searching for the preceding newline
  // keeps a key inside another line from matching.
  auto line = [](const std::string& text, const std::string& key) {
    size_t at = text.find("\n" + key);
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  EXPECT_EQ(line(a->text, "echo: "), line(b->text, "echo: "));
  // The digest covers the prompt before condensing, so requests with equal echoes can still be
  // told apart.
  EXPECT_NE(line(a->text, "digest: "), line(b->text, "digest: "));
}

TEST(StubExecutor, EmptyRequestIsTheMarkerUnwrapped) {
  auto resp = StubExecutor{}.run(Context::background(), "m", Request{.prompt = " ", .messages = {{"user", " "}}});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().same(err_empty_request()));
}

TEST(StubExecutor, EndedContext) {
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  auto resp = StubExecutor{}.run(ctx, "m", Request{.prompt = "hi"});
  ASSERT_FALSE(resp);
  // A context that ended before the call gives this shorter text; one that ends during the latency
  // wait adds "cancelled: ".
  EXPECT_EQ(resp.error().text(), "stub: context canceled");
  EXPECT_TRUE(is(resp.error(), err_canceled()));
}

TEST(StubExecutor, LatencyEndsWithTheContext) {
  StubExecutor stub;
  stub.latency = 2s;
  auto [ctx, cancel] = with_timeout(Context::background(), 200ms);
  auto start = Clock::now();
  auto resp = stub.run(ctx, "m", Request{.prompt = "hi"});
  ASSERT_FALSE(resp);
  // The bound sits below the 2 s latency, so sleeping it out fails, yet leaves 1.3 s of slack
  // after the 200 ms deadline.
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(resp.error().text(), "stub: cancelled: context deadline exceeded");
  EXPECT_TRUE(is(resp.error(), err_deadline_exceeded()));
}

TEST(StubExecutor, LatencyIsWaited) {
  StubExecutor stub;
  stub.latency = 100ms;
  auto start = Clock::now();
  auto resp = stub.run(Context::background(), "m", Request{.prompt = "hi"});
  ASSERT_TRUE(resp);
  EXPECT_GE(Clock::now() - start, 100ms);
}

}  // namespace
}  // namespace hv::executor
