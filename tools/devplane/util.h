// JSON, text and logging helpers shared by devplane's handlers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace devplane {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact JSON text; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// One line "devplane: 2026/01/02 03:04:05 message" on standard error, never interleaved.
void log_line(const std::string& message);

// The current time as RFC 3339 in UTC with milliseconds.
std::string now_text();

std::string trim(std::string s);
std::string upper(std::string s);

struct Reply {
  int status = 200;
  std::string body;  // empty with 204
  std::string content_type = "application/json";
};
Reply json_reply(int status, const Json& body);
Reply error_reply(int status, const std::string& message);

// False when the text nests arrays and objects deeper than dump() may safely recurse.
bool depth_ok(std::string_view text);

// Parses JSON text without throwing; nullopt with *err set when it is not (usable) JSON.
template <class J>
std::optional<J> parse_text(std::string_view text, std::string* err) {
  if (!depth_ok(text)) {
    *err = "JSON nests too deeply";
    return std::nullopt;
  }
  try {
    J value = J::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
      *err = "invalid JSON";
      return std::nullopt;
    }
    return value;
  } catch (const std::exception& e) {
    *err = std::string("invalid JSON: ") + e.what();
    return std::nullopt;
  }
}

// Parses a request body that must be a JSON object; fills *reply with a 400 otherwise.
std::optional<Json> parse_object(const std::string& body, Reply* reply);

// Member readers: a missing or null member leaves *out alone; a member of another type fails.
template <class J>
bool get_string(const J& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->template get<std::string>();
  return true;
}

template <class J>
bool get_int(const J& obj, const char* key, std::optional<int64_t>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    *out = static_cast<int64_t>(it->template get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  *out = it->template get<int64_t>();
  return true;
}

template <class J>
bool get_bool(const J& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->template get<bool>();
  return true;
}

}  // namespace devplane
