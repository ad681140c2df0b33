// The release check over real HTTPS: what is asked, and every reason an offer is refused.
#include <gtest/gtest.h>

#include <thread>

#include "base/quote.h"
#include "base/text.h"
#include "updater_fixture.h"

namespace hv::updater {
namespace {

using namespace std::chrono_literals;
using testing::Artifact;
using testing::list_dir;

class Check : public testing::UpdaterTest {};

TEST_F(Check, AsksWithAFormQueryInKeyOrderAndNodeOnlyWhenKnown) {
  server_.offer(204, "");
  Settings s = settings();
  EXPECT_FALSE(check_once(Context(), s));

  // Trailing slashes are cut before the path is added: the second target below still begins with a
  // single slash.
  s.base_url = server_.url() + "///";
  // With an empty id the node parameter is left out altogether, not sent as "node=".
  s.node_id = [] { return std::string(); };
  EXPECT_FALSE(check_once(Context(), s));

  // A scheme in capitals is still https; no node-id source at all is an empty id.
  s.base_url = "HTTPS://" + server_.url().substr(8);
  s.node_id = nullptr;
  // Characters with a meaning in a query: the blank becomes +, & becomes %26, and in the version +
  // becomes %2B and / becomes %2F.
  s.channel = "beta x&y";
  s.version = "0.1.2+b/1";
  EXPECT_FALSE(check_once(Context(), s));

  auto hits = server_.checks();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].target, "/agent/update?channel=stable&node=node-1&version=0.1.2");
  EXPECT_EQ(hits[1].target, "/agent/update?channel=stable&version=0.1.2");
  EXPECT_EQ(hits[2].target, "/agent/update?channel=beta+x%26y&version=0.1.2%2Bb%2F1");
}

TEST_F(Check, RefusesAPlainHttpControlPlaneBeforeAnyRequest) {
  // Carries the prefix that RemovesStaleDownloadsWhateverTheOutcome sees deleted, so its survival
  // shows that the refusal came before the clean-up.
  testing::write_file(dir_ / ".hv-agent-update-77", "stale");
  Settings s = settings();
  s.base_url = "http://127.0.0.1:1/";
  hv::Error err = check_once(Context(), s);
  EXPECT_EQ(err.text(), "REFUSING update check over non-https control plane (http://127.0.0.1:1/)");
  EXPECT_TRUE(server_.checks().empty());
  // Refused before the clean-up too.
  EXPECT_TRUE(testing::exists(dir_ / ".hv-agent-update-77"));

  // A control character is refused before it reaches the wire.
  s.base_url = server_.url() + "/a\tb";
  // The error names the whole request URL, query included, so the expected text is built from the
  // same pieces and quoted with the same helper.
  const std::string sent = s.base_url + "/agent/update?channel=stable&node=node-1&version=0.1.2";
  EXPECT_EQ(check_once(Context(), s).text(), "parse " + quote(sent) + ": net/url: invalid control character in URL");
  EXPECT_TRUE(server_.checks().empty());
}

TEST_F(Check, RemovesStaleDownloadsWhateverTheOutcome) {
  testing::write_file(dir_ / ".hv-agent-update-1234", "half a binary");
  // The bare prefix with nothing after it counts as a stale download too, while keep.txt lacks the
  // prefix and stays.
  testing::write_file(dir_ / ".hv-agent-update-", "");
  testing::write_file(dir_ / "keep.txt", "mine");
  server_.offer(500, "{}");
  EXPECT_EQ(check_once(Context(), settings()).text(), "update check: HTTP 500");
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"hv-agent", "keep.txt"}));
}

TEST_F(Check, AnswersWithoutAnOffer) {
  server_.offer(204, "");
  EXPECT_FALSE(check_once(Context(), settings()));
  // Only the 204 is quiet. A 404 is an error, and the message in its body is not passed on.
  server_.offer(404, R"({"error":"no such channel"})");
  EXPECT_EQ(check_once(Context(), settings()).text(), "update check: HTTP 404");
}

TEST_F(Check, RefusesABodyThatIsNotAnOfferWithinOneMebibyte) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The last body has 12 bytes before the run of 1048576 letters, so a cut after 1 MiB falls
  // inside the string, 12 letters before its end. The parser then reports a truncated document,
  // although the full body is valid JSON.
  const std::vector<Case> cases = {
      {"", "update check: bad body: EOF"},
      {R"({"version":"0.2.0")", "update check: bad body: unexpected EOF"},
      {"<html>", "update check: bad body: invalid character '<' looking for beginning of value"},
      {"[1]", "update check: bad body: json: cannot unmarshal array into Go value of type updater.updateOffer"},
      {R"({"manifest_raw":5})",
       "update check: bad body: json: cannot unmarshal number into Go struct field updateOffer.manifest_raw of type "
       "string"},
      // Complete only after the first MiB.
      {R"({"version":")" + std::string(1 << 20, 'a') + R"("})", "update check: bad body: unexpected EOF"},
  };
  for (const Case& c : cases) {
    server_.offer(200, c.body);
    // The body is shortened in the failure message because one case is over a mebibyte long.
    EXPECT_EQ(check_once(Context(), settings()).text(), c.want) << c.body.substr(0, 40);
  }
}

TEST_F(Check, IgnoresWhatFollowsACompleteOffer) {
  Artifact a = serve("new", "#!/bin/sh\necho new\n");
  // The same version as running: accepted as an offer, then nothing to do.
  std::string offer = offer_for("0.1.2", a);
  // Parsing stops at the brace that closes the offer. The 2 MiB behind it exceed the body limit,
  // yet neither they nor the garbage count as an error.
  server_.offer(200, offer + "trailing garbage" + std::string(2 << 20, 'x'));
  EXPECT_FALSE(check_once(Context(), settings()));
  EXPECT_EQ(server_.file_requests("new"), 0);
}

TEST_F(Check, NeedsAWellFormedEmbeddedKey) {
  Artifact a = serve("new", "x");
  server_.offer(200, offer_for("0.2.0", a));
  Settings s = settings();
  // An Ed25519 public key is 32 bytes, or 44 characters in base64. Both 44-character cases here
  // have that length: one is not base64 at all, the other decodes to 33 bytes. "AAAA" is valid
  // base64 but gives only 3 bytes.
  for (const std::string& bad : std::vector<std::string>{"AAAA", "", std::string(44, '!'), testing::b64(std::string(33, 'k'))}) {
    s.public_key = bad;
    EXPECT_EQ(check_once(Context(), s).text(), "embedded public key broken") << bad;
  }
}

// Every refusal of the check half, each with its exact text; none downloads or changes a file.
TEST_F(Check, RefusesOffersThatTheSignedManifestDoesNotCarry) {
  Artifact a = serve("new", "#!/bin/sh\necho new\n");
  const std::string good = testing::manifest_json("0.2.0", "", a);
  // A second key pair, whose public half the settings never receive.
  testing::SigningKey other;
  // Copied before the URL is changed, so that the other cases keep the https artifact.
  Artifact plain = a;
  plain.url = "http://127.0.0.1:1/files/new";

  struct Case {
    std::string name;
    std::string offer;
    std::string want;
    std::string channel = "stable";
  };
  std::string spaced = good;
  // The blank goes in after the opening brace, so the JSON value stays the same and only a
  // signature over the raw text can notice it.
  spaced.insert(1, " ");  // one byte of white space after signing
  std::string unpadded = testing::b64(key_.sign(good));
  // 64 signature bytes encode to 88 characters, the last two of them "="; cutting to 86 removes
  // just the padding.
  unpadded.resize(86);
  // Where the signature fails, the text can name only the version outside the manifest: 7.7.7 in
  // the case signed with another key, although the manifest inside says 0.2.0.
  const std::vector<Case> cases = {
      {"altered by one blank", testing::offer_json("0.2.0", spaced, testing::b64(key_.sign(good))),
       "REFUSING update 0.2.0: manifest signature invalid"},
      {"signature not base64", testing::offer_json("0.2.0", good, "%%%"), "REFUSING update 0.2.0: manifest signature invalid"},
      {"signature unpadded", testing::offer_json("0.2.0", good, unpadded), "REFUSING update 0.2.0: manifest signature invalid"},
      {"another key, unsigned version named", testing::signed_offer(other, "7.7.7", good),
       "REFUSING update 7.7.7: manifest signature invalid"},
      {"no signature at all", R"({"version":"0.2.0"})", "REFUSING update 0.2.0: manifest signature invalid"},
      {"manifest not JSON", testing::signed_offer(key_, "0.2.0", R"({"version": )"),
       "manifest unparseable: unexpected end of JSON input"},
      {"manifest field of the wrong type", testing::signed_offer(key_, "0.2.0", R"({"version":2})"),
       "manifest unparseable: json: cannot unmarshal number into Go struct field manifest.version of type string"},
      {"another channel", offer_for("0.2.0", a, "beta"),
       R"(REFUSING update 0.2.0: signed channel "beta" != our channel "stable")"},
      {"channel letter case", offer_for("0.2.0", a, "Stable"),
       R"(REFUSING update 0.2.0: signed channel "Stable" != our channel "stable")"},
      {"no channel is stable", offer_for("0.2.0", a), R"(REFUSING update 0.2.0: signed channel "stable" != our channel "beta")",
       "beta"},
      {"downgrade", offer_for("0.1.1", a), "REFUSING downgrade: offered 0.1.1 is older than running 0.1.2"},
      {"v prefix", offer_for("v0.2.0", a), R"(REFUSING update: unparseable version (offered "v0.2.0", running "0.1.2"))"},
      {"no linux-amd64", testing::signed_offer(key_, "0.2.0", testing::manifest_json("0.2.0", "", a, "linux-arm64")),
       "release 0.2.0 has no artifact for linux-amd64"},
      {"http artifact", offer_for("0.2.0", plain), "REFUSING non-https artifact url"},
  };
  for (const Case& c : cases) {
    server_.offer(200, c.offer);
    Settings s = settings();
    s.channel = c.channel;
    EXPECT_EQ(check_once(Context(), s).text(), c.want) << c.name;
  }
  EXPECT_EQ(server_.file_requests("new"), 0);
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"hv-agent"});
  // No case gets as far as the "staged" line that is logged once a download has been verified.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Check, EndsQuietlyWhenNothingIsNewer) {
  Artifact a = serve("new", "x");
  // A leading blank and anything from "-" or "+" on do not count, so all three equal the running
  // 0.1.2. The -rc1 build is therefore not reported as a downgrade, as 0.1.1 is above.
  for (const char* v : {"0.1.2", "0.1.2-rc1", " 0.1.2+build"}) {
    server_.offer(200, offer_for(v, a));
    EXPECT_FALSE(check_once(Context(), settings())) << v;
  }
  EXPECT_EQ(server_.file_requests("new"), 0);
}

TEST_F(Check, ComparesVersionsAsIntegers) {
  Artifact a = serve("new", "x");
  // Compared as text, 0.1.10 would sort before 0.1.2 and be refused as a downgrade; as integers,
  // 10 is greater than 2.
  server_.offer(200, offer_for("0.1.10", a));
  // Accepted: it goes on to the download (and stops at the busy node).
  EXPECT_EQ(check_once(Context(), settings()).text(), "node still busy after 50ms — deferring update to the next cycle");
  EXPECT_EQ(server_.file_requests("new"), 1);
}

TEST_F(Check, StopContextEndsTheRequest) {
  // The answer is held back for 2 s and the cancel comes after about 200 ms. The 1500 ms bound
  // below lies between the two, so it fails if the request waits for the server.
  server_.offer(204, "", 2000ms);
  auto [ctx, cancel] = with_cancel(Context());
  std::thread t([&cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  hv::Error err = check_once(ctx, settings());
  t.join();
  EXPECT_TRUE(is(err, err_canceled())) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace hv::updater
