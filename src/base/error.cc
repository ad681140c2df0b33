/*
 * Builds shared error nodes and searches their causes; an empty Error has no node, so its
 * accessors return references to static empty values.
 */
#include "base/error.h"

namespace hv {

Error Error::make(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<ErrorNode>();
  node->text = std::move(text);
  node->causes = std::move(causes);
  Error e;
  e.node_ = std::move(node);
  return e;
}

const std::string& Error::text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

const std::vector<Error>& Error::causes() const {
  static const std::vector<Error> kNone;
  return node_ ? node_->causes : kNone;
}

bool is(const Error& err, const Error& target) {
  // Two empty errors share a null node, so same() alone would call them a match.
  if (!err || !target) return false;
  if (err.same(target)) return true;
  for (const Error& c : err.causes()) {
    if (is(c, target)) return true;
  }
  return false;
}

}  // namespace hv
