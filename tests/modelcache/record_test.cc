/*
 * Pins down the JSON form of a Record and how a Cache reads and writes record files. encode_record
 * and decode_record are tried on strings first; read_record and write_record then go through a
 * temporary directory, where both the file contents and the names left behind are checked. The
 * failure tests compare error texts, which name the step that failed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "modelcache/cache.h"
#include "modelcache/cache_fixture.h"

namespace hv::modelcache {
namespace {

using testing::mode_of;
using testing::names_with;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Values picked to stress the encoder: <, > and & need escaping, 5000000000 does not fit in 32
// bits, and the time is negative.
Record sample() {
  Record r;
  r.model_id = "org/<m>&co";
  r.sha256 = "ab12";
  r.size_bytes = 5000000000;
  r.mod_time_unix = -3;
  r.source_url = "https://h/m.gguf?a=1&b=2";
  r.verified_at = "2025-01-02T03:04:05Z";
  return r;
}

TEST(Record, EncodesInDeclaredOrderWithGoEscaping) {
  Record r = sample();
  EXPECT_EQ(encode_record(r),
            R"({"model_id":"org/\u003cm\u003e\u0026co","sha256":"ab12","size_bytes":5000000000,)"
            R"("mod_time_unix":-3,"source_url":"https://h/m.gguf?a=1\u0026b=2","verified_at":"2025-01-02T03:04:05Z"})");
  // An empty source_url is left out altogether, while the zero Record below still writes its other
  // members.
  r.source_url.clear();
  EXPECT_EQ(encode_record(r), R"({"model_id":"org/\u003cm\u003e\u0026co","sha256":"ab12","size_bytes":5000000000,)"
                             R"("mod_time_unix":-3,"verified_at":"2025-01-02T03:04:05Z"})");
  Record zero;
  EXPECT_EQ(encode_record(zero), R"({"model_id":"","sha256":"","size_bytes":0,"mod_time_unix":0,"verified_at":""})");
}

TEST(Record, DecodesLeniently) {
  // Keys match in any letter case, unknown members are skipped and null leaves the string empty.
  auto r = decode_record(R"({"SHA256":"x","Model_ID":"m","extra":{"a":[1]},"size_bytes":7,"source_url":null})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->model_id, "m");
  EXPECT_EQ(r->sha256, "x");
  EXPECT_EQ(r->size_bytes, 7);
  EXPECT_EQ(r->source_url, "");

  auto back = decode_record(encode_record(sample()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->model_id, sample().model_id);
  EXPECT_EQ(back->source_url, sample().source_url);
  EXPECT_EQ(back->mod_time_unix, -3);

  for (std::string bad : {R"({"size_bytes":"7"})", R"({"size_bytes":1.5})", "[]", "{", "{} x", ""}) {
    EXPECT_FALSE(decode_record(bad)) << bad;
  }
}

TEST(Record, ReadErrorsNameTheStep) {
  TempDir d;
  Cache c(d.path());
  auto missing = c.read_record(d / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "modelcache: read record: open " + (d / "nope.json") + ": no such file or directory");
  // The cause can still be matched after the step and path were put in front of it.
  EXPECT_TRUE(is(missing.error(), err_not_exist()));

  write_file(d / "bad.json", R"({"size_bytes":"7"})");
  auto bad = c.read_record(d / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), StartsWith("modelcache: decode record " + (d / "bad.json") + ": json: cannot unmarshal"));
}

TEST(Record, WriteReplacesAtomicallyWithMode0600) {
  TempDir d;
  Cache c(d.path());
  // The file name comes from the id argument m, not from the model_id inside the sample.
  std::string path = d / (file_base("m") + ".json");
  write_file(path, "old");
  ASSERT_FALSE(c.write_record("m", sample()));
  EXPECT_EQ(read_file(path), encode_record(sample()));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_THAT(names_with(d.path(), ".part-"), IsEmpty());
  auto back = c.read_record(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size_bytes, 5000000000);
}

TEST(Record, WriteFailuresLeaveNoTemporaryFile) {
  TempDir d;
  Error err = Cache(d / "absent").write_record("m", sample());
  EXPECT_THAT(err.text(), StartsWith("modelcache: create record: open " + (d / "absent/")));

  // A non-empty directory where the record should go cannot be replaced by a rename.
  Cache c(d.path());
  std::string path = d / (file_base("m") + ".json");
  std::filesystem::create_directories(path + "/keep");
  err = c.write_record("m", sample());
  // By now the temporary file has been written, so this case shows that it is removed again when
  // the rename fails.
  EXPECT_THAT(err.text(), StartsWith("modelcache: publish record: rename "));
  EXPECT_THAT(names_with(d.path(), ".part-"), IsEmpty());
  EXPECT_TRUE(std::filesystem::is_directory(path + "/keep"));
}

}  // namespace
}  // namespace hv::modelcache
