#include "base/json_decode.h"

#include <limits>

#include "base/quote.h"
#include "base/unicode.h"

namespace hv::json {
namespace {

std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// Whether every number inside v fits a double, as reading into Go's `any` requires; the first
// literal that does not, or nullptr.
const Value* first_bad_number(const Value& v) {
  std::vector<const Value*> todo{&v};
  while (!todo.empty()) {
    const Value* x = todo.back();
    todo.pop_back();
    if (x->is_number() && !x->to_double()) return x;
    for (auto it = x->items.rbegin(); it != x->items.rend(); ++it) todo.push_back(&*it);
    for (auto it = x->members.rbegin(); it != x->members.rend(); ++it) todo.push_back(&it->value);
  }
  return nullptr;
}

}  // namespace

Error Decoder::type_error(std::string_view what, std::string_view type) const {
  std::string text = "json: cannot unmarshal " + std::string(what) + " into Go ";
  if (path_.empty()) {
    text += "value";
  } else {
    text += "struct field " + record_ + "." + join_path(path_);
  }
  text += " of type " + std::string(type);
  return Error::make(std::move(text));
}

Error Decoder::type_error(const Value& v, std::string_view type) const { return type_error(kind_name(v.kind), type); }

Error read(const Value& v, Decoder& d, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return d.type_error(v, "string");
  *out = v.text;
  return {};
}

Error read(const Value& v, Decoder& d, int64_t* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return d.type_error(v, "int64");
  std::optional<int64_t> n = v.to_int64();
  if (!n) return d.type_error("number " + v.text, "int64");
  *out = *n;
  return {};
}

Error read(const Value& v, Decoder& d, int* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return d.type_error(v, "int");
  std::optional<int64_t> n = v.to_int64();
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return d.type_error("number " + v.text, "int");
  }
  *out = static_cast<int>(*n);
  return {};
}

Error read(const Value& v, Decoder& d, double* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return d.type_error(v, "float64");
  std::optional<double> n = v.to_double();
  if (!n) return d.type_error("number " + v.text, "float64");
  *out = *n;
  return {};
}

Error read(const Value& v, Decoder& d, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return d.type_error(v, "bool");
  *out = v.boolean;
  return {};
}

Error read(const Value& v, Decoder& d, Raw* out) {
  out->text = d.raw(v);
  out->present = true;
  return {};
}

Error read(const Value& v, Decoder& d, std::vector<std::string>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return d.type_error(v, "[]string");
  std::vector<std::string> list(v.items.size());
  Error first;
  for (size_t i = 0; i < v.items.size(); ++i) {
    Error e = read(v.items[i], d, &list[i]);
    if (e && !first) first = e;
  }
  *out = std::move(list);
  return first;
}

Error read(const Value& v, Decoder& d, std::map<std::string, Value>* out) {
  return read_map(v, d, "map[string]interface {}", [out](const std::string& key, const Value& x, Decoder& dec) {
    Error e;
    if (const Value* bad = first_bad_number(x)) e = dec.type_error("number " + bad->text, "float64");
    (*out)[key] = x;
    return e;
  });
}

Error read_array(const Value& v, Decoder& d, std::string_view type, const ReadFn& each) {
  if (v.is_null()) return {};
  if (!v.is_array()) return d.type_error(v, type);
  Error first;
  for (const Value& item : v.items) {
    Error e = each(item, d);
    if (e && !first) first = e;
  }
  return first;
}

Error read_map(const Value& v, Decoder& d, std::string_view type,
               const std::function<Error(const std::string& key, const Value&, Decoder&)>& each) {
  if (v.is_null()) return {};
  if (!v.is_object()) return d.type_error(v, type);
  Error first;
  for (const Member& m : v.members) {
    Error e = each(m.key, m.value, d);
    if (e && !first) first = e;
  }
  return first;
}

ObjectReader& ObjectReader::field(std::string key, ReadFn fn) {
  fields_.push_back(Field{std::move(key), std::move(fn)});
  return *this;
}

const ObjectReader::Field* ObjectReader::match(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields_) {
    if (equal_fold(f.key, key)) return &f;
  }
  return nullptr;
}

Error ObjectReader::read(const Value& v, Decoder& d) const {
  if (v.is_null()) return {};
  if (!v.is_object()) return d.type_error(v, name_.empty() ? "struct" : name_);
  std::string outer = std::move(d.record_);
  d.record_ = name_;
  Error first;
  for (const Member& m : v.members) {
    const Field* f = match(m.key);
    if (!f) {
      if (d.strict() && !first) first = Error::make("json: unknown field " + quote(m.key));
      continue;
    }
    d.path_.push_back(f->key);
    Error e = f->fn(m.value, d);
    d.path_.pop_back();
    if (e && !first) first = e;
  }
  d.record_ = std::move(outer);
  return first;
}

Error unmarshal(std::string_view text, const ObjectReader& r, Mode mode) {
  Result<Value> v = parse(text);
  if (!v) return v.error();
  Decoder d(text, mode);
  return r.read(*v, d);
}

}  // namespace hv::json
