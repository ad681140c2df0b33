#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "base/json_decode.h"
#include "base/json_value.h"

namespace hv::json {
namespace {

std::string parse_error(std::string_view text) {
  Result<Value> v = parse(text);
  return v ? "" : v.error().text();
}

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
      {"\"\xFF\xFF\xFF\\x\"", "invalid character 'x' in string escape code"},
      {"\"\xFF\xFF\xFF", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.want) << c.in;
}

TEST(JsonParse, SyntaxErrorCarriesOffset) {
  Result<Value> v = parse("[1, 2, x]");
  ASSERT_FALSE(v);
  const SyntaxError* se = as<SyntaxError>(v.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->offset, 7u);
}

// The reader walks a document member by member and element by element: kinds, decoded scalars
// and byte spans, repeated keys each in turn, arrays and objects closed by what follows them.
TEST(JsonReader, WalksValuesInOrderWithTheirSpans) {
  std::string text = R"( {"n": -12.5e+3, "s" : "x\"y", "a":[true,false,null], "o":{}, "n":7} )";
  Result<Value> whole = parse(text);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(whole->is_object());
  EXPECT_EQ(whole->raw(text), text.substr(1, text.size() - 2));

  Reader r(text);
  Value v;
  ASSERT_FALSE(r.value(v));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(r.depth(), 1u);
  struct Want {
    std::string key;
    Kind kind;
    std::string text, raw;
  } want[] = {
      {"n", Kind::kNumber, "-12.5e+3", "-12.5e+3"},
      {"s", Kind::kString, "x\"y", R"("x\"y")"},
      {"a", Kind::kArray, "", "[true,false,null]"},
      {"o", Kind::kObject, "", "{}"},
      {"n", Kind::kNumber, "7", "7"},
  };
  std::string key;
  for (const Want& w : want) {
    Result<bool> more = r.next(&key);
    ASSERT_TRUE(more && *more) << w.key;
    EXPECT_EQ(key, w.key);
    ASSERT_FALSE(r.value(v));
    EXPECT_EQ(v.kind, w.kind) << w.key;
    EXPECT_EQ(v.text, w.text) << w.key;
    if (w.key == "a") {
      const Kind items[] = {Kind::kBool, Kind::kBool, Kind::kNull};
      for (size_t i = 0; i < 3; ++i) {
        Result<bool> item = r.next();
        ASSERT_TRUE(item && *item);
        Value x;
        ASSERT_FALSE(r.value(x));
        EXPECT_EQ(x.kind, items[i]);
        EXPECT_EQ(x.boolean, i == 0);
      }
    }
    if (v.is_container()) {
      ASSERT_FALSE(r.close(1));
      v.end = r.offset();
    }
    EXPECT_EQ(v.raw(text), w.raw) << w.key;
  }
  Result<bool> more = r.next(&key);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  EXPECT_EQ(r.depth(), 0u);
  EXPECT_FALSE(r.end());
}

// Skipping checks what it passes over as reading does, with the same errors at the same bytes.
TEST(JsonReader, SkippingChecksEverything) {
  std::string doc = R"({"a":[1,-2.5e3,"x\u00e9\"\ud83d",true,null,{"k":[]}],"b":{"c":false}} )";
  for (size_t n = 0; n <= doc.size(); ++n) {
    std::string text = doc.substr(0, n);
    Result<Value> parsed = parse(text);
    Reader r(text);
    Error skipped = r.skip();
    if (!skipped) skipped = r.end();
    EXPECT_EQ(skipped.text(), parsed ? "" : parsed.error().text()) << text;
    if (skipped && !parsed) {
      EXPECT_EQ(as<SyntaxError>(skipped)->offset, as<SyntaxError>(parsed.error())->offset) << text;
    }
  }
  // A broken string, number or literal deep inside is found.
  for (std::string bad : {R"([[{"a":"\q"}]])", R"([[{"a":01}]])", R"([[{"a":nul}]])", "[[{\"a\":\"\x01\"}]]"}) {
    Reader r(bad);
    EXPECT_TRUE(r.skip()) << bad;
  }
}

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
      // Invalid bytes make a string longer than its text, around escapes and valid characters.
      {"\"\xFF\xFE\\u00e9\xC3\xA9\xFF\\n\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9\xC3\xA9\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    Result<Value> v = parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->text, c.want) << c.in;
  }
  Reader r(R"({"\u006bey\ud800":1})");
  Value v;
  ASSERT_FALSE(r.value(v));
  std::string key;
  ASSERT_TRUE(r.next(&key));
  EXPECT_EQ(key, "key\xEF\xBF\xBD");
}

// Strings are found a word at a time: whatever byte ends a plain run, wherever it falls in the
// word, is decoded or refused as it would be on its own.
TEST(JsonParse, StringsAtEveryOffset) {
  struct Tail {
    std::string in, want, error;
  } tails[] = {
      {"\"", "", ""},
      {"\\n\"", "\n", ""},
      {"\\u00e9\"", "\xC3\xA9", ""},
      {"\xC3\xA9\"", "\xC3\xA9", ""},
      {"\xFF\"", "\xEF\xBF\xBD", ""},
      {"\x7F\"", "\x7F", ""},
      {"\x1F\"", "", "invalid character '\\x1f' in string literal"},
      {"", "", "unexpected end of JSON input"},
  };
  for (size_t n = 0; n < 20; ++n) {
    std::string plain(n, 'a');
    for (const Tail& t : tails) {
      std::string in = "\"" + plain + t.in;
      Result<Value> v = parse(in);
      if (t.error.empty()) {
        ASSERT_TRUE(v) << in << ": " << v.error().text();
        EXPECT_EQ(v->text, plain + t.want) << in;
      } else {
        ASSERT_FALSE(v) << in;
        EXPECT_EQ(v.error().text(), t.error) << in;
        EXPECT_EQ(as<SyntaxError>(v.error())->offset, 1 + n) << in;
      }
      Reader r(in);
      EXPECT_EQ(r.skip().text(), t.error) << in;
    }
  }
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  Result<Value> ok = parse(nested(kMaxDepth));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(parse_error(nested(kMaxDepth + 1)), "invalid character '[' exceeded max depth");
  std::string objects;
  for (size_t i = 0; i < kMaxDepth + 1; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "invalid character '{' exceeded max depth");
}

// Runs fn on a thread with a small stack, where recursion over a deep value would overflow.
void on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  auto call = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonParse, DeepValuesNeedNoDeepStack) {
  on_small_stack([] {
    auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    // Skipped, held raw and walked as Go's `any` inside a record, as a hostile payload would send it.
    std::string deep = nested(kMaxDepth - 1);
    Raw raw;
    ObjectReader r("R");
    r.field("raw", &raw).field("any", [](Value& v, Decoder& d) { return read_any(v, d); });
    EXPECT_FALSE(unmarshal("{\"x\":" + deep + ",\"raw\":" + deep + ",\"any\":" + deep + "}", r));
    EXPECT_EQ(raw.text, deep);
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
  EXPECT_EQ(tiny->to_double(), 0.0);
  // Every proper prefix of a document is refused, never read as something else.
  std::string doc = R"({"a":[1,-2.5e3,"x\u00e9\"",true,null,{}],"b":{"c":false}})";
  ASSERT_TRUE(parse(doc));
  for (size_t n = 0; n < doc.size(); ++n) EXPECT_FALSE(parse(doc.substr(0, n))) << doc.substr(0, n);
}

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
    EXPECT_EQ(literal_fits_double(c.in), c.d.has_value()) << c.in;
  }
  // Around the length up to which a literal without an exponent needs no conversion to be known
  // to fit.
  EXPECT_TRUE(literal_fits_double(std::string(308, '9')));
  EXPECT_TRUE(literal_fits_double("-" + std::string(308, '9')));
  EXPECT_TRUE(literal_fits_double("1" + std::string(308, '0') + ".5"));
  EXPECT_FALSE(literal_fits_double(std::string(309, '9')));
  EXPECT_FALSE(literal_fits_double(std::string(309, '9') + ".0"));
  EXPECT_TRUE(std::signbit(*parse("-1e-400")->to_double()));
}

}  // namespace
}  // namespace hv::json
