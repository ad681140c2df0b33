// The reader's strings: found a word at a time, checked and decoded as Go's unquote does.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/json_reader.h"
#include "base/utf8.h"

namespace hv::json {
namespace {

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr auto kHexDigit = [] {
  std::array<signed char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<signed char>(hex_value(static_cast<char>(c)));
  return t;
}();

// Four hex digits at u[p], or -1.
int hex4(const unsigned char* u, size_t size, size_t p) {
  if (p + 4 > size) return -1;
  int a = kHexDigit[u[p]], b = kHexDigit[u[p + 1]], c = kHexDigit[u[p + 2]], d = kHexDigit[u[p + 3]];
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// The first byte from i on that ends a run of string bytes copied as they are: a quote, a
// backslash, a control character, and with `high` any byte from 0x80 on. Eight bytes at a time:
// for each of the three tests a byte that matches gets its top bit set, and a false match can only
// come from a borrow out of a true match below it, so the lowest marked byte is the first.
[[gnu::always_inline]] inline size_t find_special(std::string_view s, size_t i, bool high) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kTops = 0x8080808080808080ULL;
  const char* p = s.data();
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      uint64_t q = w ^ (kOnes * '"');
      uint64_t b = w ^ (kOnes * '\\');
      uint64_t t = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
      if (high) t |= w;
      t &= kTops;
      if (t != 0) return i + (std::countr_zero(t) >> 3);
    }
  }
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || (high && c >= 0x80)) return i;
  }
  return i;
}

// The length of the UTF-8 encoding of a code point below U+110000 (no surrogates reach here).
inline size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Writes that encoding to dst; its length.
inline size_t put_utf8(char32_t c, char* dst) {
  auto* d = reinterpret_cast<unsigned char*>(dst);
  if (c < 0x80) {
    d[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    d[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    d[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    d[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    d[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    d[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  d[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
  d[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  d[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  d[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

// A string at pos_ (on its opening quote), checked and, with `out`, decoded there as Go's unquote
// does. A string with nothing to decode is found a word at a time and taken in one copy. Any other
// is decoded in one pass into a buffer as long as its text (its end found first with memchr):
// decoding never lengthens a string, except that each byte that is not valid UTF-8 becomes three,
// and only when those outgrow the buffer is the string measured exactly and decoded again. A long
// string costs its own length, whatever it holds.
bool Reader::read_string(std::string* out) {
  size_t start = pos_ + 1;
  size_t stop = find_special(s_, start, out != nullptr);
  if (stop < s_.size() && s_[stop] == '"') {
    if (out) out->assign(s_.data() + start, stop - start);
    pos_ = stop + 1;
    return true;
  }
  size_t len = 0;
  if (!out) return scan_string<false>(start, false, nullptr, len, 0) == Scan::kDone;
  // The first quote not escaped by a backslash bounds the text; without one, the end of input.
  size_t end = stop;
  for (;;) {
    const void* q = std::memchr(s_.data() + end, '"', s_.size() - end);
    if (!q) {
      end = s_.size();
      break;
    }
    end = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
    size_t slashes = 0;
    while (end - slashes > start && s_[end - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) break;
    ++end;
  }
  size_t cap = end - start;
  Scan done = Scan::kError;
  out->resize_and_overwrite(cap, [&](char* dst, size_t) {
    done = scan_string<true>(start, true, dst, len, cap);
    return done == Scan::kDone ? len : 0;
  });
  if (done != Scan::kOutgrown) return done == Scan::kDone;
  if (scan_string<false>(start, true, nullptr, len, 0) != Scan::kDone) return false;
  size_t after = pos_;
  out->resize_and_overwrite(len, [&](char* dst, size_t) {
    size_t written = 0;
    scan_string<true>(start, true, dst, written, len);  // measured above: it fits
    return written;
  });
  pos_ = after;
  return true;
}

// Walks a string's bytes from `start` (after the quote) to its closing quote, leaving pos_ after
// it; len gets the decoded length. With kWrite the decoded bytes go to dst, and a string that
// would pass `cap` bytes stops as kOutgrown. Without `utf8` bytes from 0x80 on pass as they are
// (enough to check the syntax); with it each invalid one counts as U+FFFD.
template <bool kWrite>
Reader::Scan Reader::scan_string(size_t start, bool utf8, char* dst, size_t& len, size_t cap) {
  // Locals, not members: what goes through dst could alias them, and this loop is hot.
  const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
  const size_t size = s_.size();
  size_t p = start;
  size_t n = 0;
  // Runs of bytes as they are; most are short, so short ones are copied inline.
  auto put = [&](const unsigned char* bytes, size_t count) {
    if constexpr (kWrite) {
      if (count > cap - n) return false;
      if (count <= 16) {
        for (size_t i = 0; i < count; ++i) dst[n + i] = static_cast<char>(bytes[i]);
      } else {
        std::memcpy(dst + n, bytes, count);
      }
    }
    n += count;
    return true;
  };
  auto put_char = [&](char32_t c) {
    if constexpr (kWrite) {
      if (cap - n < 4 && utf8_length(c) > cap - n) return false;
      n += put_utf8(c, dst + n);
    } else {
      n += utf8_length(c);
    }
    return true;
  };
  auto invalid = [&](unsigned char c, std::string_view context) {
    pos_ = p;
    fail_invalid(c, context);
    return Scan::kError;
  };
  for (;;) {
    size_t stop = find_special(s_, p, utf8);
    if (!put(u + p, stop - p)) return Scan::kOutgrown;
    p = stop;
    if (p >= size) {
      pos_ = p;
      fail_end();
      return Scan::kError;
    }
    unsigned char b = u[p];
    if (b == '"') {
      pos_ = p + 1;
      len = n;
      return Scan::kDone;
    }
    if (b < 0x20) return invalid(b, "in string literal");
    if (b >= 0x80) {
      // A run of text with characters of two to four bytes, checked one by one and copied at
      // once, plain ASCII among them included until a long stretch of it is better found a word
      // at a time; a byte that starts no character is U+FFFD on its own.
      size_t run = p;
      for (size_t ascii = 0; p < size;) {
        unsigned char c = u[p];
        if (c >= 0x80) {
          size_t seq = utf8_sequence(u + p, size - p);
          if (seq == 0) break;
          p += seq;
          ascii = 0;
        } else if (c >= 0x20 && c != '"' && c != '\\' && ascii < 16) {
          ++p;
          ++ascii;
        } else {
          break;
        }
      }
      if (!put(u + run, p - run)) return Scan::kOutgrown;
      if (p < size && u[p] >= 0x80) {
        if (!put_char(0xFFFD)) return Scan::kOutgrown;
        ++p;
      }
      continue;
    }
    // A run of \uXXXX outside the surrogates, the bulk of long escaped text, in a tight loop;
    // what it leaves goes through the general one.
    while (p + 6 <= size && u[p] == '\\' && u[p + 1] == 'u' && (!kWrite || cap - n >= 3)) {
      int h0 = kHexDigit[u[p + 2]], h1 = kHexDigit[u[p + 3]], h2 = kHexDigit[u[p + 4]], h3 = kHexDigit[u[p + 5]];
      if ((h0 | h1 | h2 | h3) < 0) break;
      auto r = static_cast<unsigned>((h0 << 12) | (h1 << 8) | (h2 << 4) | h3);
      if (r - 0xD800u < 0x800u) break;
      if constexpr (kWrite) {
        n += put_utf8(r, dst + n);
      } else {
        n += utf8_length(r);
      }
      p += 6;
    }
    if (p >= size || u[p] != '\\') continue;
    // Escapes, as many as follow one another with at most a few plain bytes between them: those are
    // copied here, as a search a word at a time costs more than it saves on them.
    auto few_plain = [&] {
      size_t run = p;
      while (p < size && p - run < 8 && u[p] >= 0x20 && u[p] < 0x80 && u[p] != '"' && u[p] != '\\') ++p;
      return put(u + run, p - run);
    };
    do {
      if (++p >= size) return invalid(' ', "in string escape code");
      char one;
      switch (u[p]) {
        case '"': one = '"'; break;
        case '\\': one = '\\'; break;
        case '/': one = '/'; break;
        case 'b': one = '\b'; break;
        case 'f': one = '\f'; break;
        case 'n': one = '\n'; break;
        case 'r': one = '\r'; break;
        case 't': one = '\t'; break;
        case 'u': {
          int r = hex4(u, size, p + 1);
          if (r < 0) {
            for (size_t i = 1;; ++i) {
              char h = p + i < size ? static_cast<char>(u[p + i]) : ' ';
              if (hex_value(h) < 0) {
                p += i;
                return invalid(static_cast<unsigned char>(h), "in \\u hexadecimal character escape");
              }
            }
          }
          auto c = static_cast<char32_t>(r);
          p += 4;
          if (c >= 0xD800 && c < 0xE000) {
            // A high surrogate followed by an escaped low one is a pair; anything else is U+FFFD,
            // and what follows is read on its own.
            int c2 = (c < 0xDC00 && p + 2 < size && u[p + 1] == '\\' && u[p + 2] == 'u') ? hex4(u, size, p + 3) : -1;
            if (c2 >= 0xDC00 && c2 < 0xE000) {
              c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(c2) - 0xDC00);
              p += 6;
            } else {
              c = 0xFFFD;
            }
          }
          if (!put_char(c)) return Scan::kOutgrown;
          ++p;
          if (!few_plain()) return Scan::kOutgrown;
          continue;
        }
        default:
          return invalid(u[p], "in string escape code");
      }
      if (!put_char(static_cast<unsigned char>(one))) return Scan::kOutgrown;
      ++p;
      if (!few_plain()) return Scan::kOutgrown;
    } while (p < size && u[p] == '\\');
  }
}
}  // namespace hv::json
