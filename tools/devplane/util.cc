/*
 * Implements the helpers that turn JSON values into replies, check and parse request bodies, and
 * format times and log lines. parse_object relies on parse_text, which runs depth_ok before the
 * parser, and its failures come back as ready-made 400 replies. The only shared state is the mutex
 * in log_line.
 */
#include "util.h"

#include "base/files.h"

#include <chrono>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace devplane {
namespace {

// Deeper documents are refused before parsing: dumping them again would recurse that deep.
constexpr int kMaxDepth = 128;

}  // namespace

std::string now_text() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[128];  // room for any int values, so that -Wformat-truncation stays quiet
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// Counts open brackets without parsing, so 128 levels pass and the 129th fails. Brackets inside
// strings are ignored, and escapes are tracked so that \" does not end a string. Unbalanced text
// is left for the parser to reject.
bool depth_ok(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void log_line(const std::string& message) {
  static std::mutex mu;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // The line is built completely before the lock is taken, so threads wait only for the write
  // itself.
  std::string line = std::string("devplane: ") + stamp + " " + message + "\n";
  std::lock_guard lock(mu);
  (void)hv::write_all(2, line);  // a log line that cannot be written has nowhere else to go
}

Reply json_reply(int status, const Json& body) { return Reply{status, dump(body)}; }

Reply error_reply(int status, const std::string& message) {
  return json_reply(status, Json{{"error", message}});
}

// Writes *reply only on failure, so a caller can return it when the result is nullopt. Arrays and
// bare values such as 5 are valid JSON but are refused here.
std::optional<Json> parse_object(const std::string& body, Reply* reply) {
  std::string err;
  auto value = parse_text<Json>(body, &err);
  if (!value) {
    *reply = error_reply(400, err);
    return std::nullopt;
  }
  if (!value->is_object()) {
    *reply = error_reply(400, "body must be a JSON object");
    return std::nullopt;
  }
  return value;
}

std::string trim(std::string s) {
  // Takes an unsigned char because isspace is undefined for negative values, which bytes above 127
  // can be.
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace devplane
