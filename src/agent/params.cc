#include "agent/params.h"

#include <array>
#include <cstring>
#include <functional>
#include <limits>

#include "base/format.h"
#include "base/unicode.h"

namespace hv::agent {
namespace {

// Names that would ask a node to run, fetch or touch something beyond plain generation.
bool forbidden_param(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kForbidden = {
      "command", "cmd",      "exec",     "execute",    "script",     "shell",   "bash",   "sh",
      "eval",    "spawn",    "run",      "entrypoint", "dockerfile", "image",   "binary", "code",
      "download", "callback", "webhook", "url",        "fetch",      "file",    "path",   "system_cmd"};
  std::string lower = to_lower(name);
  for (std::string_view f : kForbidden) {
    if (lower == f) return true;
  }
  return false;
}

// 2^63: the first double whose integer part does not fit int64.
constexpr double kTokenLimit = static_cast<double>(executor::kMaxTokens);

}  // namespace

// ---- The table of names ----

namespace {

// The name of the record at `at`: after its code byte, its length as a varint, then its bytes.
std::string_view name_at(const std::string& records, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(records.data()) + at + 1;
  size_t len = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t b = *p++;
    len |= static_cast<size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return {reinterpret_cast<const char*>(p), len};
}

size_t end_of(const std::string& records, std::string_view name) {
  return static_cast<size_t>(name.data() + name.size() - records.data());
}

size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

uint8_t* Params::NameTable::find(std::string_view name) {
  if (index_.empty()) return nullptr;
  const size_t mask = index_.size() - 1;
  for (size_t i = hash_of(name) & mask;; i = (i + 1) & mask) {
    if (index_[i] == 0) return nullptr;
    size_t at = index_[i] - 1;
    if (name_at(records_, at) == name) return reinterpret_cast<uint8_t*>(records_.data()) + at;
  }
}

// The index is dropped before the larger one is built from the records, so that growing never
// holds two of them.
void Params::NameTable::grow() {
  size_t size = index_.empty() ? 16 : index_.size() * 2;
  std::vector<uint32_t>().swap(index_);
  index_.assign(size, 0);
  for (size_t at = 0; at < records_.size();) {
    std::string_view name = name_at(records_, at);
    place(name, at);
    at = end_of(records_, name);
  }
}

void Params::NameTable::place(std::string_view name, size_t at) {
  const size_t mask = index_.size() - 1;
  size_t i = hash_of(name) & mask;
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = static_cast<uint32_t>(at + 1);
}

bool Params::NameTable::put(std::string_view name, uint8_t code) {
  if (uint8_t* c = find(name)) {
    *c = code;
    return true;
  }
  // Offsets are 32 bits; no payload the client reads comes anywhere near.
  if (records_.size() + name.size() + 16 >= std::numeric_limits<uint32_t>::max()) return false;
  if ((count_ + 1) * 4 > index_.size() * 3) grow();
  const size_t at = records_.size();
  records_.push_back(static_cast<char>(code));
  for (size_t len = name.size();; len >>= 7) {
    if (len < 0x80) {
      records_.push_back(static_cast<char>(len));
      break;
    }
    records_.push_back(static_cast<char>(0x80 | (len & 0x7F)));
  }
  records_.append(name);
  place(name, at);
  ++count_;
  return true;
}

template <class Fn>
void Params::NameTable::each(Fn fn) const {
  for (size_t at = 0; at < records_.size();) {
    std::string_view name = name_at(records_, at);
    fn(name, static_cast<uint8_t>(records_[at]));
    at = end_of(records_, name);
  }
}

// ---- Reading ----

hv::Error Params::read(json::Value& v, json::Decoder& d) {
  return json::read_map(v, d, "map[string]interface {}",
                        [this](const std::string& name, json::Value& x, json::Decoder& dd) {
                          return read_member(name, x, dd);
                        });
}

hv::Error Params::read_member(const std::string& name, json::Value& v, json::Decoder& d) {
  Shape shape = kScalar;
  hv::Error err;
  if (v.is_array()) {
    err = json::read_array(v, d, "[]interface {}", [&shape](json::Value& item, json::Decoder& dd) {
      if (!item.is_bool() && !item.is_number() && !item.is_string()) shape = kNonScalarElement;
      return json::read_any(item, dd);
    });
  } else {
    if (v.is_object()) shape = kNotScalar;
    err = json::read_any(v, d);
  }

  if (name == "max_tokens") max_tokens_ = v.to_double();
  if (name == "temperature") temperature_ = v.to_double();
  if (forbidden_param(name) && (!least_forbidden_ || name < *least_forbidden_)) least_forbidden_ = name;
  if (shape != kScalar) {
    if (!refused_.put(name, shape)) return hv::Error::make("params too large");
  } else if (uint8_t* code = refused_.find(name)) {
    *code = kScalar;
  }
  return err;
}

hv::Error Params::check() const {
  std::optional<std::string_view> least;
  uint8_t least_shape = kScalar;
  refused_.each([&](std::string_view name, uint8_t code) {
    if (code != kScalar && (!least || name < *least)) {
      least = name;
      least_shape = code;
    }
  });
  if (least_forbidden_ && (!least || *least_forbidden_ <= *least)) return errorf("forbidden param %q", *least_forbidden_);
  if (!least) return {};
  if (least_shape == kNonScalarElement) return errorf("param %q has a non-scalar array element", *least);
  return errorf("param %q is not a scalar or scalar array", *least);
}

hv::Error apply_params(executor::Request& req, const Params& params) {
  if (hv::Error err = params.check()) return err;
  // llama.cpp reads the count as a 32-bit int in both modes: anything larger (up to infinity) is
  // clamped to the largest it takes, so the per-process and resident runs agree. The backends read
  // anything below 1 as "not given".
  if (std::optional<double> n = params.max_tokens(); n && *n > 0) {
    req.max_tokens = *n >= kTokenLimit ? executor::kMaxTokens : static_cast<int64_t>(*n);
  }
  if (std::optional<double> t = params.temperature(); t && *t >= 0) req.temperature = *t;
  return {};
}

}  // namespace hv::agent
