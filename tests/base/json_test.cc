/*
 * Exercises JSON in both directions: text parsed into a Value tree, values read from that tree
 * into bound C++ fields, and text built up by a Writer. Many tests are tables of input and
 * expected result run through one loop, with small helpers turning a failed parse into its message
 * or binding a record's fields to a reader. A Result is true on success, but an Error is true on
 * failure, so EXPECT_FALSE around unmarshal expects success. Writer calls chain, and the outcome,
 * text or error, is collected once through finish().
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace hv::json {
namespace {

// Success gives an empty string, so input that is wrongly accepted fails the comparison with an
// expected message instead of passing unnoticed.
std::string parse_error(std::string_view text) {
  Result<Value> v = parse(text);
  return v ? "" : v.error().text();
}

// Running out of input is reported in two ways. Inside an open string, array or object it is an
// unexpected end, but a bare literal or number cut short is judged as if a space followed: "tru"
// complains of ' ' where 'e' was expected, and "1." of ' ' after the decimal point. A leading zero
// is a complete number, so "0123" fails at the '1' as trailing text.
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
  // The cast gives a null pointer if the error is of another type, so this must stop the test
  // before the dereference below.
  ASSERT_NE(se, nullptr);
  // Offsets count bytes from zero: in "[1, 2, x]" the bracket is 0, the 2 is at 4 and the x at 7.
  EXPECT_EQ(se->offset, 7u);
}

TEST(JsonParse, ValuesKindsAndSpans) {
  std::string text = R"( {"n": -12.5e+3, "s" : "x\"y", "a":[true,false,null], "o":{}, "n":7} )";
  Result<Value> v = parse(text);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_TRUE(v->is_object());
  // The text starts and ends with one space. The top value's span leaves both out, hence the
  // substring from 1 that is two shorter than the text.
  EXPECT_EQ(v->raw(text), text.substr(1, text.size() - 2));
  ASSERT_EQ(v->members.size(), 5u);  // duplicates kept, in order
  EXPECT_EQ(v->members[0].key, "n");
  EXPECT_EQ(v->members[0].value.text, "-12.5e+3");
  EXPECT_EQ(v->members[0].value.raw(text), "-12.5e+3");
  EXPECT_EQ(v->members[1].value.text, "x\"y");
  // The text member holds the decoded string, x"y, while raw() cuts the source span and so keeps
  // the quotes and the backslash. raw() is handed the source text again, so it has to be the same
  // text that was parsed.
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
  // Lookup in a Value is case-sensitive, unlike the key matching done by ObjectReader further
  // down.
  EXPECT_EQ(v->find("N"), nullptr);
}

// Here end is an offset into the whole input, leading space included: "  {} }" has two spaces and
// two braces, so end is 4 and " }" remains. Space after the value is not consumed, and a value
// stops where its grammar does, so "0123" yields 0 with "123" left over.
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
    // The expectation is derived from the row: a rest made up of nothing but spaces and newlines
    // must count as only space. Here that is true for the "\n\n" row alone; " }" and " tail" begin
    // with a space but hold more.
    EXPECT_EQ(only_space(c.in.substr(r->end)), c.rest.find_first_not_of(" \n") == std::string::npos) << c.in;
  }
  // Errors inside the first value still count; what follows it is never looked at.
  EXPECT_FALSE(parse_first("{\"a\":}"));
  EXPECT_TRUE(parse_first("{} \x01 garbage \xff"));
}

// Bad input inside a string is replaced by U+FFFD (EF BF BD), not refused: one for a lone
// surrogate escape, one per byte for broken UTF-8. Some C++ literals are split, as in "\xFF" "b",
// because a hex escape takes as many hex digits as follow and would swallow the b.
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
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->text, c.want) << c.in;
  }
  Result<Value> key = parse(R"({"\u006bey\ud800":1})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->members[0].key, "key\xEF\xBF\xBD");
}

TEST(JsonParse, DepthLimit) {
  // Builds n openers followed by n closers, so n is exactly the depth of the innermost array. The
  // limit is inclusive: kMaxDepth levels parse and one more is refused.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  Result<Value> ok = parse(nested(kMaxDepth));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(parse_error(nested(kMaxDepth + 1)), "invalid character '[' exceeded max depth");
  std::string objects;
  // These objects are never closed, so getting the depth message rather than an unexpected end
  // shows that the limit is checked when a level opens. Objects count towards the same limit as
  // arrays.
  for (size_t i = 0; i < kMaxDepth + 1; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "invalid character '{' exceeded max depth");
}

// Runs fn on a thread with a small stack, where recursion over a deep value would overflow.
void on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // With 256 KiB, code that used a stack frame per nesting level could run out of stack on a deep
  // value, which would crash the test program rather than fail an expectation.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes. The function to run travels through the void pointer instead.
  auto call = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
  // The thread uses fn by address, so the caller's function object must live until the thread
  // ends. Joining before returning guarantees that, and lets the caller rely on the work being
  // finished.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonParse, DeepValuesNeedNoDeepStack) {
  on_small_stack([] {
    auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    Result<Value> a = parse(nested(kMaxDepth));
    ASSERT_TRUE(a);
    Value copy = *a;  // copied, assigned and destroyed without recursion
    // This time the target already holds a full-depth tree, so assignment has to release the old
    // one as well as copy the new one, both without recursion.
    copy = *a;
    // The source lives inside the target, so the assignment must take the child out before it
    // releases the old contents. One level is gone afterwards, and the array that moved up still
    // holds its single element.
    copy = std::move(copy.items[0]);  // unwrapping into itself is safe
    EXPECT_EQ(copy.items.size(), 1u);
    // The same through a record's map of any values, as a hostile payload would arrive.
    std::map<std::string, Value> params;
    // The surrounding object uses one level, so kMaxDepth - 1 arrays inside it bring the whole
    // document exactly to the limit and it is still accepted.
    EXPECT_FALSE(unmarshal("{\"p\":" + nested(kMaxDepth - 1) + "}", &params));
    EXPECT_EQ(params.size(), 1u);
  });
}

TEST(JsonParse, HostileInputs) {
  // A megabyte of openers stops at the depth limit; of unclosed strings or numbers, at the end.
  EXPECT_EQ(parse_error(std::string(1 << 20, '[')), "invalid character '[' exceeded max depth");
  // Neither input has a closer, so the scan runs over about a million characters before failing.
  // The number sits in an array, which makes its end an unexpected end; a bare run of digits would
  // be a valid value.
  EXPECT_EQ(parse_error("\"" + std::string(1 << 20, 'a')), "unexpected end of JSON input");
  EXPECT_EQ(parse_error("[" + std::string(1 << 20, '1')), "unexpected end of JSON input");
  // Huge literals parse; they fail only where a target cannot hold them.
  std::string huge = "1" + std::string(1 << 20, '0');
  // Parsing keeps a number as its literal text, so size alone is no error. This one, a 1 with
  // 1048576 zeros, is beyond both int64 and double, and each conversion reports that by returning
  // an empty optional.
  Result<Value> h = parse(huge);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->to_double());
  EXPECT_FALSE(h->to_int64());
  Result<Value> tiny = parse("0." + std::string(1 << 20, '0') + "1");
  ASSERT_TRUE(tiny);
  // Too small is treated differently from too large: the value underflows to zero and counts as
  // converted.
  EXPECT_EQ(tiny->to_double(), 0.0);
  // Every proper prefix of a document is refused, never read as something else.
  std::string doc = R"({"a":[1,-2.5e3,"x\u00e9\"",true,null,{}],"b":{"c":false}})";
  ASSERT_TRUE(parse(doc));
  // The outer brace closes at the very last byte, so cutting the document anywhere, even down to
  // nothing, leaves it incomplete. Lengths from 0 to size - 1 are tried, which also cuts inside
  // escapes, literals and numbers.
  for (size_t n = 0; n < doc.size(); ++n) EXPECT_FALSE(parse(doc.substr(0, n))) << doc.substr(0, n);
}

// An empty optional means that the target type cannot hold the number. For int64 the literal must
// be written as an integer, so 1.0 and 1e2 are refused although their values are whole. The
// exponents of twenty nines exceed 64 bits themselves, yet must still come out as overflow or as
// zero according to their sign.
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
  // Comparing doubles cannot tell -0.0 from 0.0, so the table would accept either. The sign of a
  // negative number that underflows is therefore checked by its bit.
  EXPECT_TRUE(std::signbit(*parse("-1e-400")->to_double()));
}

// One field for each kind of target the reader tests bind. The defaults matter, because a member
// that is absent or null leaves its field as it was.
struct Rec {
  std::string name;
  int64_t big = 0;
  int small = 0;
  double ratio = 0;
  bool flag = false;
  Raw payload;
  std::vector<std::string> tags;
};

// The reader is given pointers into r, so r must outlive the returned reader. The record name and
// the field names are also what error messages print, as in "Rec.name".
ObjectReader rec_reader(Rec& r) {
  ObjectReader rd("Rec");
  rd.field("name", &r.name)
      .field("big", &r.big)
      .field("small", &r.small)
      .field("ratio", &r.ratio)
      .field("flag", &r.flag)
      .field("payload", &r.payload)
      .field("tags", &r.tags);
  return rd;
}

TEST(JsonRead, LenientRecord) {
  Rec r;
  // Values set beforehand are the only way to tell "left unchanged" from "reset to empty" when the
  // input holds null for these two fields.
  r.name = "keep";
  r.small = 9;
  std::string text = R"({"zzz":{"deep":[1,2]},"BIG":12,"Ratio":0.5,"flag":true,"name":null,
    "payload": { "type" : "x", "n":[1 , 2] } ,"tags":["a","b"],"small":null})";
  ASSERT_FALSE(unmarshal(text, rec_reader(r)));
  EXPECT_EQ(r.name, "keep");  // null leaves a field unchanged
  EXPECT_EQ(r.big, 12);       // key matched without regard to case
  EXPECT_EQ(r.small, 9);
  EXPECT_EQ(r.ratio, 0.5);
  EXPECT_TRUE(r.flag);
  EXPECT_TRUE(r.payload.present);
  EXPECT_EQ(r.payload.text, R"({ "type" : "x", "n":[1 , 2] })");  // byte for byte
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonRead, KeyMatchingAndDuplicates) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"name":"a","name":"b"})", "b"},  // the last wins
      {R"({"name":"a","NAME":"b"})", "b"},  // also across spellings
      {R"({"NAME":"b","name":"a"})", "a"},
      {R"({"nAmE":"x"})", "x"},
      {R"({"name ":"x"})", ""},
      {R"({"name":"a","name":null})", "a"},
      {R"({"n\u0041me":"x"})", "x"},
  };
  for (const auto& c : cases) {
    // A fresh record per row matters here, since a name left from an earlier row would hide a key
    // that failed to match, such as "name " with its trailing space.
    Rec r;
    ASSERT_FALSE(unmarshal(c.in, rec_reader(r))) << c.in;
    EXPECT_EQ(r.name, c.want) << c.in;
  }
  // An exact match is preferred to an earlier field that matches only without regard to case;
  // Unicode folding applies (the Kelvin sign folds to k).
  std::string lower, upper, kelvin;
  // Both spellings are registered, "Key" first. The input "key" skips it and takes its exact
  // match, so lower gets 1. "KEY" matches neither exactly and falls to the earlier of the two, so
  // upper gets 2.
  ObjectReader rd;
  rd.field("Key", &upper).field("key", &lower).field("k", &kelvin);
  ASSERT_FALSE(unmarshal("{\"key\":\"1\",\"KEY\":\"2\",\"\xE2\x84\xAA\":\"3\"}", rd));
  EXPECT_EQ(lower, "1");
  EXPECT_EQ(upper, "2");
  EXPECT_EQ(kelvin, "3");
}

// The literal is quoted only when a number is the right kind but does not fit the target: 1.0 for
// an int64 reads "number 1.0", while 5 for a string reads just "number". A wrong element in tags
// names the element type, string, whereas a wrong value for the whole field names []string.
TEST(JsonRead, WrongTypesFail) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field Rec.name of type string"},
      {R"({"big":"5"})", "json: cannot unmarshal string into Go struct field Rec.big of type int64"},
      {R"({"big":1.0})", "json: cannot unmarshal number 1.0 into Go struct field Rec.big of type int64"},
      {R"({"big":1e2})", "json: cannot unmarshal number 1e2 into Go struct field Rec.big of type int64"},
      {R"({"big":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Rec.big of type int64"},
      {R"({"small":2147483648})", "json: cannot unmarshal number 2147483648 into Go struct field Rec.small of type int"},
      {R"({"ratio":1e999})", "json: cannot unmarshal number 1e999 into Go struct field Rec.ratio of type float64"},
      {R"({"ratio":true})", "json: cannot unmarshal bool into Go struct field Rec.ratio of type float64"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into Go struct field Rec.flag of type bool"},
      {R"({"flag":1})", "json: cannot unmarshal number into Go struct field Rec.flag of type bool"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into Go struct field Rec.tags of type []string"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number into Go struct field Rec.tags of type string"},
      {R"({"name":{}})", "json: cannot unmarshal object into Go struct field Rec.name of type string"},
      {R"([])", "json: cannot unmarshal array into Go value of type Rec"},
      {R"("x")", "json: cannot unmarshal string into Go value of type Rec"},
      // The first error in input order is the one returned.
      {R"({"flag":1,"name":5})", "json: cannot unmarshal number into Go struct field Rec.flag of type bool"},
  };
  for (const auto& c : cases) {
    Rec r;
    Error err = unmarshal(c.in, rec_reader(r));
    EXPECT_EQ(err.text(), c.want) << c.in;
  }
  // As in Go, the other members are still read.
  Rec r;
  // An error does not mean the record is untouched: members after the bad one are stored too, so a
  // caller that gets an error may hold a partly filled record.
  EXPECT_TRUE(unmarshal(R"({"flag":1,"name":"n","big":3})", rec_reader(r)));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.big, 3);
}

TEST(JsonRead, NullAndEmptyTopLevel) {
  Rec r;
  r.name = "keep";
  EXPECT_FALSE(unmarshal("null", rec_reader(r)));
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(unmarshal("", rec_reader(r)).text(), "unexpected end of JSON input");
  // unmarshal demands that the text be one value and nothing more, in contrast to parse_first,
  // which would accept the first {} here.
  EXPECT_EQ(unmarshal("{}{}", rec_reader(r)).text(), "invalid character '{' after top-level value");
  // A raw member that is null arrives as the text null.
  ASSERT_FALSE(unmarshal(R"({"payload" : null })", rec_reader(r)));
  EXPECT_TRUE(r.payload.present);
  EXPECT_EQ(r.payload.text, "null");
}

// A payload-shaped record: a list of nested records and a map of any values, read strictly.
struct Msg {
  std::string role, content;
};
struct Payload {
  std::string type;
  std::vector<Msg> messages;
  std::map<std::string, Value> params;
};

// Uses parse_first, so whatever follows the first value is ignored; a syntax error within that
// value is returned before any field is touched. The mode is carried by the Decoder, not by the
// reader.
Error read_payload(std::string_view text, Payload& p, Mode mode) {
  ObjectReader rd("unitPayload");
  rd.field("type", &p.type)
      .field("messages",
             [&p](const Value& v, Decoder& d) {
               // The callback passes its decoder on to the array and to each nested reader. That
               // is how strict mode reaches the inner records, and how their errors carry the
               // outer field: a bad role is reported as "Message.messages.role".
               return read_array(v, d, "[]executor.Message", [&p](const Value& item, Decoder& d2) {
                 Msg m;
                 ObjectReader mr("Message");
                 mr.field("role", &m.role).field("content", &m.content);
                 Error e = mr.read(item, d2);
                 // The record is added before the error is returned, so a faulty element still
                 // takes its place in the list. A null element leaves m at its defaults and adds
                 // an empty record.
                 p.messages.push_back(m);
                 return e;
               });
             })
      .field("params", &p.params);
  Result<FirstValue> first = parse_first(text);
  if (!first) return first.error();
  Decoder d(text, mode);
  return rd.read(first->value, d);
}

// Strict mode adds just one kind of failure, the unknown field; keys are still matched without
// regard to case. Keys inside params are data of the any-value map, not fields, so they are not
// checked. In the last row lenient mode passes over "zz" and reports the bad type, while strict
// mode stops at "zz", which comes first.
TEST(JsonRead, StrictModeAtEveryLevel) {
  struct Case {
    std::string in;
    std::string lenient, strict;
  } cases[] = {
      {R"({"type":"inference","extra":1})", "", "json: unknown field \"extra\""},
      {R"({"messages":[{"role":"user","content":"hi","name":"x"}]})", "", "json: unknown field \"name\""},
      {R"({"TYPE":"inference","Messages":[{"ROLE":"user"}]})", "", ""},
      {R"({"params":{"anything":{"goes":[1,null]}}})", "", ""},
      {"{\"x\\u00e9\":1}", "", "json: unknown field \"x\xC3\xA9\""},
      {R"({"messages":{}})", "json: cannot unmarshal object into Go struct field unitPayload.messages of type []executor.Message",
       "json: cannot unmarshal object into Go struct field unitPayload.messages of type []executor.Message"},
      {R"({"messages":[{"role":1}]})", "json: cannot unmarshal number into Go struct field Message.messages.role of type string",
       "json: cannot unmarshal number into Go struct field Message.messages.role of type string"},
      {R"({"messages":["x"]})", "json: cannot unmarshal string into Go struct field unitPayload.messages of type Message",
       "json: cannot unmarshal string into Go struct field unitPayload.messages of type Message"},
      {R"({"params":{"a":[1e400]}})", "json: cannot unmarshal number 1e400 into Go struct field unitPayload.params of type float64",
       "json: cannot unmarshal number 1e400 into Go struct field unitPayload.params of type float64"},
      {R"({"params":[]})",
       "json: cannot unmarshal array into Go struct field unitPayload.params of type map[string]interface {}",
       "json: cannot unmarshal array into Go struct field unitPayload.params of type map[string]interface {}"},
      // After a nested record, errors name the outer record again.
      {R"({"messages":[{"role":"user"}],"type":1})",
       "json: cannot unmarshal number into Go struct field unitPayload.type of type string",
       "json: cannot unmarshal number into Go struct field unitPayload.type of type string"},
      // The first problem in input order decides, whichever kind it is.
      {R"({"zz":1,"type":2})", "json: cannot unmarshal number into Go struct field unitPayload.type of type string",
       "json: unknown field \"zz\""},
  };
  for (const auto& c : cases) {
    Payload lenient, strict;
    EXPECT_EQ(read_payload(c.in, lenient, Mode::kLenient).text(), c.lenient) << c.in;
    EXPECT_EQ(read_payload(c.in, strict, Mode::kStrict).text(), c.strict) << c.in;
  }
}

TEST(JsonRead, NestedValuesLand) {
  Payload p;
  ASSERT_FALSE(read_payload(
      R"({"type":"inference","messages":[{"role":"user","content":"hi"},null],
          "params":{"max_tokens":128.9,"stop":["a","b"],"t":1,"t":2,"n":null}} trailing)",
      p, Mode::kStrict));
  EXPECT_EQ(p.type, "inference");
  ASSERT_EQ(p.messages.size(), 2u);  // a null element is an empty record, as in Go
  EXPECT_EQ(p.messages[0].content, "hi");
  EXPECT_EQ(p.messages[1].role, "");
  // Five members are written but t appears twice, leaving four entries. The size is checked before
  // the lookups below because indexing a map inserts an empty value for a missing key.
  ASSERT_EQ(p.params.size(), 4u);
  EXPECT_EQ(p.params["max_tokens"].to_double(), 128.9);
  EXPECT_EQ(p.params["stop"].items.size(), 2u);
  EXPECT_EQ(p.params["t"].text, "2");  // a repeated key keeps its last value
  EXPECT_TRUE(p.params["n"].is_null());
}

TEST(JsonRead, TopLevelTargets) {
  std::vector<std::string> list{"old"};
  EXPECT_FALSE(unmarshal(R"(["a",null,"\u0062"])", &list));
  // Reading an array replaces the list, so "old" is gone. A null element still takes a place, as
  // an empty string.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(unmarshal("{}", &list).text(), "json: cannot unmarshal object into Go value of type []string");
  int64_t n = 0;
  EXPECT_FALSE(unmarshal(" 3 ", &n));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(unmarshal("\"x\"", &n).text(), "json: cannot unmarshal string into Go value of type int64");
  EXPECT_EQ(unmarshal("3.5", &n).text(), "json: cannot unmarshal number 3.5 into Go value of type int64");
}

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

// Plain digits are used from 1e-6 up to below 1e21 and an exponent outside that: 1e20 is written
// out in full, 1e21 becomes 1e+21, 0.000001 stays and 1e-7 keeps its exponent. Exponents are not
// padded to two digits.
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
  for (const auto& b : bad) {
    Writer w;
    // The bad number does not interrupt the chain. The writer keeps the error while further calls
    // are made, and finish() hands it over in place of the text.
    w.begin_object().member("benchmark_tok_s", b.in).end_object();
    Result<std::string> out = w.finish();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), b.want);
  }
}

// The integer is 2^53 + 1 negated, which a double cannot hold, so it shows that integers are not
// written by way of one. member keeps an empty string, while member_omitempty drops "" and 0
// together with their keys. Raw JSON loses its spaces between tokens but keeps those inside
// strings.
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
  // Empty, unclosed, doubled and not JSON at all: any of these would break the surrounding object
  // if copied in as it stands, so finish() has to fail.
  for (std::string bad : {"", "{", "{} {}", "nope"}) {
    Writer w;
    w.begin_object().key("p").raw(bad).end_object();
    EXPECT_FALSE(w.finish()) << bad;
  }
  Writer w;
  w.raw("\"a\xE2\x80\xA8 \\\" <\"");
  EXPECT_EQ(*w.finish(), R"("a\u2028 \" \u003c")");
}

// The string ,:{[" holds the characters that normally cause a line break or a deeper level, plus
// an escaped quote. It comes out unchanged only if indent() knows where strings begin and end.
// Empty arrays and objects stay on one line at any depth.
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

TEST(JsonWrite, RoundTripThroughRecord) {
  Writer w;
  std::string name = "line\nbreak <tag> \xE2\x80\xA8 \xF0\x9F\x98\x80";
  w.begin_object().member("name", name).member("ratio", 0.1).member("big", int64_t{1} << 62).end_object();
  Rec r;
  ASSERT_FALSE(unmarshal(*w.finish(), rec_reader(r)));
  EXPECT_EQ(r.name, name);
  // Exact equality is intended: the digits written for a double must read back as the very same
  // double.
  EXPECT_EQ(r.ratio, 0.1);
  EXPECT_EQ(r.big, int64_t{1} << 62);
}

}  // namespace
}  // namespace hv::json
