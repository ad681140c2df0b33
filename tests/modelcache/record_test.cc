#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "modelcache/cache.h"
#include "modelcache/cache_fixture.h"

namespace hv::modelcache {
namespace {

using testing::modeOf;
using testing::namesWith;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

record sample() {
  record r;
  r.ModelID = "org/<m>&co";
  r.SHA256 = "ab12";
  r.SizeBytes = 5000000000;
  r.ModTimeUnix = -3;
  r.SourceURL = "https://h/m.gguf?a=1&b=2";
  r.VerifiedAt = "2025-01-02T03:04:05Z";
  return r;
}

TEST(Record, EncodesInDeclaredOrderWithGoEscaping) {
  record r = sample();
  EXPECT_EQ(encodeRecord(r),
            R"({"model_id":"org/\u003cm\u003e\u0026co","sha256":"ab12","size_bytes":5000000000,)"
            R"("mod_time_unix":-3,"source_url":"https://h/m.gguf?a=1\u0026b=2","verified_at":"2025-01-02T03:04:05Z"})");
  r.SourceURL.clear();
  EXPECT_EQ(encodeRecord(r), R"({"model_id":"org/\u003cm\u003e\u0026co","sha256":"ab12","size_bytes":5000000000,)"
                             R"("mod_time_unix":-3,"verified_at":"2025-01-02T03:04:05Z"})");
  record zero;
  EXPECT_EQ(encodeRecord(zero), R"({"model_id":"","sha256":"","size_bytes":0,"mod_time_unix":0,"verified_at":""})");
}

TEST(Record, DecodesLeniently) {
  auto r = decodeRecord(R"({"SHA256":"x","Model_ID":"m","extra":{"a":[1]},"size_bytes":7,"source_url":null})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ModelID, "m");
  EXPECT_EQ(r->SHA256, "x");
  EXPECT_EQ(r->SizeBytes, 7);
  EXPECT_EQ(r->SourceURL, "");

  auto back = decodeRecord(encodeRecord(sample()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ModelID, sample().ModelID);
  EXPECT_EQ(back->SourceURL, sample().SourceURL);
  EXPECT_EQ(back->ModTimeUnix, -3);

  for (std::string bad : {R"({"size_bytes":"7"})", R"({"size_bytes":1.5})", "[]", "{", "{} x", ""}) {
    EXPECT_FALSE(decodeRecord(bad)) << bad;
  }
}

TEST(Record, ReadErrorsNameTheStep) {
  TempDir d;
  Cache c(d.path());
  auto missing = c.readRecord(d / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "modelcache: read record: open " + (d / "nope.json") + ": no such file or directory");
  EXPECT_TRUE(is(missing.error(), ErrNotExist()));

  writeFile(d / "bad.json", R"({"size_bytes":"7"})");
  auto bad = c.readRecord(d / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), StartsWith("modelcache: decode record " + (d / "bad.json") + ": json: cannot unmarshal"));
}

TEST(Record, WriteReplacesAtomicallyWithMode0600) {
  TempDir d;
  Cache c(d.path());
  std::string path = d / (fileBase("m") + ".json");
  writeFile(path, "old");
  ASSERT_FALSE(c.writeRecord("m", sample()));
  EXPECT_EQ(readFile(path), encodeRecord(sample()));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_THAT(namesWith(d.path(), ".part-"), IsEmpty());
  auto back = c.readRecord(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SizeBytes, 5000000000);
}

TEST(Record, WriteFailuresLeaveNoTemporaryFile) {
  TempDir d;
  Error err = Cache(d / "absent").writeRecord("m", sample());
  EXPECT_THAT(err.text(), StartsWith("modelcache: create record: open " + (d / "absent/")));

  // A non-empty directory where the record should go cannot be replaced by a rename.
  Cache c(d.path());
  std::string path = d / (fileBase("m") + ".json");
  std::filesystem::create_directories(path + "/keep");
  err = c.writeRecord("m", sample());
  EXPECT_THAT(err.text(), StartsWith("modelcache: publish record: rename "));
  EXPECT_THAT(namesWith(d.path(), ".part-"), IsEmpty());
  EXPECT_TRUE(std::filesystem::is_directory(path + "/keep"));
}

}  // namespace
}  // namespace hv::modelcache
