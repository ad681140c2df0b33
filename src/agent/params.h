// A unit's params: read from its payload into only what the checks and the backends need of them,
// so that what they cost stays a small multiple of their text however many members and elements
// they hold (a million-element array is one name and one verdict, not a million values).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_decode.h"
#include "executor/executor.h"

namespace hv::agent {

class Params {
 public:
  // Reads one "params" object as Go reads a map[string]any (every number in it must fit a double)
  // and adds its members to those read before; a repeated name keeps its last value. Null does
  // nothing; another kind is a type error.
  hv::Error read(json::Value& v, json::Decoder& d);

  // The refusal for the first name in byte order that is forbidden, or whose last value is not
  // null, a scalar or an array of scalars; empty when there is none.
  hv::Error check() const;
  // The last values of "max_tokens" and "temperature" (exactly these names), when numbers.
  std::optional<double> max_tokens() const { return max_tokens_; }
  std::optional<double> temperature() const { return temperature_; }

 private:
  enum Shape : uint8_t { kScalar, kNonScalarElement, kNotScalar };

  // Names with a one-byte code, packed one after another into a single text (code, length as a
  // varint, bytes) and found through an open-addressing index of 32-bit offsets into it: a few
  // bytes per name besides its own, and no allocation per name.
  class NameTable {
   public:
    // The code of `name`, or nullptr.
    uint8_t* find(std::string_view name);
    // False when the table cannot hold another name (at 4 GiB).
    bool put(std::string_view name, uint8_t code);
    // Calls fn(name, code) for every name.
    template <class Fn>
    void each(Fn fn) const;

   private:
    void grow();
    void place(std::string_view name, size_t at);

    std::string records_;
    std::vector<uint32_t> index_;  // offset + 1 of a record; 0 is empty
    size_t count_ = 0;
  };

  hv::Error read_member(const std::string& name, json::Value& v, json::Decoder& d);

  std::optional<std::string> least_forbidden_;
  NameTable refused_;  // names whose last value was refused, with its Shape (kScalar once undone)
  std::optional<double> max_tokens_;
  std::optional<double> temperature_;
};

// Refuses forbidden names and values that are not scalars or arrays of scalars, then takes
// max_tokens and temperature; on error nothing has been applied.
hv::Error apply_params(executor::Request& req, const Params& params);

}  // namespace hv::agent
