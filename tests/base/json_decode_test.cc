#include "base/json_decode.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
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

// A payload-shaped record: a list of nested records and a map of any values (kept as a number's
// literal or a kind's name), read strictly.
struct Msg {
  std::string role, content;
};
struct Payload {
  std::string type;
  std::vector<Msg> messages;
  std::map<std::string, std::string> params;
};

Error read_payload(std::string_view text, Payload& p, Mode mode) {
  ObjectReader rd("unitPayload");
  rd.field("type", &p.type)
      .field("messages",
             [&p](Value& v, Decoder& d) {
               return read_array(v, d, "[]executor.Message", [&p](Value& item, Decoder& d2) {
                 Msg m;
                 ObjectReader mr("Message");
                 mr.field("role", &m.role).field("content", &m.content);
                 Error e = mr.read(item, d2);
                 p.messages.push_back(m);
                 return e;
               });
             })
      .field("params", [&p](Value& v, Decoder& d) {
        return read_map(v, d, "map[string]interface {}", [&p](const std::string& key, Value& x, Decoder& d2) {
          p.params[key] = x.is_number() ? x.text : std::string(kind_name(x.kind));
          return read_any(x, d2);
        });
      });
  return unmarshal_first(text, [&rd](Value& v, Decoder& d) { return rd.read(v, d); }, mode, nullptr);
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
  EXPECT_EQ(p.params["max_tokens"], "128.9");
  EXPECT_EQ(p.params["stop"], "array");
  EXPECT_EQ(p.params["t"], "2");  // a repeated key keeps its last value
  EXPECT_EQ(p.params["n"], "null");
}

// Go checks the whole text before it decodes anything, so a syntax error is the result wherever
// it is: in a member that is skipped, held raw or read, and after a type error or an unknown key.
TEST(JsonRead, SyntaxErrorsWinWhereverTheyAre) {
  std::string docs[] = {
      R"({"zzz":[1,2,x],"name":"a"})",
      R"({"name":5,"zzz":{"a":[1 2]}})",
      R"({"payload":{"a":"\q"},"name":"n"})",
      R"({"tags":["a",1,],"big":1})",
      R"({"flag":1,"big":1e400x})",
      R"({"unknown":1,"name":"n"} x)",
      R"({"name":"n","deep":[[[[{"a":[tru]}]]]]})",
      R"({"any":{"a":{"b":[1e400,[]]}},"name" 1})",  // a strict read stops deep inside
  };
  for (const std::string& doc : docs) {
    Result<Value> parsed = parse(doc);
    ASSERT_FALSE(parsed) << doc;
    for (Mode mode : {Mode::kLenient, Mode::kStrict}) {
      Rec r;
      ObjectReader rd = rec_reader(r);
      rd.field("any", [](Value& v, Decoder& d) { return read_any(v, d); });
      Error err = unmarshal(doc, rd, mode);
      EXPECT_EQ(err.text(), parsed.error().text()) << doc;
      ASSERT_NE(as<SyntaxError>(err), nullptr) << doc;
      EXPECT_EQ(as<SyntaxError>(err)->offset, as<SyntaxError>(parsed.error())->offset) << doc;
    }
  }
  // Every cut of a record with members of every kind fails as the syntax check says.
  std::string doc = R"({"name":"a\u00e9","big":1,"payload":{"x":[1,{"y":null}]},"tags":["t"],"zz":[true,{}]})";
  for (size_t n = 0; n < doc.size(); ++n) {
    std::string cut = doc.substr(0, n);
    Rec r;
    EXPECT_EQ(unmarshal(cut, rec_reader(r), Mode::kStrict).text(), parse(cut).error().text()) << cut;
  }
}

// A strict read stops at its first refusal: nothing after it reaches a field, yet the rest is
// still checked. A lenient read goes on, as Go does.
TEST(JsonRead, StrictReadStopsAtItsFirstRefusal) {
  struct Case {
    std::string in;
    int lenient_calls, strict_calls;
    std::string strict;
  } cases[] = {
      {R"({"n":1,"zz":2,"n":3})", 2, 1, R"(json: unknown field "zz")"},
      {R"({"n":"x","n":3})", 2, 1, "json: cannot unmarshal string into Go struct field R.n of type int64"},
      {R"({"list":[{"zz":1},{"n":1}],"n":2})", 2, 0, R"(json: unknown field "zz")"},
      {R"({"n":1,"zz":[1,2,{"deep":[]}],"n":2})", 2, 1, R"(json: unknown field "zz")"},
  };
  for (const Case& c : cases) {
    for (Mode mode : {Mode::kLenient, Mode::kStrict}) {
      int calls = 0;
      int64_t n = 0;
      ObjectReader inner("Inner");
      inner.field("n", [&](Value& v, Decoder& d) {
        ++calls;
        return read(v, d, &n);
      });
      ObjectReader r("R");
      r.field("n", [&](Value& v, Decoder& d) {
         ++calls;
         return read(v, d, &n);
       }).field("list", [&](Value& v, Decoder& d) {
        return read_array(v, d, "[]Inner", [&](Value& item, Decoder& d2) { return inner.read(item, d2); });
      });
      Error err = unmarshal(c.in, r, mode);
      if (mode == Mode::kStrict) {
        EXPECT_EQ(err.text(), c.strict) << c.in;
        EXPECT_EQ(calls, c.strict_calls) << c.in;
      } else {
        EXPECT_EQ(calls, c.lenient_calls) << c.in;
      }
      // Cut short after the refusal, it is the syntax error that counts.
      std::string cut = c.in.substr(0, c.in.size() - 1);
      EXPECT_EQ(unmarshal(cut, r, mode).text(), "unexpected end of JSON input") << cut;
    }
  }
}

// The resident memory a forked child gains while `decode` reads `text`, in bytes.
size_t peak_growth(const std::function<std::string()>& make, const std::function<void(std::string_view)>& decode) {
  auto status = [](const char* field) -> size_t {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with(field)) return std::stoul(line.substr(std::strlen(field))) * 1024;
    }
    return 0;
  };
  int fds[2];
  if (pipe(fds) != 0) return SIZE_MAX;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string text = make();
    malloc_trim(0);  // memory freed earlier in this process would be used again without showing
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
    size_t before = status("VmRSS:");
    decode(text);
    size_t growth = status("VmHWM:") - before;
    (void)!::write(fds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(fds[1]);
  size_t growth = SIZE_MAX;
  if (::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = SIZE_MAX;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return growth;
}

// An answer near the client's 8 MiB read limit made of millions of tiny values costs what the
// record keeps of it, not a tree of every value: at most a few times its own size, whether the
// values are skipped, held raw or walked as Go's `any`.
TEST(JsonRead, HugeAnswersCostWhatTheRecordKeeps) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer gives every byte the reader touches bytes of shadow memory, several times the
  // text itself, so the resident set says nothing of what the reader keeps. The plain and
  // AddressSanitizer builds measure it.
  GTEST_SKIP() << "resident memory is not the reader's under ThreadSanitizer";
#endif
  constexpr size_t kSize = 8u << 20;
  auto fill = [](std::string head, std::string_view unit, std::string tail) {
    std::string out = std::move(head);
    while (out.size() + unit.size() + tail.size() < kSize) out += unit;
    if (out.back() == ',') out.pop_back();
    return out + tail;
  };
  struct Shape {
    const char* name;
    std::string head, unit, tail;
  } shapes[] = {
      {"ignored wide array", R"({"name":"n","x":[)", "0,", "]}"},
      {"ignored small objects", R"({"name":"n","x":[)", "{},", "]}"},
      {"ignored deep arrays", R"({"name":"n","x":[)", std::string(kMaxDepth - 2, '[') + std::string(kMaxDepth - 2, ']') + ",", "]}"},
      {"raw wide array", R"({"name":"n","payload":[)", "0,", "]}"},
      {"any wide object", R"({"name":"n","any":{)", R"("k":[0],)", "}}"},
      {"long string", R"({"name":")", "a\\u00e9", "\"}"},
  };
  for (const Shape& s : shapes) {
    size_t growth = peak_growth([&] { return fill(s.head, s.unit, s.tail); },
                                [](std::string_view text) {
                                  Rec r;
                                  ObjectReader rd = rec_reader(r);
                                  rd.field("any", [](Value& v, Decoder& d) { return read_any(v, d); });
                                  Error err = unmarshal(text, rd);
                                  if (err) std::fprintf(stderr, "%s\n", err.text().c_str());
                                });
    EXPECT_LT(growth, 4 * kSize) << s.name << ": " << (growth >> 20) << " MiB";
  }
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
