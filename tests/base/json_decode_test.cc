#include "base/json_decode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_write.h"

namespace hv::json {
namespace {

struct Rec {
  std::string name;
  int64_t big = 0;
  int small = 0;
  double ratio = 0;
  bool flag = false;
  Raw payload;
  std::vector<std::string> tags;
};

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
    Rec r;
    ASSERT_FALSE(unmarshal(c.in, rec_reader(r))) << c.in;
    EXPECT_EQ(r.name, c.want) << c.in;
  }
  // An exact match is preferred to an earlier field that matches only without regard to case;
  // Unicode folding applies (the Kelvin sign folds to k).
  std::string lower, upper, kelvin;
  ObjectReader rd;
  rd.field("Key", &upper).field("key", &lower).field("k", &kelvin);
  ASSERT_FALSE(unmarshal("{\"key\":\"1\",\"KEY\":\"2\",\"\xE2\x84\xAA\":\"3\"}", rd));
  EXPECT_EQ(lower, "1");
  EXPECT_EQ(upper, "2");
  EXPECT_EQ(kelvin, "3");
}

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

Error read_payload(std::string_view text, Payload& p, Mode mode) {
  ObjectReader rd("unitPayload");
  rd.field("type", &p.type)
      .field("messages",
             [&p](const Value& v, Decoder& d) {
               return read_array(v, d, "[]executor.Message", [&p](const Value& item, Decoder& d2) {
                 Msg m;
                 ObjectReader mr("Message");
                 mr.field("role", &m.role).field("content", &m.content);
                 Error e = mr.read(item, d2);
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
  ASSERT_EQ(p.params.size(), 4u);
  EXPECT_EQ(p.params["max_tokens"].to_double(), 128.9);
  EXPECT_EQ(p.params["stop"].items.size(), 2u);
  EXPECT_EQ(p.params["t"].text, "2");  // a repeated key keeps its last value
  EXPECT_TRUE(p.params["n"].is_null());
}

TEST(JsonRead, TopLevelTargets) {
  std::vector<std::string> list{"old"};
  EXPECT_FALSE(unmarshal(R"(["a",null,"\u0062"])", &list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(unmarshal("{}", &list).text(), "json: cannot unmarshal object into Go value of type []string");
  int64_t n = 0;
  EXPECT_FALSE(unmarshal(" 3 ", &n));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(unmarshal("\"x\"", &n).text(), "json: cannot unmarshal string into Go value of type int64");
  EXPECT_EQ(unmarshal("3.5", &n).text(), "json: cannot unmarshal number 3.5 into Go value of type int64");
}

TEST(JsonWrite, RoundTripThroughRecord) {
  Writer w;
  std::string name = "line\nbreak <tag> \xE2\x80\xA8 \xF0\x9F\x98\x80";
  w.begin_object().member("name", name).member("ratio", 0.1).member("big", int64_t{1} << 62).end_object();
  Rec r;
  ASSERT_FALSE(unmarshal(*w.finish(), rec_reader(r)));
  EXPECT_EQ(r.name, name);
  EXPECT_EQ(r.ratio, 0.1);
  EXPECT_EQ(r.big, int64_t{1} << 62);
}

}  // namespace
}  // namespace hv::json
