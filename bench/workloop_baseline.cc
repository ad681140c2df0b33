// The floor for the work-loop benchmark: a client that does only what the protocol demands of a
// node per unit, one signed poll and one signed result over one kept-alive connection, with no
// payload check, no backend, no output file and no hashing. The agent's units per second are
// judged against this client's on the same control plane.
//
// Usage: workloop_baseline BASE_URL [MAX_UNITS]
// Enrolls a node (the control plane must claim it itself: devplane --auto-claim), then polls and
// submits until the queue answers 204 or MAX_UNITS results were accepted. Prints one line:
//   baseline: N units in S s, R units/s, C ms CPU per unit
// where the rate and the CPU time are measured from the first accepted result to the last, as the
// bench script measures the agent.
//
// Builds with CMake (target workloop_baseline) or directly:
//   g++ -std=c++20 -O2 bench/workloop_baseline.cc -o workloop_baseline -lcurl -lcrypto
#include <curl/curl.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string sign(const std::string& secret, std::string_view method, std::string_view path,
                 std::string_view body) {
  std::string msg;
  msg.reserve(method.size() + path.size() + body.size() + 2);
  msg.append(method).append("\n").append(path).append("\n").append(body);
  unsigned char mac[32];
  unsigned int len = sizeof mac;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return hex(mac, len);
}

// The value of a string or number member in a compact JSON object, found by its key; enough for
// the control plane's small fixed-shape answers.
std::string member(std::string_view body, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\":";
  size_t at = body.find(needle);
  if (at == std::string_view::npos) return {};
  at += needle.size();
  if (at < body.size() && body[at] == '"') {
    size_t end = body.find('"', at + 1);
    return end == std::string_view::npos ? std::string() : std::string(body.substr(at + 1, end - at - 1));
  }
  size_t end = body.find_first_of(",}", at);
  return std::string(body.substr(at, end == std::string_view::npos ? body.size() - at : end - at));
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Conn {
  CURL* curl = nullptr;
  std::string base;  // no trailing slash
  std::string path_prefix;
  std::string node_id;
  std::string secret;
  std::string body;
  long status = 0;

  // One POST on the kept-alive handle; false on a transport failure.
  bool post(const std::string& path, const std::string& payload, bool signed_request) {
    body.clear();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    if (signed_request) {
      headers = curl_slist_append(headers, ("X-HV-Node-Id: " + node_id).c_str());
      std::string sig = sign(secret, "POST", path_prefix + path, payload);
      headers = curl_slist_append(headers, ("X-HV-Node-Sig: " + sig).c_str());
    }
    std::string url = base + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      std::fprintf(stderr, "baseline: POST %s: %s\n", path.c_str(), curl_easy_strerror(rc));
      return false;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return true;
  }
};

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: workloop_baseline BASE_URL [MAX_UNITS]\n");
    return 2;
  }
  long max_units = argc == 3 ? std::strtol(argv[2], nullptr, 10) : -1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Conn c;
  c.curl = curl_easy_init();
  c.base = argv[1];
  while (!c.base.empty() && c.base.back() == '/') c.base.pop_back();
  // The signed path is the URL's path: whatever follows the host in the base URL.
  size_t scheme = c.base.find("://");
  size_t slash = c.base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash != std::string::npos) c.path_prefix = c.base.substr(slash);
  curl_easy_setopt(c.curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.curl, CURLOPT_WRITEDATA, &c.body);
  curl_easy_setopt(c.curl, CURLOPT_USERAGENT, "hv-bench-baseline/1");
  curl_easy_setopt(c.curl, CURLOPT_TCP_KEEPALIVE, 1L);

  unsigned char raw[32];
  RAND_bytes(raw, sizeof raw);
  c.secret = hex(raw, sizeof raw);
  RAND_bytes(raw, 16);
  std::string fingerprint = hex(raw, 16);
  if (!c.post("/node/enroll", "{\"fingerprint\":\"" + fingerprint + "\",\"pubkey\":\"" + c.secret + "\"}",
              false) ||
      c.status != 200) {
    std::fprintf(stderr, "baseline: enroll failed with status %ld: %s\n", c.status, c.body.c_str());
    return 1;
  }
  c.node_id = member(c.body, "node_id");

  // A result of the size the stub backend's answers have, so that the bytes on the wire match.
  const std::string text(200, 'x');
  const std::string hash(64, 'a');
  long done = 0;
  double cpu_first = 0;
  auto t_first = std::chrono::steady_clock::now(), t_last = t_first;
  double cpu_last = 0;
  while (max_units < 0 || done < max_units) {
    if (!c.post("/node/poll", "{}", true)) return 1;
    if (c.status == 204) break;
    if (c.status != 200) {
      std::fprintf(stderr, "baseline: poll status %ld: %s\n", c.status, c.body.c_str());
      return 1;
    }
    std::string unit = member(c.body, "unit_id");
    std::string attempt = member(c.body, "attempt");
    std::string result = "{\"unit_id\":\"" + unit + "\",\"attempt\":" + attempt +
                         ",\"output_ref\":\"file:///tmp/bench/" + unit + "-" + attempt +
                         ".txt\",\"output_hash\":\"" + hash + "\",\"output_text\":\"" + text +
                         "\",\"tokens_in\":5,\"tokens_out\":16}";
    if (!c.post("/node/result", result, true)) return 1;
    if (c.status != 200) {
      std::fprintf(stderr, "baseline: result for %s: status %ld: %s\n", unit.c_str(), c.status,
                   c.body.c_str());
      return 1;
    }
    ++done;
    t_last = std::chrono::steady_clock::now();
    cpu_last = cpu_seconds();
    if (done == 1) {
      t_first = t_last;
      cpu_first = cpu_last;
    }
  }
  curl_easy_cleanup(c.curl);
  double secs = std::chrono::duration<double>(t_last - t_first).count();
  double rate = done > 1 && secs > 0 ? static_cast<double>(done - 1) / secs : 0;
  double cpu_ms = done > 1 ? (cpu_last - cpu_first) * 1000 / static_cast<double>(done - 1) : 0;
  std::printf("baseline: %ld units in %.3f s, %.1f units/s, %.3f ms CPU per unit\n", done, secs,
              rate, cpu_ms);
  return done > 0 ? 0 : 1;
}
