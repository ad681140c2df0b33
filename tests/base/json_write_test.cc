/*
 * Checks the JSON writer: string escaping, number form, member order, embedded raw JSON and
 * indentation. Tests chain calls on a Writer and then take the text or the error from finish(),
 * while encode_string and indent are called directly. The parser serves as a cross-check,
 * confirming that produced text is valid and that escaped strings decode to what went in.
 */
#include "base/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json_reader.h"

namespace hv::json {
namespace {

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1F\x7F", "\"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7F\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      {"a\xFF" "b\xE2\x82", R"("a\ufffdb\ufffd\ufffd")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_string(c.in), c.want) << c.in;
    // And back, for text that is valid UTF-8.
    if (c.in.find('\xFF') == std::string::npos) {
      EXPECT_EQ(parse(c.want)->text, c.in);
    }
  }
}

TEST(JsonWrite, NumbersInGoForm) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {32, "32"},        {0.1, "0.1"},       {-0.0, "-0"},         {1e21, "1e+21"},
      {1e20, "100000000000000000000"},       {1e-7, "1e-7"},       {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},                {123.456, "123.456"}, {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    Writer w;
    // A bare number is a complete document, so no array or object has to be opened before
    // finish().
    w.number(c.in);
    EXPECT_EQ(*w.finish(), c.want) << c.in;
  }
  struct Bad {
    double in;
    std::string want;
  } bad[] = {
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
      {std::nan(""), "json: unsupported value: NaN"},
  };
  // JSON has no notation for infinity or NaN, so these fail instead of being written as null or as
  // text.
  for (const auto& b : bad) {
    Writer w;
    w.begin_object().member("benchmark_tok_s", b.in).end_object();
    Result<std::string> out = w.finish();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), b.want);
  }
}

// Commas and colons come from the writer, which tracks the open containers. An omitted member must
// leave no stray comma: after "text" the output goes straight on to "gpu_name".
TEST(JsonWrite, MembersInCallOrder) {
  Writer w;
  w.begin_object()
      .member("unit_id", std::string("u<1>"))
      .member("attempt", 2)
      .member("big", int64_t{-9007199254740993})
      .member("ok", true)
      .member("text", "")
      .member_omitempty("source_url", "")
      .member_omitempty("vram_mb", 0)
      .member_omitempty("gpu_name", std::string("RTX"))
      .member("model_ids", std::vector<std::string>{})
      .key("nested")
      .begin_array()
      .begin_object()
      .end_object()
      .null()
      .raw(" { \"a\" : [ 1 , \"<x y>\" ] } ")
      .end_array()
      .end_object();
  Result<std::string> out = w.finish();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out,
            R"({"unit_id":"u\u003c1\u003e","attempt":2,"big":-9007199254740993,"ok":true,"text":"",)"
            R"("gpu_name":"RTX","model_ids":[],"nested":[{},null,{"a":[1,"\u003cx y\u003e"]}]})");
  ASSERT_TRUE(parse(*out));
}

TEST(JsonWrite, RawMustBeOneValue) {
  for (std::string bad : {"", "{", "{} {}", "nope"}) {
    Writer w;
    w.begin_object().key("p").raw(bad).end_object();
    EXPECT_FALSE(w.finish()) << bad;
  }
  Writer w;
  // Raw text is rewritten, not copied: U+2028 and < become escapes, while the existing \" is left
  // alone and not escaped a second time.
  w.raw("\"a\xE2\x80\xA8 \\\" <\"");
  EXPECT_EQ(*w.finish(), R"("a\u2028 \" \u003c")");
}

TEST(JsonWrite, IndentedForm) {
  Writer w;
  w.begin_object()
      .member("node_id", "n-1")
      .member("secret", "s")
      .member("claimed", false)
      .key("list")
      .begin_array()
      .integer(1)
      .begin_array()
      .end_array()
      .begin_object()
      .member("a", ",:{[\"")
      .end_object()
      .end_array()
      .key("empty")
      .begin_object()
      .end_object()
      .end_object();
  // Indentation works on finished compact text and adds two spaces per open level, so the member
  // inside the object in the list is six spaces in.
  EXPECT_EQ(indent(*w.finish()),
            "{\n"
            "  \"node_id\": \"n-1\",\n"
            "  \"secret\": \"s\",\n"
            "  \"claimed\": false,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {\n"
            "      \"a\": \",:{[\\\"\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_EQ(indent("{}"), "{}");
  EXPECT_EQ(indent("[]"), "[]");
}

}  // namespace
}  // namespace hv::json
