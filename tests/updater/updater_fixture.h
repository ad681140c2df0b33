// A scratch install (an executable in its own directory), a release server and a signing key, with
// settings for one cycle. In-process cycles run with the node busy and a short idle wait, so that a
// cycle that accepts an update stops before the swap instead of ending the test process.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "release_fixture.h"
#include "updater/updater.h"

namespace hv::updater::testing {

inline constexpr const char* kOldProgram = "#!/bin/sh\necho old\n";

class UpdaterTest : public ::testing::Test {
 protected:
  // Tests that fork start the server after the fork.
  virtual bool start_server_first() const { return true; }

  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    if (start_server_first()) server_.start();
    exe_ = dir_ / "hv-agent";
    write_file(exe_, kOldProgram, 0755);
  }

  Settings settings() {
    Settings s;
    s.base_url = server_.url();
    s.version = "0.1.2";
    s.channel = "stable";
    s.node_id = [] { return std::string("node-1"); };
    s.busy = [] { return true; };
    s.idle_wait = std::chrono::milliseconds(50);
    s.idle_tick = std::chrono::milliseconds(10);
    s.logger = log_.logger();
    s.public_key = key_.public_b64();
    s.exe_path = exe_;
    return s;
  }

  // An artifact served from memory, with its digest.
  Artifact serve(const std::string& name, const std::string& bytes) {
    server_.file(name, bytes);
    return Artifact{server_.url() + "/files/" + name, sha256_hex(bytes)};
  }

  // A signed offer of `version` on the stable channel for `a`.
  std::string offer_for(const std::string& version, const Artifact& a, const std::string& channel = "") {
    return signed_offer(key_, version, manifest_json(version, channel, a));
  }

  ReleaseServer server_;
  SigningKey key_;
  TempDir dir_;
  std::string exe_;
  LogLines log_;
};

// For cycles that end their process: they run in a child forked before the server starts.
class ChildTest : public UpdaterTest {
 protected:
  bool start_server_first() const override { return false; }
};

}  // namespace hv::updater::testing
