#include "base/json_decode.h"

#include <limits>

#include "base/quote.h"
#include "base/unicode.h"

namespace hv::json {

// The steps every reader of arrays and objects takes: move to the next element, read its value,
// and after the element's reader has run skip what it left. A syntax error is kept in the Decoder
// and ends every loop; so does, in strict mode, the first error of any kind.
struct DecoderSteps {
  static bool going(const Decoder& d) { return !d.syntax_ && !d.stopped_; }

  static void note(Decoder& d, const Error& e) {
    if (e && d.strict()) d.stopped_ = true;
  }

  // Whether v is the array or object the reader is inside of, not yet read.
  static bool open(const Decoder& d, const Value& v) {
    return v.is_container() && d.reader_.depth() > 0 && d.reader_.open_begin() == v.begin;
  }

  // The next element of the innermost open array or object; for an object its key goes to *key.
  // False at its end, and when reading cannot go on.
  static bool next(Decoder& d, std::string* key) {
    if (!going(d)) return false;
    Result<bool> more = d.reader_.next(key);
    if (!more) d.syntax_ = more.error();
    return more && *more;
  }

  static bool value(Decoder& d, Value& v) {
    if (Error e = d.reader_.value(v)) {
      d.syntax_ = e;
      return false;
    }
    return true;
  }

  static bool skip(Decoder& d) {
    if (Error e = d.reader_.skip()) {
      d.syntax_ = e;
      return false;
    }
    return true;
  }

  // Reads what is left of v to its end, when it is an array or object still open (with whatever
  // inside it a reader that stopped early left open).
  static void finish(Decoder& d, const Value& v) {
    if (d.syntax_ || !v.is_container()) return;
    size_t depth = d.reader_.open_depth(v.begin);
    if (depth == 0) return;
    if (Error e = d.reader_.close(depth - 1)) d.syntax_ = e;
  }

  // One value read by fn: the first value of the text, or with `whole` all of it.
  static Error run(std::string_view text, const ReadFn& fn, Mode mode, bool whole, size_t* end) {
    Decoder d(text, mode);
    Value v;
    if (Error e = d.reader_.value(v)) return e;
    Error err = fn(v, d);
    finish(d, v);
    if (d.syntax_) return d.syntax_;
    if (whole) {
      if (Error e = d.reader_.end()) return e;
    }
    if (end) *end = d.offset();
    return err;
  }

  // The numbers inside the open array or object v, walked on the reader's own stack however deep
  // it goes (strings are checked, not decoded); the first that does not fit a double is the error.
  static Error any(Decoder& d, const Value& v) {
    if (!open(d, v)) return {};
    Reader& r = d.reader_;
    const size_t base = r.depth() - 1;
    Error first;
    Value item;
    while (going(d) && r.depth() > base) {
      Result<bool> more = r.next(nullptr);
      if (!more) {
        d.syntax_ = more.error();
        break;
      }
      if (!*more) continue;
      if (Error e = r.value(item, false)) {
        d.syntax_ = e;
        break;
      }
      if (!first && item.is_number() && !literal_fits_double(item.text)) {
        first = d.type_error("number " + item.text, "float64");
        note(d, first);
      }
    }
    return first;
  }

  static std::string_view record(Decoder& d, std::string_view name) {
    std::string_view outer = d.record_;
    d.record_ = name;
    return outer;
  }
  static void push(Decoder& d, std::string_view key) { d.path_.push_back(key); }
  static void pop(Decoder& d) { d.path_.pop_back(); }
  static void stop(Decoder& d) { d.stopped_ = true; }
};

using Steps = DecoderSteps;

namespace {

// Reads every element of the array or object v through fn(element, key), then returns the first
// error; an element's error ends the loop only when reading is strict.
template <class Fn>
Error each_element(Value& v, Decoder& d, std::string* key, Fn&& fn) {
  if (!Steps::open(d, v)) return {};
  Error first;
  Value item;
  while (Steps::next(d, key) && Steps::value(d, item)) {
    Error e = fn(item);
    Steps::finish(d, item);
    if (e && !first) first = e;
    Steps::note(d, e);
  }
  return first;
}

}  // namespace

Error Decoder::type_error(std::string_view what, std::string_view type) const {
  std::string text = "json: cannot unmarshal " + std::string(what) + " into Go ";
  if (path_.empty()) {
    text += "value";
  } else {
    text += "struct field ";
    text += record_;
    for (std::string_view p : path_) {
      text += '.';
      text += p;
    }
  }
  text += " of type " + std::string(type);
  return Error::make(std::move(text));
}

Error Decoder::type_error(const Value& v, std::string_view type) const { return type_error(kind_name(v.kind), type); }

Error read(Value& v, Decoder& d, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return d.type_error(v, "string");
  *out = std::move(v.text);
  return {};
}

Error read(Value& v, Decoder& d, int64_t* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return d.type_error(v, "int64");
  std::optional<int64_t> n = v.to_int64();
  if (!n) return d.type_error("number " + v.text, "int64");
  *out = *n;
  return {};
}

Error read(Value& v, Decoder& d, int* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return d.type_error(v, "int");
  std::optional<int64_t> n = v.to_int64();
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return d.type_error("number " + v.text, "int");
  }
  *out = static_cast<int>(*n);
  return {};
}

Error read(Value& v, Decoder& d, double* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return d.type_error(v, "float64");
  std::optional<double> n = v.to_double();
  if (!n) return d.type_error("number " + v.text, "float64");
  *out = *n;
  return {};
}

Error read(Value& v, Decoder& d, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return d.type_error(v, "bool");
  *out = v.boolean;
  return {};
}

Error read(Value& v, Decoder& d, Raw* out) {
  Steps::finish(d, v);
  size_t end = v.is_container() ? d.offset() : v.end;
  out->text.assign(d.source().substr(v.begin, end - v.begin));
  out->present = true;
  return {};
}

Error read(Value& v, Decoder& d, std::vector<std::string>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return d.type_error(v, "[]string");
  std::vector<std::string> list;
  bool failed = false;
  Error first = each_element(v, d, nullptr, [&](Value& item) {
    if (failed) return Error();  // only the first error counts
    Error err = read(item, d, &list.emplace_back());
    failed = static_cast<bool>(err);
    return err;
  });
  *out = std::move(list);
  return first;
}

Error read_any(Value& v, Decoder& d) {
  if (v.is_number()) {
    return literal_fits_double(v.text) ? Error() : d.type_error("number " + v.text, "float64");
  }
  return Steps::any(d, v);
}

size_t count_items(const Value& v, const Decoder& d) {
  if (!v.is_array()) return 0;
  Reader r(d.source().substr(v.begin));
  Value head;
  if (r.value(head, false)) return 0;
  size_t n = 0;
  for (;;) {
    Result<bool> more = r.next();
    if (!more || !*more || r.skip()) return n;
    ++n;
  }
}

Error read_array(Value& v, Decoder& d, std::string_view type, const ReadFn& each) {
  if (v.is_null()) return {};
  if (!v.is_array()) return d.type_error(v, type);
  return each_element(v, d, nullptr, [&](Value& item) { return each(item, d); });
}

Error read_map(Value& v, Decoder& d, std::string_view type,
               const std::function<Error(const std::string& key, Value&, Decoder&)>& each) {
  if (v.is_null()) return {};
  if (!v.is_object()) return d.type_error(v, type);
  std::string key;  // this map's own: `each` may read maps and records of its own
  return each_element(v, d, &key, [&](Value& item) { return each(key, item, d); });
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

Error ObjectReader::read(Value& v, Decoder& d) const {
  if (v.is_null()) return {};
  if (!v.is_object()) return d.type_error(v, name_.empty() ? "struct" : name_);
  if (!Steps::open(d, v)) return {};
  std::string_view outer = Steps::record(d, name_);
  Error first;
  std::string key;
  Value item;
  while (Steps::next(d, &key)) {
    const Field* f = match(key);
    if (!f) {
      if (d.strict() && !first) {
        first = Error::make("json: unknown field " + quote(key));
        Steps::stop(d);
      }
      if (!Steps::skip(d)) break;
      continue;
    }
    if (!Steps::value(d, item)) break;
    Steps::push(d, f->key);
    Error e = f->fn(item, d);
    Steps::pop(d);
    Steps::finish(d, item);
    if (e && !first) first = e;
    Steps::note(d, e);
  }
  Steps::record(d, outer);
  return first;
}

Error unmarshal(std::string_view text, const ReadFn& fn, Mode mode) { return Steps::run(text, fn, mode, true, nullptr); }

Error unmarshal(std::string_view text, const ObjectReader& r, Mode mode) {
  return unmarshal(text, ReadFn([&r](Value& v, Decoder& d) { return r.read(v, d); }), mode);
}

Error unmarshal_first(std::string_view text, const ReadFn& fn, Mode mode, size_t* end) {
  return Steps::run(text, fn, mode, false, end);
}

}  // namespace hv::json
