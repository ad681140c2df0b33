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
using testing::writeFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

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
  for (const auto& c : cases) EXPECT_EQ(fileBase(c.id), c.want) << c.id;
}

TEST(FileBase, ReadablePartRules) {
  auto readable = [](const std::string& id) {
    std::string b = fileBase(id);
    EXPECT_EQ(b.substr(b.size() - 13), "-" + sha256Hex(id).substr(0, 12)) << id;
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
  std::string a = std::string(60, 'a') + "1", b = std::string(60, 'a') + "2";
  EXPECT_NE(fileBase(a), fileBase(b));
  EXPECT_EQ(fileBase(a).size(), 61u);
}

TEST(Path, BlankIdsAndPlacement) {
  Cache c("/var/cache/models");
  for (std::string id : {"", " ", "\t\n", "\u00a0\u3000"}) {
    EXPECT_EQ(c.Path(id), "") << id;
    EXPECT_FALSE(c.Has(id));
  }
  EXPECT_EQ(c.Path("x"), "/var/cache/models/x-2d711642b726.gguf");
  EXPECT_EQ(c.Path(" x "), "/var/cache/models/x-fc191eafd9c5.gguf");
  for (std::string id : {"../..", "../../etc/passwd", "/abs", "a/../../b"}) {
    std::string p = c.Path(id);
    EXPECT_EQ(p.rfind("/var/cache/models/", 0), 0u) << p;
    EXPECT_EQ(p.find('/', 18), std::string::npos) << p;
  }
}

TEST(Has, NeedsANonEmptyRegularFile) {
  TempDir d;
  Cache c(d.path());
  writeFile(c.Path("good"), "weights");
  writeFile(c.Path("empty"), "");
  std::filesystem::create_directory(c.Path("dir"));
  writeFile(d / "target", "weights");
  symlink((d / "target").c_str(), c.Path("link").c_str());
  symlink((d / "nowhere").c_str(), c.Path("dangling").c_str());

  EXPECT_TRUE(c.Has("good"));
  EXPECT_TRUE(c.Has("link"));
  EXPECT_FALSE(c.Has("empty"));
  EXPECT_FALSE(c.Has("dir"));
  EXPECT_FALSE(c.Has("missing"));
  EXPECT_FALSE(c.Has("dangling"));
  EXPECT_FALSE(Cache(d / "absent").Has("good"));
}

// A record file as Fetch would write it, under any name.
void putRecord(Cache& c, const std::string& name, const std::string& id) {
  record r;
  r.ModelID = id;
  r.SHA256 = std::string(64, 'a');
  writeFile(c.Dir + "/" + name, encodeRecord(r));
}

TEST(List, ListsRecordedAndPresentModelsOnly) {
  TempDir d;
  Cache c(d.path());
  for (std::string id : {"a", "B", "moved", "zero"}) putRecord(c, fileBase(id) + ".json", id);
  for (std::string id : {"a", "B", "moved"}) writeFile(c.Path(id), "weights");
  writeFile(c.Path("zero"), "");
  std::filesystem::rename(c.Dir + "/" + fileBase("moved") + ".json", d / "renamed by hand.json");
  putRecord(c, "second-record-for-a.json", "a");                 // duplicate id
  putRecord(c, "no-model.json", "nomodel");                      // record without a model file
  putRecord(c, "empty-id.json", "");                             // no id at all
  writeFile(d / "broken.json", "{\"model_id\": \"a\"");          // invalid JSON
  writeFile(d / "wrongtype.json", "{\"model_id\": 5}");
  std::filesystem::create_directory(d / "dir.json");             // a directory named like a record
  writeFile(d / "notes.txt", "hello");
  putRecord(c, fileBase("partial") + ".part-123", "partial");    // a record write that died
  writeFile(d / (fileBase("partial") + ".part-456"), "weights");  // a download that died
  writeFile(c.Path("partial"), "weights");

  EXPECT_THAT(c.List(), ElementsAre("B", "a", "moved"));
  EXPECT_TRUE(c.Has("partial"));  // present for units, but not listed without its record
}

TEST(List, UnreadableDirectoryGivesEmptyList) {
  TempDir d;
  writeFile(d / "file", "x");
  EXPECT_THAT(Cache(d / "missing").List(), IsEmpty());
  EXPECT_THAT(Cache(d / "file").List(), IsEmpty());
  EXPECT_THAT(Cache(d.path()).List(), IsEmpty());
}

TEST(LockModel, SerialisesOneIdOnly) {
  Cache c;
  auto release = c.lockModel("m");
  std::atomic<bool> got_m{false}, got_other{false};
  std::thread same([&] {
    auto r = c.lockModel("m");
    got_m = true;
    r();
  });
  std::thread other([&] {
    auto r = c.lockModel("other");
    got_other = true;
    r();
  });
  other.join();
  EXPECT_TRUE(got_other);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got_m);
  release();
  same.join();
  EXPECT_TRUE(got_m);
}

}  // namespace
}  // namespace hv::modelcache
