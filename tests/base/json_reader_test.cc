/*
 * Checks the JSON parser by feeding it text and comparing the resulting value tree, error wording,
 * offsets and byte spans with expected ones. Most tests walk a table of cases and print the input
 * when a check fails. Whole documents go through parse, while parse_first is used where text may
 * follow the first value. Further tests cover nesting at and just past kMaxDepth, work on a thread
 * with a small stack, megabyte-long literals, and the conversion of number literals to int64_t and
 * double.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "base/json_decode.h"
#include "base/json_value.h"

namespace hv::json {
namespace {

// Folds a parse into one string so a table can compare it directly. An empty result means the text
// parsed, so an expected error must never be written as "".
std::string parse_error(std::string_view text) {
  Result<Value> v = parse(text);
  return v ? "" : v.error().text();
}

// End of input is reported in two ways. An open string or container, such as "[1,", gives the
// unexpected end message, while a cut literal or number is judged as if a space came next, so
// "tru" complains of ' ' where 'e' was expected. A leading zero is a complete number, which is why
// "0123" fails at '1' as text after the top-level value.
TEST(JsonParse, SyntaxErrorsReadAsGoWritesThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n\t", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},  // BOM byte shown as U+00EF
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"0123", "invalid character '1' after top-level value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.want) << c.in;
}

TEST(JsonParse, SyntaxErrorCarriesOffset) {
  Result<Value> v = parse("[1, 2, x]");
  ASSERT_FALSE(v);
  const SyntaxError* se = as<SyntaxError>(v.error());
  ASSERT_NE(se, nullptr);
  // The offset is the zero-based index of the offending byte: in "[1, 2, x]" the x is at index 7.
  EXPECT_EQ(se->offset, 7u);
}

TEST(JsonParse, ValuesKindsAndSpans) {
  std::string text = R"( {"n": -12.5e+3, "s" : "x\"y", "a":[true,false,null], "o":{}, "n":7} )";
  Result<Value> v = parse(text);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_TRUE(v->is_object());
  // The text has one space at each end. Dropping both gives the expected span, so a value's raw
  // text excludes the whitespace around it.
  EXPECT_EQ(v->raw(text), text.substr(1, text.size() - 2));
  ASSERT_EQ(v->members.size(), 5u);  // duplicates kept, in order
  EXPECT_EQ(v->members[0].key, "n");
  EXPECT_EQ(v->members[0].value.text, "-12.5e+3");
  EXPECT_EQ(v->members[0].value.raw(text), "-12.5e+3");
  // For a string, text holds the decoded characters, while raw keeps the quotes and the backslash
  // as they were written. For a number the two are the same literal.
  EXPECT_EQ(v->members[1].value.text, "x\"y");
  EXPECT_EQ(v->members[1].value.raw(text), R"("x\"y")");
  const Value& a = v->members[2].value;
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_TRUE(a.items[0].is_bool() && a.items[0].boolean);
  EXPECT_TRUE(a.items[1].is_bool() && !a.items[1].boolean);
  EXPECT_TRUE(a.items[2].is_null());
  EXPECT_EQ(a.raw(text), "[true,false,null]");
  EXPECT_EQ(v->members[3].value.raw(text), "{}");
  ASSERT_NE(v->find("n"), nullptr);
  EXPECT_EQ(v->find("n")->text, "7");  // the last of duplicates
  // This lookup is exact about case, unlike the field matching of ObjectReader.
  EXPECT_EQ(v->find("N"), nullptr);
}

// The end is an offset into the whole input, just past the value, so leading space counts: "  {}
// }" gives 4. A number or literal ends at the first byte that cannot continue it, so "0123" yields
// 0 with end 1 and "truex" yields true with end 4.
TEST(JsonParse, FirstValueAndWhereItEnds) {
  struct Case {
    std::string in;
    size_t end;
    std::string rest;
  } cases[] = {
      {"{\"a\":1}{\"b\":2}", 7, "{\"b\":2}"},
      {"  {} }", 4, " }"},
      {"{}\n\n", 2, "\n\n"},
      {"123abc", 3, "abc"},
      {"0123", 1, "123"},
      {"truex", 4, "x"},
      {"\"s\" tail", 3, " tail"},
  };
  for (const auto& c : cases) {
    Result<FirstValue> r = parse_first(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->end, c.end) << c.in;
    EXPECT_EQ(c.in.substr(r->end), c.rest);
    // The expected answer is worked out from the rest column, which uses only spaces and newlines
    // as whitespace. A case with a tab or carriage return would need that character added to the
    // set here.
    EXPECT_EQ(only_space(c.in.substr(r->end)), c.rest.find_first_not_of(" \n") == std::string::npos) << c.in;
  }
  // Errors inside the first value still count; what follows it is never looked at.
  EXPECT_FALSE(parse_first("{\"a\":}"));
  EXPECT_TRUE(parse_first("{} \x01 garbage \xff"));
}

TEST(JsonParse, StringDecoding) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                     // a surrogate pair
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},                             // lone high surrogate
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // reversed pair: two lone ones
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},                     // the next escape is read on its own
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},                        // invalid byte
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut sequence: one per byte
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // UTF-8-encoded surrogate
      {"\"\xF0\x9F\x98\x80 <&>\x7F\"", "\xF0\x9F\x98\x80 <&>\x7F"},
  };
  for (const auto& c : cases) {
    Result<Value> v = parse(c.in);
    // Broken UTF-8 and unpaired surrogates must not fail the parse. They are replaced by U+FFFD,
    // the bytes EF BF BD, and the text around them is kept.
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->text, c.want) << c.in;
  }
  Result<Value> key = parse(R"({"\u006bey\ud800":1})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->members[0].key, "key\xEF\xBF\xBD");
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  Result<Value> ok = parse(nested(kMaxDepth));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(parse_error(nested(kMaxDepth + 1)), "invalid character '[' exceeded max depth");
  std::string objects;
  // The objects are left unclosed on purpose. Getting the depth message and not the unexpected end
  // one shows that the limit is applied at the opening brace, before the input runs out.
  for (size_t i = 0; i < kMaxDepth + 1; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "invalid character '{' exceeded max depth");
}

// Runs fn on a thread with a small stack, where recursion over a deep value would overflow.
void on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // fn has to travel through the void* argument.
  auto call = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
  // The thread holds only a pointer to fn, so it must finish before this function returns and the
  // caller's callable goes away.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonParse, DeepValuesNeedNoDeepStack) {
  on_small_stack([] {
    auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    Result<Value> a = parse(nested(kMaxDepth));
    ASSERT_TRUE(a);
    Value copy = *a;  // copied, assigned and destroyed without recursion
    copy = *a;
    // The source lives inside the value being assigned to, so the child has to be taken out before
    // the old contents are released.
    copy = std::move(copy.items[0]);  // unwrapping into itself is safe
    EXPECT_EQ(copy.items.size(), 1u);
    // The same through a record's map of any values, as a hostile payload would arrive.
    std::map<std::string, Value> params;
    // The enclosing object uses one level, so kMaxDepth - 1 arrays bring the total exactly to the
    // limit. The result is an Error, which is true on failure, the opposite of a Result;
    // EXPECT_FALSE therefore means success here.
    EXPECT_FALSE(unmarshal("{\"p\":" + nested(kMaxDepth - 1) + "}", &params));
    EXPECT_EQ(params.size(), 1u);
  });
}

TEST(JsonParse, HostileInputs) {
  // A megabyte of openers stops at the depth limit; of unclosed strings or numbers, at the end.
  EXPECT_EQ(parse_error(std::string(1 << 20, '[')), "invalid character '[' exceeded max depth");
  EXPECT_EQ(parse_error("\"" + std::string(1 << 20, 'a')), "unexpected end of JSON input");
  EXPECT_EQ(parse_error("[" + std::string(1 << 20, '1')), "unexpected end of JSON input");
  // Huge literals parse; they fail only where a target cannot hold them.
  std::string huge = "1" + std::string(1 << 20, '0');
  Result<Value> h = parse(huge);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->to_double());
  EXPECT_FALSE(h->to_int64());
  Result<Value> tiny = parse("0." + std::string(1 << 20, '0') + "1");
  ASSERT_TRUE(tiny);
  // A number too small for a double becomes zero, whereas one too large, like the literal above,
  // gives no value.
  EXPECT_EQ(tiny->to_double(), 0.0);
  // Every proper prefix of a document is refused, never read as something else.
  std::string doc = R"({"a":[1,-2.5e3,"x\u00e9\"",true,null,{}],"b":{"c":false}})";
  ASSERT_TRUE(parse(doc));
  // This holds because doc is an object, complete only at its last brace. A bare number would not
  // do, since "1" is a valid prefix of "12". The loop starts with the empty string.
  for (size_t n = 0; n < doc.size(); ++n) EXPECT_FALSE(parse(doc.substr(0, n))) << doc.substr(0, n);
}

// An empty optional means the target cannot hold the literal. Integers must be written without a
// fraction or exponent, so 1.0 and 1e2 are refused by to_int64 although they are whole. Exponents
// too long for any integer type still resolve: 0.00001e99999999999999999999 is out of range and
// 1000e-99999999999999999999 is 0.0.
TEST(JsonParse, NumberConversions) {
  struct Case {
    std::string in;
    std::optional<int64_t> i;
    std::optional<double> d;
  } cases[] = {
      {"0", 0, 0.0},
      {"-0", 0, -0.0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), 9223372036854775807.0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"1.0", std::nullopt, 1.0},
      {"1e2", std::nullopt, 100.0},
      {"1E400", std::nullopt, std::nullopt},
      {"-1e400", std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, 0.0},
      {"0.00001e99999999999999999999", std::nullopt, std::nullopt},
      {"1000e-99999999999999999999", std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    Result<Value> v = parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->to_int64(), c.i) << c.in;
    EXPECT_EQ(v->to_double(), c.d) << c.in;
  }
  // The table cannot check the sign of zero, because -0.0 == 0.0 holds, so signbit confirms that a
  // negative underflow keeps its sign.
  EXPECT_TRUE(std::signbit(*parse("-1e-400")->to_double()));
}

}  // namespace
}  // namespace hv::json
