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
  const std::vector<Case> cases = {
      {"prompt trimmed", {.Prompt = "  hi \n"}, "hi"},
      {"unicode space trimmed", {.Prompt = "\u00a0hi\u3000"}, "hi"},
      {"system and user",
       {.Prompt = "ignored", .Messages = {{"system", "Be brief."}, {"user", "Hello?"}}},
       "system: Be brief.\n\nuser: Hello?\n\nassistant:"},
      {"blank role becomes user", {.Messages = {{" \t", "hi"}}}, "user: hi\n\nassistant:"},
      {"role and content trimmed, inner space kept",
       {.Messages = {{" assistant ", "  a\n\nb  "}}},
       "assistant: a\n\nb\n\nassistant:"},
      {"blank content skipped whatever the role",
       {.Messages = {{"system", "  "}, {"user", "q"}, {"assistant", "\n"}}},
       "user: q\n\nassistant:"},
      {"all contents blank falls back to the prompt", {.Prompt = " p ", .Messages = {{"user", " "}}}, "p"},
      {"all blank", {.Prompt = " ", .Messages = {{"user", ""}}}, ""},
      {"nothing at all", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.req.Flatten(), c.want) << c.name;
}

TEST(Tokens, DefaultsBelowOne) {
  EXPECT_EQ(Request{.MaxTokens = 0}.Tokens(), 256);
  EXPECT_EQ(Request{.MaxTokens = -5}.Tokens(), 256);
  EXPECT_EQ(Request{.MaxTokens = 1}.Tokens(), 1);
  EXPECT_EQ(Request{.MaxTokens = 4096}.Tokens(), 4096);
}

TEST(EstimateTokens, BytesOverFour) {
  EXPECT_EQ(EstimateTokens(""), 0);
  EXPECT_EQ(EstimateTokens("abc"), 1);
  EXPECT_EQ(EstimateTokens("abcdefg"), 1);
  EXPECT_EQ(EstimateTokens("abcdefgh"), 2);
  EXPECT_EQ(EstimateTokens("€€€"), 2);  // 9 bytes: bytes, not characters
}

TEST(MarkerErrors, FixedTextsAndIdentity) {
  EXPECT_EQ(ErrNoModelPath().text(), "executor: model path required");
  EXPECT_EQ(ErrEmptyRequest().text(), "executor: request has neither prompt nor messages");
  EXPECT_TRUE(ErrNoModelPath().same(ErrNoModelPath()));
  EXPECT_FALSE(ErrNoModelPath().same(ErrEmptyRequest()));
}

}  // namespace
}  // namespace hv::executor
