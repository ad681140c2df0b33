// Signature checks against the Wycheproof vectors, the strictness of the base64 they arrive in,
// and version ordering.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <fstream>

#include <nlohmann/json.hpp>

#include "release_fixture.h"
#include "updater/updater.h"

namespace hv::updater {
namespace {

using testing::b64;
using testing::unhex;

// The key and signature come as hex in the vectors and are re-encoded, because verify_ed25519
// takes both as base64 text; the message goes in as raw bytes. A result other than "valid" must be
// refused.
TEST(Ed25519, AnswersEveryWycheproofVectorAsItsResultSays) {
  std::ifstream in(std::string(HV_FIXTURES_DIR) + "/wycheproof/ed25519_test.json");
  ASSERT_TRUE(in.good());
  nlohmann::json doc = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    std::string key = b64(unhex(group["publicKey"]["pk"].get<std::string>()));
    for (const auto& t : group["tests"]) {
      std::string msg = unhex(t["msg"].get<std::string>());
      std::string sig = b64(unhex(t["sig"].get<std::string>()));
      bool want = t["result"] == "valid";
      EXPECT_EQ(verify_ed25519(key, msg, sig), want)
          << "tcId " << t["tcId"] << " (" << t["comment"].get<std::string>() << ")";
      ++checked;
    }
  }
  // Without this count, a file whose groups held no tests would pass with nothing checked.
  EXPECT_EQ(checked, doc["numberOfTests"].get<int>());
}

// The signature and key must be standard base64 exactly: padded, + and /, nothing else.
TEST(Ed25519, RefusesBase64ThatIsNotStrictlyStandard) {
  testing::SigningKey key;
  const std::string msg = R"({"version":"9.9.9"})";
  const std::string raw = key.sign(msg);
  const std::string sig = b64(raw);
  // 64 bytes encode to 88 characters: 63 bytes give 84, and the last byte gives two more plus
  // "==". The cuts at 86 below rely on this to take off exactly the padding.
  ASSERT_EQ(sig.size(), 88u);
  ASSERT_TRUE(verify_ed25519(key.public_b64(), msg, sig));

  std::string url_safe = sig;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // The line-break case drops the final '=' to make room: 40 + 1 + 47 is 88 again, so a length
  // check alone would not catch it.
  const std::vector<std::string> bad = {
      sig.substr(0, 86),               // padding left off
      sig + "====",                    // extra padding
      sig.substr(0, 40) + "\n" + sig.substr(40, 47),  // a line break, length kept a multiple of 4
      sig.substr(0, 86) + "=A",        // '=' before the end
      " " + sig.substr(1),             // a blank
      "",
  };
  for (const std::string& s : bad) EXPECT_FALSE(verify_ed25519(key.public_b64(), msg, s)) << s;
  // A signature that happens to hold neither + nor / is the same in both alphabets and would
  // rightly verify.
  if (url_safe != sig) {
    EXPECT_FALSE(verify_ed25519(key.public_b64(), msg, url_safe));
  }
  // The message is verified as given, byte for byte.
  EXPECT_FALSE(verify_ed25519(key.public_b64(), msg + " ", sig));
  // A key that is not 32 bytes, or not base64.
  const std::string pub = key.public_b64();
  EXPECT_FALSE(verify_ed25519(pub.substr(0, 43), msg, sig));
  // 31 bytes, and the 33 bytes of the next check, also encode to 44 characters like a real key, so
  // only the decoded length gives them away.
  EXPECT_FALSE(verify_ed25519(b64(std::string(31, 'k')), msg, sig));
  EXPECT_FALSE(verify_ed25519(b64(unhex(std::string(66, 'a'))), msg, sig));
}

// Blanks around the text are accepted but not inside it, leading zeros are allowed, and a number
// one above INT64_MAX is refused instead of wrapping.
TEST(Semver, ParsesXYZAndDropsSuffixes) {
  struct Case {
    const char* text;
    std::optional<std::array<int64_t, 3>> want;
  };
  const Case cases[] = {
      {"1.2.3", std::array<int64_t, 3>{1, 2, 3}},
      {" 0.1.10\n", std::array<int64_t, 3>{0, 1, 10}},
      {"1.4.0-rc1", std::array<int64_t, 3>{1, 4, 0}},
      {"1.4.0+build.7", std::array<int64_t, 3>{1, 4, 0}},
      {"01.002.3", std::array<int64_t, 3>{1, 2, 3}},
      {"9223372036854775807.0.0", std::array<int64_t, 3>{INT64_MAX, 0, 0}},
      {"v1.2.3", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2. 3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"9223372036854775808.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Semver> got = parse_semver(c.text);
    // Must stop the test on a mismatch, since c.want is dereferenced below on the strength of got
    // alone.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->major, (*c.want)[0]) << c.text;
      EXPECT_EQ(got->minor, (*c.want)[1]) << c.text;
      EXPECT_EQ(got->patch, (*c.want)[2]) << c.text;
    }
  }
}

// As text "0.1.10" sorts before "0.1.2", but as integers 10 beats 2. A release candidate equals
// its release, and a side that does not parse gives no answer instead of an order.
TEST(Semver, ComparesAsIntegersIgnoringSuffixes) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"0.1.10", "0.1.2", 1},   {"0.1.2", "0.1.10", -1}, {"0.1.2-rc1", "0.1.2", 0}, {"1.4.0-rc1", "1.4.0", 0},
      {"2.0.0", "1.99.99", 1},  {"1.0.0", "1.0.1", -1},  {"1.3.0", "1.2.9", 1},     {"v1.0.0", "1.0.0", std::nullopt},
      {"1.0.0", "x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace hv::updater
