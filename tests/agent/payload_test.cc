/*
 * Passes JSON texts to parse_unit and checks either the unit it yields or the exact reason it
 * gives. Text that cannot be decoded, or has unknown keys or wrong types, fails with the prefix
 * "malformed unit: "; a payload that decodes can still be refused by a rule on its type, model,
 * messages or params. Accepted params reach the request through apply_params, which one test also
 * calls directly on a Params object.
 */
#include "agent/payload.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/params.h"
#include "base/json_decode.h"
#include "base/json_write.h"
#include "base/quote.h"
#include "base/text.h"

namespace hv::agent {
namespace {

// A payload around the given members: type inference and a model unless they are overridden.
std::string payload(const std::string& members) {
  // The members are pasted in unchecked, so a test can also pass broken JSON. They must not be
  // empty, since the comma before them is fixed.
  return R"({"type":"inference","model_id":"m1",)" + members + "}";
}

// The model id loses its surrounding white space; the prompt must not.
TEST(ParseUnit, AcceptsPromptAndTrimsModel) {
  auto got = parse_unit(R"({"type":"inference","model_id":"  llama-3 \t","prompt":"  say hi "})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->model_id, "llama-3");
  EXPECT_EQ(got->request.prompt, "  say hi ");  // carried as sent
  EXPECT_TRUE(got->request.messages.empty());
  // Zero is what both settings hold when params does not give a usable value.
  EXPECT_EQ(got->request.max_tokens, 0);
  EXPECT_EQ(got->request.temperature, 0);
}

// A blank prompt counts as absent when deciding between prompt and messages, yet is still carried
// in the request. Keys inside a message ignore case as well, as "ROLE" shows, though role values
// do not.
TEST(ParseUnit, AcceptsMessagesWithBlankPrompt) {
  auto got = parse_unit(payload(
      R"("prompt":"   ","messages":[{"role":"system","content":"be brief"},{"ROLE":"user","Content":"hi"}])"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->request.prompt, "   ");
  ASSERT_EQ(got->request.messages.size(), 2u);
  EXPECT_EQ(got->request.messages[0].role, "system");
  EXPECT_EQ(got->request.messages[0].content, "be brief");
  EXPECT_EQ(got->request.messages[1].role, "user");
  EXPECT_EQ(got->request.messages[1].content, "hi");
}

// This holds for the payload's own keys. Inside params, "MAX_TOKENS" is not read as max_tokens.
TEST(ParseUnit, KeysMatchWithoutRegardToCase) {
  auto got = parse_unit(R"({"TYPE":"inference","Model_ID":"m","PROMPT":"p","Params":{"max_tokens":5}})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->model_id, "m");
  EXPECT_EQ(got->request.prompt, "p");
  EXPECT_EQ(got->request.max_tokens, 5);
}

TEST(ParseUnit, WhiteSpaceAfterTheObjectIsAccepted) {
  auto got = parse_unit(payload(R"("prompt":"p")") + "  \n\t\r\n ");
  EXPECT_TRUE(got) << got.error().text();
}

// The type must match exactly, without trimming or case folding, unlike the model id, which is
// trimmed first. Giving both a prompt and messages, or neither, yields the same text. Messages are
// counted from 0, so a bad second message is "message 1".
TEST(ParseUnit, Refusals) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {payload(R"("prompt":"p")") + R"({"type":"inference"})", "trailing data after unit"},
      {payload(R"("prompt":"p")") + "\n{", "trailing data after unit"},
      {payload(R"("prompt":"p")") + "}", "trailing data after unit"},
      {payload(R"("prompt":"p")") + " x", "trailing data after unit"},
      {R"({"type":"Inference","model_id":"m","prompt":"p"})", R"(type "Inference" is not inference)"},
      {R"({"model_id":"m","prompt":"p"})", R"(type "" is not inference)"},
      {"null", R"(type "" is not inference)"},  // null decodes as an empty payload
      {R"({"type":" inference","model_id":"m","prompt":"p"})", R"(type " inference" is not inference)"},
      {R"({"type":"inference","model_id":" \t ","prompt":"p"})", "model_id required"},
      {R"({"type":"inference","prompt":"p"})", "model_id required"},
      {payload(R"("prompt":"  ","messages":[])"), "exactly one of messages or prompt required"},
      {payload(R"("prompt":null)"), "exactly one of messages or prompt required"},
      {payload(R"("prompt":"p","messages":[{"role":"user","content":"c"}])"),
       "exactly one of messages or prompt required"},
      {payload(R"("messages":[{"role":"user","content":"a"},{"role":"User","content":"b"}])"),
       R"(message 1 has role "User")"},
      {payload(R"("messages":[null])"), R"(message 0 has role "")"},
      {payload(R"("messages":[{"role":"user","content":" \n "}])"), "message 0 has empty content"},
      // The role of a message is checked before its content, and earlier messages first.
      {payload(R"("messages":[{"role":"bot","content":""}])"), R"(message 0 has role "bot")"},
      {payload(R"("prompt":"p","params":{"Cmd":"ls"})"), R"(forbidden param "Cmd")"},
      {payload(R"("prompt":"p","params":{"SYSTEM_CMD":1})"), R"(forbidden param "SYSTEM_CMD")"},
      {payload(R"("prompt":"p","params":{"stop":["a",null]})"), R"(param "stop" has a non-scalar array element)"},
      {payload(R"("prompt":"p","params":{"stop":["a",["b"]]})"), R"(param "stop" has a non-scalar array element)"},
      {payload(R"("prompt":"p","params":{"stop":[{}]})"), R"(param "stop" has a non-scalar array element)"},
      {payload(R"("prompt":"p","params":{"opts":{"a":1}})"), R"(param "opts" is not a scalar or scalar array)"},
  };
  for (const Case& c : cases) {
    auto got = parse_unit(c.payload);
    ASSERT_FALSE(got) << c.payload;
    EXPECT_EQ(got.error().text(), c.error) << c.payload;
  }
}

// Here the decoding itself fails. That includes an unknown key inside a message and a number such
// as 1e400 that no double can hold.
TEST(ParseUnit, MalformedPayloads) {
  const std::string cases[] = {
      "",
      "   ",
      "not json",
      "[]",
      "\"inference\"",
      R"({"type":"inference")",
      payload(R"("prompt":"p","extra":1)"),
      payload(R"("messages":[{"role":"user","content":"c","name":"x"}])"),
      payload(R"("prompt":5)"),
      payload(R"("messages":{"role":"user"})"),
      payload(R"("messages":["user"])"),
      payload(R"("params":[1,2],"prompt":"p")"),
      payload(R"("prompt":"p","params":{"max_tokens":1e400})"),
      // An unknown key beside a refusal that would come later still fails as malformed first.
      R"({"type":"other","bogus":true})",
  };
  for (const std::string& p : cases) {
    auto got = parse_unit(p);
    ASSERT_FALSE(got) << p;
    // Just the prefix is compared, because the wording after it differs with each fault.
    EXPECT_TRUE(has_prefix(got.error().text(), "malformed unit: ")) << p << " -> " << got.error().text();
    // The prefix alone would tell the reader of the error nothing, so some detail has to follow
    // it.
    EXPECT_GT(got.error().text().size(), std::string("malformed unit: ").size()) << p;
  }
}

TEST(ParseUnit, UnknownKeyIsNamed) {
  auto got = parse_unit(payload(R"("prompt":"p","callback_url":"x")"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), R"(malformed unit: json: unknown field "callback_url")");
}

// Parameter names that could name something to run, load or contact are refused whatever their
// value; here it is a plain true.
TEST(ParseUnit, EveryForbiddenNameInAnyCase) {
  const char* names[] = {"command", "cmd",    "exec",       "execute",    "script", "shell",
                         "bash",    "sh",     "eval",       "spawn",      "run",    "entrypoint",
                         "dockerfile", "image", "binary",   "code",       "download", "callback",
                         "webhook", "url",    "fetch",      "file",       "path",   "system_cmd"};
  for (std::string name : names) {
    std::string upper = name;
    // ASCII arithmetic, independent of the locale: 'c' - 'a' + 'A' is 'C'. The underscore in
    // "system_cmd" is left as it is.
    for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    for (const std::string& sent : {name, upper}) {
      auto got = parse_unit(payload(R"("prompt":"p","params":{)" + json::encode_string(sent) + ":true}"));
      ASSERT_FALSE(got) << sent;
      // The message quotes the name as it was sent, not a lower-case form of it.
      EXPECT_EQ(got.error().text(), "forbidden param " + quote(sent));
    }
  }
  // Near misses are ordinary parameters.
  for (const char* ok : {"commands", "url_ok", "sh1", "paths", "top_k"}) {
    // The whole name has to match, so a forbidden word inside a longer name is no reason to
    // refuse.
    auto got = parse_unit(payload(R"("prompt":"p","params":{")" + std::string(ok) + R"(":1})"));
    EXPECT_TRUE(got) << ok;
  }
}

// Scalars include null, and an array may mix kinds or be empty. Parameters the agent has no
// setting for are accepted and leave the request unchanged.
TEST(ParseUnit, ScalarParamsPass) {
  auto got = parse_unit(payload(
      R"("prompt":"p","params":{"stop":["a","b"],"seed":null,"top_p":0.9,"greedy":true,"mode":"x","mixed":[1,true,"s"],"empty":[]})"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->request.max_tokens, 0);
  EXPECT_EQ(got->request.temperature, 0);
}

// A count is cut toward zero, so 128.9 gives 128 and 0.5 gives 0. Negative values and values of
// another type leave the setting at 0. Temperature has no upper limit here: 250 passes unchanged.
TEST(ApplyParams, MaxTokensAndTemperature) {
  struct Case {
    std::string params;
    int64_t max_tokens;
    double temperature;
  };
  // 4294967301 is 2^32 + 5 and would become 5 if cut to 32 bits. 9223372036854775807 read as a
  // double rounds up to 2^63, which int64_t cannot hold, so the limit has to be applied before the
  // conversion to an integer.
  const Case cases[] = {
      {R"({"max_tokens":128.9})", 128, 0},
      {R"({"max_tokens":128})", 128, 0},
      {R"({"max_tokens":0.5})", 0, 0},
      {R"({"max_tokens":0})", 0, 0},
      {R"({"max_tokens":-5})", 0, 0},
      {R"({"max_tokens":"128"})", 0, 0},
      {R"({"max_tokens":null})", 0, 0},
      {R"({"MAX_TOKENS":64})", 0, 0},
      // Counts beyond llama.cpp's 32-bit int are clamped, never wrapped or dropped.
      {R"({"max_tokens":2147483647})", 2147483647, 0},
      {R"({"max_tokens":2147483648})", 2147483647, 0},
      {R"({"max_tokens":4294967301})", 2147483647, 0},
      {R"({"max_tokens":9223372036854775807})", 2147483647, 0},
      {R"({"max_tokens":1e300})", 2147483647, 0},
      {R"({"temperature":0})", 0, 0},
      {R"({"temperature":2.5})", 0, 2.5},
      {R"({"temperature":250})", 0, 250},
      {R"({"temperature":-0.1})", 0, 0},
      {R"({"temperature":"0.7"})", 0, 0},
      {R"({"Temperature":0.7})", 0, 0},
      {R"({"max_tokens":16,"temperature":0.7})", 16, 0.7},
  };
  for (const Case& c : cases) {
    auto got = parse_unit(payload(R"("prompt":"p","params":)" + c.params));
    ASSERT_TRUE(got) << c.params << ": " << got.error().text();
    EXPECT_EQ(got->request.max_tokens, c.max_tokens) << c.params;
    EXPECT_EQ(got->request.temperature, c.temperature) << c.params;
  }
}

// The checks must come before the first assignment, or a caller that sees the error would hold a
// half-changed request.
TEST(ApplyParams, NothingAppliedOnRefusal) {
  Params params;
  // Reading accepts the forbidden name; the refusal comes later, from apply_params.
  ASSERT_FALSE(json::unmarshal(R"({"max_tokens":5,"temperature":1,"url":"http://x"})",
                               [&](json::Value& v, json::Decoder& d) { return params.read(v, d); }));
  executor::Request req;
  Error err = apply_params(req, params);
  EXPECT_EQ(err.text(), R"(forbidden param "url")");
  EXPECT_EQ(req.max_tokens, 0);
  EXPECT_EQ(req.temperature, 0);
}

TEST(ParseUnit, HostileInputsFailCleanly) {
  // Nesting far beyond what the reader allows, at the top and inside params and messages.
  const size_t deep = 200000;
  // Recursion without a depth limit could exhaust the stack here and end the whole test program
  // instead of returning an error.
  EXPECT_FALSE(parse_unit(std::string(deep, '[') + std::string(deep, ']')));
  EXPECT_FALSE(parse_unit(payload(R"("prompt":"p","params":{"x":)" + std::string(deep, '[') + std::string(deep, ']') + "}")));
  // Never closed, so the depth has to be handled while still reading forward.
  EXPECT_FALSE(parse_unit(payload(R"("messages":)" + std::string(deep, '['))));
  // Nesting the reader does allow is refused by the checks without recursion trouble.
  const size_t allowed = 5000;
  // Shallow enough to decode, so the error has to be the params rule and not "malformed unit: ".
  auto nested = parse_unit(
      payload(R"("prompt":"p","params":{"x":[)" + std::string(allowed, '[') + std::string(allowed, ']') + "]}"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), R"(param "x" has a non-scalar array element)");
  auto objects = parse_unit(payload(R"("prompt":"p","params":{"x":)" + [&] {
    std::string s;
    // Builds {"a":{"a":...1}} with 5000 levels, the object counterpart of the nested arrays above.
    for (size_t i = 0; i < allowed; ++i) s += R"({"a":)";
    s += "1";
    s += std::string(allowed, '}');
    return s;
  }() + "}"));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().text(), R"(param "x" is not a scalar or scalar array)");

  // Huge strings and numbers.
  std::string big(8 << 20, 'a');
  // 8 << 20 is 8388608 bytes; the size check below shows that the prompt is not cut.
  auto huge = parse_unit(payload(R"("prompt":")" + big + "\""));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->request.prompt.size(), big.size());
  // A hundred thousand nines exceed the range of a double, so this fails as 1e400 does.
  auto long_number = parse_unit(payload(R"("prompt":"p","params":{"max_tokens":)" + std::string(100000, '9') + "}"));
  EXPECT_FALSE(long_number);
  // Just as long, but the value is about 0.11111, so length alone is no reason to refuse.
  auto long_fraction = parse_unit(payload(R"("prompt":"p","params":{"temperature":0.)" + std::string(100000, '1') + "}"));
  ASSERT_TRUE(long_fraction) << long_fraction.error().text();
  EXPECT_NEAR(long_fraction->request.temperature, 0.1111, 1e-4);
  // Invalid UTF-8 and control bytes in names and values are only data.
  auto bytes = parse_unit(payload("\"prompt\":\"p\",\"params\":{\"\xff\\u0000\":\"\xc3\"}"));
  // The byte 0xff cannot occur in UTF-8, and 0xc3 starts a sequence that is never finished.
  EXPECT_TRUE(bytes) << bytes.error().text();
  auto role = parse_unit(payload("\"messages\":[{\"role\":\"us\\u0000er\",\"content\":\"c\"}]"));
  ASSERT_FALSE(role);
  // The explicit length of 5 keeps the zero byte and what follows; without it the string would end
  // at "us". The role is compared whole, so the embedded zero keeps it from passing as "user".
  EXPECT_EQ(role.error().text(), "message 0 has role " + quote(std::string("us\0er", 5)));
}

}  // namespace
}  // namespace hv::agent
