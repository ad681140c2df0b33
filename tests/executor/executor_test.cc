/*
 * Checks how a Request becomes a single prompt text, how its token limit is bounded, how tokens
 * are estimated from a text, and how two marker errors are told apart. Each test builds its own
 * values and shares no state with the others, so their order does not matter.
 */
#include "executor/executor.h"

#include <gtest/gtest.h>

namespace hv::executor {
namespace {

TEST(Flatten, Cases) {
  struct Case {
    const char* name;
    Request req;
    std::string want;
  };
  // Messages win over the prompt as soon as one has content that is not blank; the text then ends
  // with an open "assistant:" turn.
  const std::vector<Case> cases = {
      {"prompt trimmed", {.prompt = "  hi \n"}, "hi"},
      {"unicode space trimmed", {.prompt = "\u00a0hi\u3000"}, "hi"},
      {"system and user",
       {.prompt = "ignored", .messages = {{"system", "Be brief."}, {"user", "Hello?"}}},
       "system: Be brief.\n\nuser: Hello?\n\nassistant:"},
      {"blank role becomes user", {.messages = {{" \t", "hi"}}}, "user: hi\n\nassistant:"},
      {"role and content trimmed, inner space kept",
       {.messages = {{" assistant ", "  a\n\nb  "}}},
       "assistant: a\n\nb\n\nassistant:"},
      {"blank content skipped whatever the role",
       {.messages = {{"system", "  "}, {"user", "q"}, {"assistant", "\n"}}},
       "user: q\n\nassistant:"},
      {"all contents blank falls back to the prompt", {.prompt = " p ", .messages = {{"user", " "}}}, "p"},
      {"all blank", {.prompt = " ", .messages = {{"user", ""}}}, ""},
      {"nothing at all", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.req.flatten(), c.want) << c.name;
}

TEST(Tokens, DefaultsBelowOne) {
  EXPECT_EQ(Request{.max_tokens = 0}.tokens(), 256);
  EXPECT_EQ(Request{.max_tokens = -5}.tokens(), 256);
  EXPECT_EQ(Request{.max_tokens = 1}.tokens(), 1);
  EXPECT_EQ(Request{.max_tokens = 4096}.tokens(), 4096);
  // The value is 2^32 + 5: cut to 32 bits it would become 5, so the limit has to be capped at the
  // largest int32 instead.
  EXPECT_EQ(Request{.max_tokens = 4294967301}.tokens(), 2147483647);
}

TEST(EstimateTokens, BytesOverFour) {
  EXPECT_EQ(estimate_tokens(""), 0);
  // 3 / 4 rounds down to 0, yet a text that is not empty counts as at least 1.
  EXPECT_EQ(estimate_tokens("abc"), 1);
  EXPECT_EQ(estimate_tokens("abcdefg"), 1);
  EXPECT_EQ(estimate_tokens("abcdefgh"), 2);
  EXPECT_EQ(estimate_tokens("€€€"), 2);  // 9 bytes: bytes, not characters
}

TEST(MarkerErrors, FixedTextsAndIdentity) {
  EXPECT_EQ(err_no_model_path().text(), "executor: model path required");
  EXPECT_EQ(err_empty_request().text(), "executor: request has neither prompt nor messages");
  EXPECT_TRUE(err_no_model_path().same(err_no_model_path()));
  EXPECT_FALSE(err_no_model_path().same(err_empty_request()));
}

}  // namespace
}  // namespace hv::executor
