/*
 * Checks how model ids map to file names and what a Cache says about the files in its directory.
 * file_base turns an id into a readable part plus a digest part, path puts that name under the
 * cache directory, and has and list look at what is on disk there. The directory tests plant files
 * by hand under those names, then ask the cache. The last test covers the per-id lock.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modelcache/cache.h"
#include "modelcache/cache_fixture.h"
#include "modelcache/digest.h"

namespace hv::modelcache {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "x" and " x " share the readable part x, yet their digests differ, because the digest covers the
// id exactly as given, spaces included.
TEST(FileBase, KnownIds) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"meta/llama-3.1-8b", "meta-llama-3-1-8b-9c3e6009a3b5"},
      {"modèle", "mod-le-bf5d8ba8ce62"},
      {"../..", "model-0cfd1c96cbc0"},
      {"x", "x-2d711642b726"},
      {" x ", "x-fc191eafd9c5"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_base(c.id), c.want) << c.id;
}

TEST(FileBase, ReadablePartRules) {
  // The digest part is a hyphen and 12 hex digits, so the last 13 characters are checked against
  // sha256 of the raw id and the rest is returned.
  auto readable = [](const std::string& id) {
    std::string b = file_base(id);
    EXPECT_EQ(b.substr(b.size() - 13), "-" + sha256_hex(id).substr(0, 12)) << id;
    return b.substr(0, b.size() - 13);
  };
  EXPECT_EQ(readable("a--b..c"), "a-b-c");         // a run of other characters is one hyphen
  EXPECT_EQ(readable("_-x_y-_"), "x_y");           // hyphens and underscores trimmed at both ends
  EXPECT_EQ(readable("a\xff\xfe" "b"), "a-b");     // invalid bytes are characters too
  EXPECT_EQ(readable("日本"), "model");
  EXPECT_EQ(readable(""), "model");
  EXPECT_EQ(readable(std::string(100, 'a')), std::string(48, 'a'));
  // Reading stops once 48 characters are held: here 47 letters and one hyphen, trimmed after.
  EXPECT_EQ(readable(std::string(47, 'a') + "......b"), std::string(47, 'a'));
  // The ids differ at character 61, past the 48 that are kept, so the digest alone tells the names
  // apart. The size is 48 + 13 = 61.
  std::string a = std::string(60, 'a') + "1", b = std::string(60, 'a') + "2";
  EXPECT_NE(file_base(a), file_base(b));
  EXPECT_EQ(file_base(a).size(), 61u);
}

TEST(Path, BlankIdsAndPlacement) {
  Cache c("/var/cache/models");
  // Blank includes Unicode spaces, as in the last id. An empty path means the id has no file.
  for (std::string id : {"", " ", "\t\n", "\u00a0\u3000"}) {
    EXPECT_EQ(c.path(id), "") << id;
    EXPECT_FALSE(c.has(id));
  }
  EXPECT_EQ(c.path("x"), "/var/cache/models/x-2d711642b726.gguf");
  EXPECT_EQ(c.path(" x "), "/var/cache/models/x-fc191eafd9c5.gguf");
  for (std::string id : {"../..", "../../etc/passwd", "/abs", "a/../../b"}) {
    std::string p = c.path(id);
    EXPECT_EQ(p.rfind("/var/cache/models/", 0), 0u) << p;
    // The prefix is 18 characters long, so a slash from position 18 on would mean the id had
    // reached into another directory.
    EXPECT_EQ(p.find('/', 18), std::string::npos) << p;
  }
}

TEST(Has, NeedsANonEmptyRegularFile) {
  TempDir d;
  Cache c(d.path());
  write_file(c.path("good"), "weights");
  write_file(c.path("empty"), "");
  std::filesystem::create_directory(c.path("dir"));
  write_file(d / "target", "weights");
  // has follows links, so the target decides: a link to a non-empty file counts, a link to nothing
  // does not.
  symlink((d / "target").c_str(), c.path("link").c_str());
  symlink((d / "nowhere").c_str(), c.path("dangling").c_str());

  EXPECT_TRUE(c.has("good"));
  EXPECT_TRUE(c.has("link"));
  EXPECT_FALSE(c.has("empty"));
  EXPECT_FALSE(c.has("dir"));
  EXPECT_FALSE(c.has("missing"));
  EXPECT_FALSE(c.has("dangling"));
  EXPECT_FALSE(Cache(d / "absent").has("good"));
}

// A record file as Fetch would write it, under any name.
void put_record(Cache& c, const std::string& name, const std::string& id) {
  Record r;
  r.model_id = id;
  r.sha256 = std::string(64, 'a');
  write_file(c.dir + "/" + name, encode_record(r));
}

TEST(List, ListsRecordedAndPresentModelsOnly) {
  TempDir d;
  Cache c(d.path());
  for (std::string id : {"a", "B", "moved", "zero"}) put_record(c, file_base(id) + ".json", id);
  for (std::string id : {"a", "B", "moved"}) write_file(c.path(id), "weights");
  write_file(c.path("zero"), "");
  std::filesystem::rename(c.dir + "/" + file_base("moved") + ".json", d / "renamed by hand.json");
  put_record(c, "second-record-for-a.json", "a");                 // duplicate id
  put_record(c, "no-model.json", "nomodel");                      // record without a model file
  put_record(c, "empty-id.json", "");                             // no id at all
  write_file(d / "broken.json", "{\"model_id\": \"a\"");          // invalid JSON
  write_file(d / "wrongtype.json", "{\"model_id\": 5}");
  std::filesystem::create_directory(d / "dir.json");             // a directory named like a record
  write_file(d / "notes.txt", "hello");
  put_record(c, file_base("partial") + ".part-123", "partial");    // a record write that died
  write_file(d / (file_base("partial") + ".part-456"), "weights");  // a download that died
  write_file(c.path("partial"), "weights");

  // B sorts before a because the order is by byte (0x42 before 0x61). a appears once despite two
  // records, and moved is found although its record was renamed.
  EXPECT_THAT(c.list(), ElementsAre("B", "a", "moved"));
  EXPECT_TRUE(c.has("partial"));  // present for units, but not listed without its record
}

TEST(List, UnreadableDirectoryGivesEmptyList) {
  TempDir d;
  write_file(d / "file", "x");
  EXPECT_THAT(Cache(d / "missing").list(), IsEmpty());
  EXPECT_THAT(Cache(d / "file").list(), IsEmpty());
  EXPECT_THAT(Cache(d.path()).list(), IsEmpty());
}

TEST(LockModel, SerialisesOneIdOnly) {
  Cache c;
  auto release = c.lock_model("m");
  std::atomic<bool> got_m{false}, got_other{false};
  std::thread same([&] {
    auto r = c.lock_model("m");
    got_m = true;
    r();
  });
  std::thread other([&] {
    auto r = c.lock_model("other");
    got_other = true;
    r();
  });
  // other is joined while m is still held, so a lock shared between ids would hang here.
  other.join();
  EXPECT_TRUE(got_other);
  // The wait gives same time to take the lock wrongly. A correct lock cannot fail here, since m is
  // held until release, which must come before same.join or the join would never return.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got_m);
  release();
  same.join();
  EXPECT_TRUE(got_m);
}

}  // namespace
}  // namespace hv::modelcache
