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
  virtual bool startServerFirst() const { return true; }

  void SetUp() override {
    ASSERT_TRUE(server.ready());
    if (startServerFirst()) server.start();
    exe = dir / "hv-agent";
    writeFile(exe, kOldProgram, 0755);
  }

  Settings settings() {
    Settings s;
    s.baseURL = server.url();
    s.version = "0.1.2";
    s.channel = "stable";
    s.nodeID = [] { return std::string("node-1"); };
    s.busy = [] { return true; };
    s.idleWait = std::chrono::milliseconds(50);
    s.idleTick = std::chrono::milliseconds(10);
    s.logger = log.logger();
    s.publicKey = key.publicB64();
    s.exePath = exe;
    return s;
  }

  // An artifact served from memory, with its digest.
  Artifact serve(const std::string& name, const std::string& bytes) {
    server.file(name, bytes);
    return Artifact{server.url() + "/files/" + name, sha256Hex(bytes)};
  }

  // A signed offer of `version` on the stable channel for `a`.
  std::string offerFor(const std::string& version, const Artifact& a, const std::string& channel = "") {
    return signedOffer(key, version, manifestJSON(version, channel, a));
  }

  ReleaseServer server;
  SigningKey key;
  TempDir dir;
  std::string exe;
  LogLines log;
};

// For cycles that end their process: they run in a child forked before the server starts.
class ChildTest : public UpdaterTest {
 protected:
  bool startServerFirst() const override { return false; }
};

}  // namespace hv::updater::testing
