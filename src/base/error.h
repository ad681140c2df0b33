// Errors as values. An Error is either empty (no error) or a shared, immutable node holding its
// text and up to two wrapped causes. Marker errors are compared by identity; typed errors (such as
// the client's ApiError) carry a payload that as<T>() finds anywhere in the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace hv {

class Error;

struct ErrorNode {
  std::string text;
  std::vector<Error> causes;
  std::shared_ptr<const void> payload;
  const std::type_info* type = nullptr;
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error make(std::string text, std::vector<Error> causes = {});

  // A typed error: `as<T>` finds `value` anywhere in a chain that holds this error.
  template <class T>
  static Error typed(T value, std::string text, std::vector<Error> causes = {}) {
    auto node = std::make_shared<ErrorNode>();
    node->text = std::move(text);
    node->causes = std::move(causes);
    node->payload = std::make_shared<const T>(std::move(value));
    node->type = &typeid(T);
    Error e;
    e.node_ = std::move(node);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  // The full text ("" for no error).
  const std::string& text() const;
  const std::vector<Error>& causes() const;
  // Identity, not text.
  bool same(const Error& other) const { return node_ == other.node_; }

  template <class T>
  const T* payload() const {
    if (!node_ || !node_->type || *node_->type != typeid(T)) return nullptr;
    return static_cast<const T*>(node_->payload.get());
  }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Whether `target` is `err` or anywhere in its chain of causes (depth first, in order).
bool is(const Error& err, const Error& target);

// The first payload of type T in the chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = err.payload<T>()) return p;
  for (const Error& c : err.causes()) {
    if (const T* p = as<T>(c)) return p;
  }
  return nullptr;
}

// A value or an error. A distinct type rather than an alias so that it can be [[nodiscard]]: a
// result dropped on the floor is a failure nobody saw.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace hv
