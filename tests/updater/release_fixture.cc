/*
 * Plays the publishing side for the updater tests, with signed offers and a local HTTPS server,
 * and adds helpers for files, log lines and forked children. An artifact's URL and digest go into
 * a manifest, the exact manifest text is signed, and the resulting offer becomes the body the
 * server answers with. Handlers run on server threads, so answers, files and recorded requests are
 * shared with the test under one mutex. The first server built also creates the test CA for the
 * process. Children must be forked while the process has a single thread, hence before a server is
 * started.
 */
#include "release_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace hv::updater::testing {

using namespace std::chrono_literals;

std::string b64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 32 bytes need 4 * 11 + 1 = 45. The returned length leaves out the NUL, so the resize
  // drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string unhex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time, so an odd last digit is ignored; stoi throws if a pair does not
  // begin with a number.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

namespace {

std::string hex_of(const unsigned char* d, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[d[i] >> 4]);
    s.push_back(kHex[d[i] & 15]);
  }
  return s;
}

// One test CA for the whole process, trusted the way an operator's bundle would be.
struct Trust {
  hv::testing::TempDir tmp;
  // Must stay declared after tmp, because members are initialised in that order and this one reads
  // tmp.
  std::string dir = tmp.path();
  bool ok = false;
  Trust() {
    std::string cmd =
        "(cd " + dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj /CN=hv-updater-test-ca -addext basicConstraints=critical,CA:TRUE"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
        " -subj /CN=localhost"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext.cnf -out server.pem) >/dev/null 2>&1";
    // The steps are chained with &&, so the status is 0 only if every one worked. A failure is
    // kept here for ready() to report; nothing is thrown.
    ok = std::system(cmd.c_str()) == 0;
    // Set once, before any server thread runs, and never changed.
    ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  }
};

// Built on the first call and kept until the process exits, when the directory with the keys goes
// too.
const Trust& trust() {
  static Trust t;
  return t;
}

// A fixed pseudo-random block of a prime length, so that its repeats never line up with the
// pieces a transfer is cut into.
const std::string& block() {
  static const std::string kB = [] {
    std::string s(65521, '\0');
    // The steps below only xor x with shifted copies of itself, so a zero seed would yield zeros
    // for ever. A fixed seed gives the same bytes in every process.
    uint32_t x = 2463534242u;
    for (char& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }();
  return kB;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return hex_of(d, n);
}

// Each object makes its own random pair and owns it until destruction, so a test can sign with a
// key the updater does not know.
SigningKey::SigningKey() {
  EVP_PKEY* pk = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &pk);
  EVP_PKEY_CTX_free(ctx);
  pkey_ = pk;
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::string SigningKey::public_b64() const {
  unsigned char raw[32];
  // In: the room in the buffer. Out: the bytes written, 32 for Ed25519.
  size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), raw, &n);
  return b64(std::string_view(reinterpret_cast<char*>(raw), n));
}

std::string SigningKey::sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // No digest is named because Ed25519 hashes the message itself; for the same reason the message
  // goes in with one EVP_DigestSign call, not in pieces.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_));
  unsigned char sig[64];
  size_t n = sizeof sig;
  EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(sig), n);
}

std::string manifest_json(const std::string& version, const std::string& channel, const Artifact& a,
                         const std::string& platform) {
  // ordered_json keeps the fields in the order they are added, not sorted by name.
  nlohmann::ordered_json m;
  m["version"] = version;
  // An empty channel leaves the field out, so a test can offer a manifest that names none.
  if (!channel.empty()) m["channel"] = channel;
  m["platforms"][platform] = {{"url", a.url}, {"sha256", a.sha256}};
  return m.dump();
}

std::string offer_json(const std::string& version, const std::string& manifest_raw, const std::string& sig_b64) {
  nlohmann::ordered_json o;
  o["version"] = version;
  // Embedded as a JSON string, not as an object, so that parsing the offer gives back exactly the
  // text that was signed.
  o["manifest_raw"] = manifest_raw;
  o["manifest_sig"] = sig_b64;
  return o.dump();
}

std::string signed_offer(const SigningKey& key, const std::string& version, const std::string& manifest_raw) {
  // The signature covers manifest_raw alone; version may differ from the one inside it.
  return offer_json(version, manifest_raw, b64(key.sign(manifest_raw)));
}

void generated_bytes(uint64_t offset, char* out, size_t n) {
  const std::string& b = block();
  // Offset 65530 starts at 65530 - 65521 = 9 in the block. A request for 65536 bytes then copies
  // 65512 up to the end of the block and the other 24 from its start.
  size_t at = static_cast<size_t>(offset % b.size());
  while (n > 0) {
    size_t k = std::min(n, b.size() - at);
    std::memcpy(out, b.data() + at, k);
    out += k;
    n -= k;
    at = 0;
  }
}

std::string generated_sha256(uint64_t size) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  // Hashes in pieces of up to 1 MiB, so a large size never sits in memory whole. Each byte depends
  // only on its offset, so the digest equals that of the served file, however the server cuts it.
  for (uint64_t off = 0; off < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    generated_bytes(off, buf.data(), n);
    EVP_DigestUpdate(md, buf.data(), n);
    off += n;
  }
  unsigned char d[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, d, &n);
  EVP_MD_CTX_free(md);
  return hex_of(d, n);
}

ReleaseServer::ReleaseServer() {
  // Comes first because it writes the certificate and key that the next line loads.
  const Trust& t = trust();
  server_ = std::make_unique<httplib::SSLServer>((t.dir + "/server.pem").c_str(), (t.dir + "/server.key").c_str());
  server_->Get("/agent/update", [this](const httplib::Request& req, httplib::Response& res) {
    int status;
    std::string body;
    std::chrono::milliseconds delay;
    {
      // The answer is copied and the lock released before the delay, so a slow reply does not hold
      // up offer() or checks(). The hit is stamped on arrival, not when the reply leaves.
      std::lock_guard<std::mutex> lock(mu_);
      checks_.push_back({req.target, Clock::now()});
      status = status_;
      body = body_;
      delay = delay_;
    }
    (void)sleep_for(Context(), delay);  // on the test's clock: a fake one skips it
    res.status = status;
    if (status != 204) res.set_content(body, "application/json");
  });
  server_->Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    FileSpec spec;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted before the lookup, so requests for unknown names and for files with an error
      // status count too.
      file_hits_[name]++;
      auto it = files_.find(name);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      spec = it->second;
    }
    res.status = spec.status;
    if (spec.status != 200) return;
    // A size of 0 marks a file whose content is held in bytes.
    if (spec.generated == 0) {
      res.set_content(spec.bytes, "application/octet-stream");
      return;
    }
    // httplib calls the provider again with a growing offset until the full size is sent; each
    // call makes at most 64 KiB.
    res.set_content_provider(static_cast<size_t>(spec.generated), "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               char buf[1 << 16];
                               size_t n = std::min(length, sizeof buf);
                               generated_bytes(offset, buf, n);
                               return sink.write(buf, n);
                             });
  });
  // Binding here, before any thread exists, fixes the port early: url() can be handed to a child
  // that is forked before start().
  port_ = server_->bind_to_any_port("127.0.0.1");
}

void ReleaseServer::start() {
  // A second call does nothing; the first returns only once the server reports that it is running.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(2ms);
}

ReleaseServer::~ReleaseServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool ReleaseServer::ready() const { return trust().ok && port_ > 0; }

std::string ReleaseServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void ReleaseServer::offer(int status, std::string body, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
  body_ = std::move(body);
  delay_ = delay;
}

void ReleaseServer::file(const std::string& name, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[name] = FileSpec{std::move(bytes), 0, 200};
}

void ReleaseServer::generated(const std::string& name, uint64_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[name] = FileSpec{"", size, 200};
}

void ReleaseServer::file_status(const std::string& name, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[name] = FileSpec{"", 0, status};
}

std::vector<ReleaseServer::Hit> ReleaseServer::checks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return checks_;
}

int ReleaseServer::file_requests(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = file_hits_.find(name);
  return it == file_hits_.end() ? 0 : it->second;
}

// The inner block closes the stream before the mode changes, so all data is written by then.
// Setting the mode with chmod also keeps the umask out of it.
void write_file(const std::string& path, const std::string& data, unsigned mode) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << data; }
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
  // A missing file reads as an empty string; exists() tells the two apart.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Names starting with a dot are included, and a directory that cannot be opened gives an empty
  // list. Sorting is needed because the order of entries is unspecified.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Logger LogLines::logger() {
  // The logger keeps a pointer to this object, which must outlive every copy of it.
  return [this](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  };
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

namespace {

// Gives 0 when the task directory cannot be opened, which start_child refuses just like several
// threads.
size_t thread_count() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

pid_t start_child(const std::function<void()>& body) {
  // fork copies only the calling thread, so a lock held by another one would stay locked in the
  // child for ever.
  if (thread_count() != 1) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // If body returns, the child ends with status 3. _exit skips static destructors, which would
    // otherwise delete the certificate directory the parent still uses.
    body();
    ::_exit(3);
  }
  return pid;
}

ChildRun run_in_child(ReleaseServer& server, const std::function<void()>& body, std::chrono::milliseconds limit) {
  // Forks before the server starts its threads; in the other order start_child would return -1.
  pid_t pid = start_child(body);
  server.start();
  return wait_child(pid, limit);
}

ChildRun wait_child(pid_t pid, std::chrono::milliseconds limit) {
  ChildRun out;
  if (pid < 0) return out;
  auto end = std::chrono::steady_clock::now() + limit;
  int ws = 0;
  for (;;) {
    // Polls without blocking so that the limit can be enforced. A child that overruns is killed
    // and reaped, and the result keeps its initial values.
    pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      return out;
    }
    std::this_thread::sleep_for(10ms);
  }
  out.exited = WIFEXITED(ws);
  // -1 stands for a child ended by a signal, which has no exit status.
  out.status = out.exited ? WEXITSTATUS(ws) : -1;
  return out;
}

Logger file_logger(const std::string& path) {
  return [path](const std::string& line) {
    // O_APPEND and a single write per line put each line at the current end of the file, even when
    // several processes log to it. If the open fails, the line is dropped.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    (void)!::write(fd, l.data(), l.size());
    ::close(fd);
  };
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is tried at least once even with a limit of
  // zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> own_args() {
  std::string raw = read_file("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < raw.size()) {
    // Arguments are separated by NULs, so "prog", NUL, "-a", NUL splits at 4 and 7 into two
    // entries, and dropping the program name leaves "-a". Empty arguments are kept.
    size_t end = raw.find('\0', pos);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace hv::updater::testing
