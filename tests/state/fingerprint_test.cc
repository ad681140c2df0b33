/*
 * Tests the node secret, the stored machine salt and the fingerprint built from host name,
 * hardware addresses and salt. machine_salt reads a salt file or creates it, and new_fingerprint
 * combines that salt with the other two parts. The salt tests share a fixture that points
 * XDG_CONFIG_HOME at a temporary directory, and cover damaged files, racing processes and failed
 * writes. The address tests filter made-up interfaces first, then compare the real list with
 * sysfs.
 */
#include "state/fingerprint.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/unicode.h"
#include "base/files.h"
#include "base/text.h"
#include "state/state.h"
#include "support/temp_dir.h"

namespace hv::state {
namespace {

using hv::testing::mode_of;

// An empty string passes too, so callers check the length separately.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string host_name() {
  char h[256] = {};
  ::gethostname(h, sizeof h - 1);
  return h;
}

class SaltDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_xdg_.empty()) {
      ::unsetenv("XDG_CONFIG_HOME");
    } else {
      ::setenv("XDG_CONFIG_HOME", old_xdg_.c_str(), 1);
    }
  }

  // tmp_ must be declared before dir_, whose initialiser reads it.
  hv::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string old_xdg_;
};

TEST(NodeSecret, IsFreshLowerHex) {
  auto a = new_secret();
  auto b = new_secret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_TRUE(is_lower_hex(*a)) << *a;
  EXPECT_NE(*a, *b);
}

TEST_F(SaltDir, MachineSaltIsCreatedOnceAndReadBack) {
  ::mode_t old = ::umask(022);
  // Under umask 022, a plain 0777 or 0666 creation would show up as 0755 or 0644 below. The umask
  // is process-wide, so it is put back before an assertion can end the test.
  std::string p = dir_ + "/new/sub/salt";
  auto first = machine_salt(p);
  ::umask(old);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->value.size(), 32u);
  EXPECT_TRUE(is_lower_hex(first->value));
  EXPECT_FALSE(first->replaced);
  EXPECT_EQ(*read_file(p), first->value + "\n");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(mode_of(dir_ + "/new"), 0700u);
  EXPECT_EQ(mode_of(dir_ + "/new/sub"), 0700u);
  EXPECT_EQ(machine_salt(p)->value, first->value);

  // A salt written by hand is trimmed but otherwise taken as it is; it need not be hex or 32
  // characters long.
  ASSERT_FALSE(write_file(p, " \t my-salt \n\n", 0600));
  EXPECT_EQ(machine_salt(p)->value, "my-salt");
  EXPECT_EQ(std::filesystem::directory_iterator(dir_ + "/new/sub")->path(), p);  // no temporary left
}

// A power cut soon after the salt was first written commonly leaves the file empty (or, on some
// file systems, full of NUL bytes). Such a file holds no salt: it is replaced, once, and said so.
TEST_F(SaltDir, SaltFileWithoutASaltIsReplacedOnce) {
  std::string p = dir_ + "/salt";
  // 33 NULs match the length of a whole salt file, 32 digits and a newline, so size alone cannot
  // tell a damaged file.
  for (const std::string& content : {std::string(), std::string("  \n\t"), std::string(33, '\0')}) {
    SCOPED_TRACE(::testing::PrintToString(content));
    ASSERT_FALSE(write_file(p, content, 0644));
    auto got = machine_salt(p);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->replaced);
    EXPECT_EQ(got->value.size(), 32u);
    EXPECT_TRUE(is_lower_hex(got->value));
    EXPECT_EQ(*read_file(p), got->value + "\n");
    EXPECT_EQ(mode_of(p), 0600u);

    auto again = machine_salt(p);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->replaced);
    EXPECT_EQ(again->value, got->value);
  }
  EXPECT_EQ(std::filesystem::directory_iterator(dir_)->path(), p);  // no temporary left
}

// Starts that meet a missing or empty salt file at the same moment all end up with one salt.
TEST_F(SaltDir, RacingStartsAgreeOnOneSalt) {
  std::string p = dir_ + "/salt";
  for (bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty file" : "no file");
    std::filesystem::remove(p);
    if (empty_file) {
      ASSERT_FALSE(write_file(p, "", 0600));
    }
    constexpr int kStarts = 8;
    int go[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> pids;
    // Each child waits for end of file on go, which comes when the parent and all children have
    // closed their copies of the write end. That is why a child closes go[1] first. Children leave
    // through _exit, so they do not run the fixture's clean-up and delete the shared directory.
    for (int i = 0; i < kStarts; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        char c;
        ::close(go[1]);
        if (::read(go[0], &c, 1) < 0) ::_exit(2);  // returns 0 once every start may go
        auto got = machine_salt(p);
        // An error is sent as text and still exits with 0; the comparison with want catches it. A
        // line of 33 bytes is below PIPE_BUF, so lines from different children do not mix.
        std::string line = (got ? got->value : "error " + got.error().text()) + "\n";
        ::_exit(::write(results[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 3);
      }
      ASSERT_GT(pid, 0);
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    ::close(results[1]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string all;
    char buf[4096];
    // Reading can wait until the children have ended because 8 * 33 = 264 bytes fit in the pipe.
    // The loop stops at end of file, which needs the parent's own write end closed above.
    for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(results[0]);
    std::string salt = *read_file(p);
    ASSERT_EQ(salt.size(), 33u);
    std::string want;
    for (int i = 0; i < kStarts; ++i) want += salt;
    EXPECT_EQ(all, want);
  }
}

// A write that fails part-way (here the file-size limit stands in for a full disk) leaves no salt
// file behind, so that the next start draws a new salt instead of meeting an empty one for ever.
TEST_F(SaltDir, FailedWriteLeavesNoSaltFile) {
  std::string p = dir_ + "/salt";
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ turns a write past the limit into an error instead of killing the process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  // 8 bytes is less than the 33 of a salt file. The hard limit stays as it was, so the soft one
  // can be raised again.
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto got = machine_salt(p);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("state: write salt: ", 0), 0u) << got.error().text();
  EXPECT_FALSE(std::filesystem::exists(p));

  auto again = machine_salt(p);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*read_file(p), again->value + "\n");
}

TEST_F(SaltDir, UnreadableSaltFails) {
  std::string p = dir_ + "/salt";
  // A directory can be opened but not read, which gives a failure even when the tests run as root.
  // Such a path is reported, not replaced.
  ASSERT_FALSE(mkdir_all(p, 0700));
  auto got = machine_salt(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "state: read salt " + p + ": read " + p + ": is a directory");
}

TEST_F(SaltDir, FingerprintIsStableAndFollowsTheSalt) {
  auto a = new_fingerprint();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->value.size(), 68u);
  EXPECT_EQ(a->value.substr(0, 4), "hv1-");
  EXPECT_TRUE(is_lower_hex(a->value.substr(4))) << a->value;
  EXPECT_EQ(a->replaced_salt, "");
  std::string salt = dir_ + "/halvorn/salt";
  EXPECT_EQ(read_file(salt)->size(), 33u);
  EXPECT_EQ(new_fingerprint()->value, a->value);

  ASSERT_FALSE(write_file(salt, "other-salt\n", 0600));
  auto b = new_fingerprint();
  ASSERT_TRUE(b);
  EXPECT_NE(b->value, a->value);

  // An emptied salt file is replaced, and the fingerprint says which file, for the log.
  ASSERT_FALSE(write_file(salt, "", 0600));
  auto c = new_fingerprint();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->replaced_salt, salt);
  // Rebuilding the value from its three parts shows that the new salt, without its newline, went
  // into it.
  EXPECT_EQ(c->value, fingerprint_from(host_name(), hardware_addrs(), trim_space(*read_file(salt))));
}

TEST(FingerprintInput, KnownDigests) {
  // printf 'hv1|myhost||0123456789abcdef0123456789abcdef' | sha256sum
  const std::string no_addrs = "hv1-3b8c12d8d8aa44f21ac3a0a926ebf48e9e1547670705959b779ca88365c2d111";
  EXPECT_EQ(fingerprint_from("myhost", {}, "0123456789abcdef0123456789abcdef"), no_addrs);
  // The host name is trimmed and lower-cased first, so this gives the same digest; a blank one
  // becomes unknown-host, as below.
  EXPECT_EQ(fingerprint_from("  MyHost\n", {}, "0123456789abcdef0123456789abcdef"), no_addrs);
  // printf 'hv1|unknown-host|02:00:00:00:00:01,0a:1b:2c:3d:4e:5f|s' | sha256sum
  EXPECT_EQ(fingerprint_from(" \t", {"02:00:00:00:00:01", "0a:1b:2c:3d:4e:5f"}, "s"),
            "hv1-3e729ce6c55d91f8c3646c761eef220e6f7cc4206a72537cb11c90ae575d7332");
}

TEST(HardwareAddrs, FiltersFormatsAndSorts) {
  // Bytes are pushed one by one because an address may contain zero bytes, which would end a C
  // string.
  auto mac = [](std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
  };
  std::vector<Iface> ifaces = {
      {"wlan0", IFF_UP, mac({0xfe, 0x01, 0x02, 0x03, 0x04, 0xAB})},
      {"eth0", IFF_UP, mac({0x02, 0x00, 0x00, 0x00, 0x00, 0x01})},
      {"eth1", 0, mac({0x02, 0x00, 0x00, 0x00, 0x00, 0x01})},      // same address: once
      {"enp3s0", 0, mac({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f})},    // down: still counted
      {"eth2", IFF_UP, mac({0, 0, 0, 0, 0, 0})},                   // all zero
      {"eth3", IFF_UP | IFF_LOOPBACK, mac({0x10, 1, 2, 3, 4, 5})},  // loopback flag
      {"ib0", IFF_UP, std::string(20, '\x11')},                    // 20-byte address
      {"fw0", IFF_UP, std::string(8, '\x22')},                     // 8-byte address
      {"tun0", IFF_UP, ""},                                        // none
      {" Docker0 ", IFF_UP, mac({0x02, 0x42, 0xac, 0x11, 0, 2})},
      {"lowpan0", IFF_UP, mac({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc})},
  };
  // Compared as a list, so order and duplicates count: 0xAB comes out as ab, and the wlan0 address
  // moves from first to last.
  EXPECT_EQ(hardware_addrs_of(ifaces),
            (std::vector<std::string>{"02:00:00:00:00:01", "0a:1b:2c:3d:4e:5f", "fe:01:02:03:04:ab"}));
  EXPECT_TRUE(hardware_addrs_of({}).empty());
}

TEST(HardwareAddrs, VirtualNames) {
  for (const char* name : {"lo", "lowpan0", "docker0", " Docker0 ", "br-1a2b", "bridge0", "veth12ab", "vethernet",
                           "virbr0", "vboxnet0", "vmnet8", "tun0", "utun3", "tap1", "wg0", "zt7", "tailscale0",
                           "VPN0", "awdl0", "llw0", "bluetooth-pan", "hyper-v", "isatap0", "npcap", "teredo"}) {
    EXPECT_TRUE(is_virtual_iface(name)) << name;
  }
  // br0 and bond0 count as real although br-1a2b and bridge0 do not, so a match on br alone would
  // be too wide.
  for (const char* name : {"eth0", "enp3s0", "wlan0", "wlp2s0", "ens5", "eno1", "ib0", "bond0", "br0", ""}) {
    EXPECT_FALSE(is_virtual_iface(name)) << name;
  }
}

// The real machine: every physical address that sysfs shows is listed, and nothing else.
TEST(HardwareAddrs, MatchesTheMachine) {
  std::set<std::string> want;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    std::string name = e.path().filename();
    std::ifstream addr(e.path() / "address"), len(e.path() / "addr_len"), flags(e.path() / "flags");
    std::string a;
    int n = 0;
    unsigned long f = 0;
    // Entries without these values are passed over. flags is hexadecimal text, hence std::hex.
    if (!(addr >> a) || !(len >> n) || !(flags >> std::hex >> f)) continue;
    if (n != 6 || (f & IFF_LOOPBACK) || a == "00:00:00:00:00:00" || is_virtual_iface(name)) continue;
    want.insert(a);
  }
  std::vector<std::string> got = hardware_addrs();
  // Order and duplicates are checked first, as the set built below hides both.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  for (const std::string& a : got) {
    EXPECT_EQ(a.size(), 17u);
    for (size_t i = 0; i < a.size(); ++i) {
      // Six pairs and five colons make 17 characters, with colons at 2, 5, 8, 11 and 14.
      if (i % 3 == 2) {
        EXPECT_EQ(a[i], ':') << a;
      } else {
        EXPECT_TRUE(is_lower_hex(a.substr(i, 1))) << a;
      }
    }
  }
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

}  // namespace
}  // namespace hv::state
