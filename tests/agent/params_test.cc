#include "agent/params.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_decode.h"

namespace hv::agent {
namespace {

// Reads each text as one "params" object after the other, as repeated keys of a payload arrive.
Error read_params(Params& p, std::initializer_list<std::string> objects) {
  for (const std::string& text : objects) {
    if (Error err = json::unmarshal(text, [&](json::Value& v, json::Decoder& d) { return p.read(v, d); })) return err;
  }
  return {};
}

// The verdict is the one the first name in byte order gets from its last value, wherever in the
// objects the names and their repeats come.
TEST(Params, LastValueOfEachNameDecidesInNameOrder) {
  struct Case {
    std::initializer_list<std::string> objects;
    std::string want;
  } cases[] = {
      {{R"({"x":{},"x":1})"}, ""},
      {{R"({"x":1,"x":{}})"}, R"(param "x" is not a scalar or scalar array)"},
      {{R"({"x":[{}]})", R"({"x":null})"}, ""},
      {{R"({"x":"s"})", R"({"x":[1,[2]]})"}, R"(param "x" has a non-scalar array element)"},
      {{R"({"b":{},"a":[null],"c":{}})"}, R"(param "a" has a non-scalar array element)"},
      {{R"({"b":{},"a":[null],"a":[]})"}, R"(param "b" is not a scalar or scalar array)"},
      // A forbidden name is refused whatever its value; the first name in order decides.
      {{R"({"z":{},"url":null})"}, R"(forbidden param "url")"},
      {{R"({"a":{},"url":1})"}, R"(param "a" is not a scalar or scalar array)"},
      {{R"({"url":{}})"}, R"(forbidden param "url")"},
      {{R"({"URL":1,"Cmd":2})"}, R"(forbidden param "Cmd")"},
      {{R"({"\u00e9":{},"z":{}})"}, R"(param "z" is not a scalar or scalar array)"},
  };
  for (const Case& c : cases) {
    Params p;
    ASSERT_FALSE(read_params(p, c.objects)) << *c.objects.begin();
    EXPECT_EQ(p.check().text(), c.want) << *c.objects.begin();
  }
}

// Thousands of names, refused and undone in turn, keep the same verdict as a few do.
TEST(Params, ManyNames) {
  std::string refused = "{", undone = "{";
  for (int i = 0; i < 5000; ++i) {
    std::string name = "\"k" + std::to_string(i) + "\"";
    refused += (i ? "," : "") + name + ":{}";
    undone += (i ? "," : "") + name + ":" + (i == 4321 ? "[[]]" : "1");
  }
  refused += "}";
  undone += "}";
  Params p;
  ASSERT_FALSE(read_params(p, {refused, undone}));
  EXPECT_EQ(p.check().text(), R"(param "k4321" has a non-scalar array element)");
  ASSERT_FALSE(read_params(p, {R"({"k4321":true,"k0":{"a":1}})"}));
  EXPECT_EQ(p.check().text(), R"(param "k0" is not a scalar or scalar array)");
}

TEST(Params, SettingsTakeTheLastValue) {
  Params p;
  ASSERT_FALSE(read_params(p, {R"({"max_tokens":5,"temperature":"hot"})", R"({"max_tokens":7.5,"Temperature":1})"}));
  EXPECT_EQ(p.max_tokens(), 7.5);
  EXPECT_EQ(p.temperature(), std::nullopt);  // a string, and names match exactly
  ASSERT_FALSE(read_params(p, {R"({"max_tokens":null,"temperature":0.5})"}));
  EXPECT_EQ(p.max_tokens(), std::nullopt);
  EXPECT_EQ(p.temperature(), 0.5);
}

TEST(Params, NumbersMustFitADouble) {
  Params p;
  EXPECT_EQ(read_params(p, {R"({"a":[1,{"b":[1e400]}]})"}).text(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(read_params(p, {"[]"}).text(), "json: cannot unmarshal array into Go value of type map[string]interface {}");
  EXPECT_FALSE(read_params(p, {"null"}));
}

}  // namespace
}  // namespace hv::agent
