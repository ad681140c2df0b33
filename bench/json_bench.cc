// What the agent's JSON decoders cost on hostile answers up to the client's read limit: the peak
// heap one answer takes while it is decoded, the resident memory it adds, and the CPU time per
// answer, beside Python's json.loads on the same bytes in the same run. See bench/README.md.
//
//   json_bench [--reps N] [--only SUBSTRING] [--python PATH]
//
// Each row is one decoder fed one answer: the poll answer (decode_unit), the unit payload
// (parse_unit), the enrollment answer (decode_enroll), the model report answer (decode_models,
// then parse_unknown as report_models does), the release offer (decode_offer, whose body is cut at
// 1 MiB). The answers are the shapes that cost a decoder most per byte, placed where the decoder
// skips them, holds them raw or keeps them: wide arrays of tiny values, long strings, many small
// objects, nesting as deep as the reader allows.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "agent/payload.h"
#include "base/json_decode.h"
#include "base/json_reader.h"
#include "client/exchange.h"
#include "updater/internal.h"

// ---- Heap accounting: every operator new and delete, by the allocator's own block sizes ----

namespace {

// Both counts are in allocator block sizes, not requested sizes. g_live follows each new and
// delete; g_peak only rises until main sets it back to g_live before a decode, so peak less live
// is what that decode held at its fullest.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// Turns a failed allocation into bad_alloc, so callers may pass malloc's result unchecked. The
// size comes from malloc_usable_size here and in uncounted, so what is added for a block is what
// is later taken off, with no header kept beside it.
void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  // A failed exchange reloads peak with the current value, so the loop retries only while this
  // thread's figure is still the higher one. A larger peak stored by another thread is never
  // overwritten by a smaller one.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

// Deleting null is legal and must not touch the count. The block's size has to be read before the
// free, since the pointer may not be asked about afterwards.
void uncounted(void* p) {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

// aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100 bytes at
// alignment 64 become (100 + 63) / 64 * 64 = 128. The block can be given back with plain free,
// which lets the aligned deletes share uncounted.
void* aligned(size_t n, std::align_val_t a) {
  size_t al = static_cast<size_t>(a);
  return std::aligned_alloc(al, (n + al - 1) / al * al);
}

}  // namespace

// A request for zero bytes asks for one, because malloc(0) may return null and counted would take
// that for exhausted memory, while operator new must return a real pointer.
void* operator new(size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new[](size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new(size_t n, std::align_val_t a) { return counted(aligned(n ? n : 1, a)); }
void* operator new[](size_t n, std::align_val_t a) { return counted(aligned(n ? n : 1, a)); }
// Null is returned before counted is reached: counted throws on null, and a throw out of a
// noexcept function would end the program.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  return p ? counted(p) : nullptr;
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  return p ? counted(p) : nullptr;
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
// The size the compiler passes is ignored, as it is the requested size and would not match the
// block size that counted added.
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace {

constexpr size_t kReadLimit = hv::client::kMaxResponseBytes;  // 8 MiB
constexpr size_t kOfferLimit = 1u << 20;                     // the release check reads 1 MiB
// One level for the answer's object and one for the array holding the deep values.
constexpr size_t kDeep = hv::json::kMaxDepth - 2;

// ---- Answers ----

// head, then `unit` as often as fits, then tail: at most `limit` bytes. A unit ending in a comma
// loses its last one.
std::string fill(size_t limit, std::string head, std::string_view unit, std::string_view tail) {
  // With limit 13, head {"x":[ (6 bytes), unit "0," and tail "]}", two units fit (6, 8, 10 bytes),
  // a third would make 14 with the tail. The last comma goes and the tail is added, giving
  // {"x":[0,0]} at 11 bytes.
  std::string out = std::move(head);
  out.reserve(limit);
  while (out.size() + unit.size() + tail.size() <= limit) out += unit;
  // A comma before the closing bracket would make the answer invalid JSON, and the row would then
  // time an early error. Units of string shapes do not end in a comma and stay whole.
  if (!out.empty() && out.back() == ',') out.pop_back();
  out += tail;
  return out;
}

// One array nested kDeep levels, 2 * kDeep + 1 bytes with its comma, repeated by fill as siblings.
// The depth written in the shape names is plain text and does not follow kMaxDepth if that
// changes.
std::string deep_unit() { return std::string(kDeep, '[') + std::string(kDeep, ']') + ","; }

// One row of the table. The decoder's name must be spelled as decoder() compares it, and the
// answer is built only when make is called, so listing the cases does not hold dozens of megabytes
// at once.
struct Case {
  std::string decoder;
  std::string shape;
  std::function<std::string()> make;
};

// The outcome of one decode: "ok", or the error text cut short.
using Decoder = std::function<std::string(std::string_view)>;

// An Error that tests true holds a failure. Texts over 60 characters are cut to 57 and three dots,
// so the outcome column stays at 60 or less.
std::string verdict(const hv::Error& err) {
  if (!err) return "ok";
  std::string t = err.text();
  return t.size() > 60 ? t.substr(0, 57) + "..." : t;
}

// Picks the function to measure by exact name. Each one decodes into locals that are destroyed
// before it returns, so repeated calls start from the same state. A name that matches no branch
// gets the release offer decoder, so a new decoder needs a branch of its own.
Decoder decoder(const std::string& name) {
  if (name == "poll answer") {
    return [](std::string_view body) {
      hv::client::Unit u;
      return verdict(hv::client::decode_unit(body, &u));
    };
  }
  if (name == "unit payload") {
    return [](std::string_view payload) {
      auto u = hv::agent::parse_unit(payload);
      return u ? std::string("ok") : verdict(u.error());
    };
  }
  if (name == "enrollment answer") {
    return [](std::string_view body) {
      std::string node_id, claim_code;
      return verdict(hv::client::decode_enroll(body, &node_id, &claim_code));
    };
  }
  if (name == "model report answer") {
    return [](std::string_view body) {
      // Static, so the list is built on the first call only and later calls do not pay for it.
      static const std::vector<std::string> kSent = {"llama-3-8b", "qwen2.5-0.5b"};
      int64_t cached = 0;
      hv::json::Raw unknown;
      // Both steps count towards the row: first the whole answer is decoded with the "unknown"
      // member held raw, then that raw text is parsed into names.
      if (hv::Error err = hv::client::decode_models(body, &cached, &unknown)) return verdict(err);
      std::vector<std::string> names = hv::client::parse_unknown(unknown.text, kSent);
      return "ok, " + std::to_string(names.size()) + " unknown";
    };
  }
  return [](std::string_view body) {
    hv::updater::UpdateOffer offer;
    return verdict(hv::updater::decode_offer(body, &offer));
  };
}

// The order is part of the contract between parent and child process: rss_growth passes a case's
// index, and the child builds this same list to find it. The list must therefore not depend on the
// options given.
std::vector<Case> cases() {
  const size_t L = kReadLimit;
  const std::string wide = "0,", objects = "{},", deep = deep_unit();
  const std::string unit_head = R"({"unit_id":"u-1","job_id":"j","model_id":"m","attempt":1,)";
  const std::string payload_head = R"({"type":"inference","model_id":"m",)";
  std::vector<Case> out;
  // The makers outlive this function, so they capture by value; a reference to L, O or one of the
  // heads would dangle once the list is returned.
  auto add = [&](std::string dec, std::string shape, std::function<std::string()> make) {
    out.push_back(Case{std::move(dec), std::move(shape), std::move(make)});
  };

  add("poll answer", "unknown member: wide array of 0", [=] { return fill(L, unit_head + R"("x":[)", wide, "]}"); });
  add("poll answer", "unknown member: array of {}", [=] { return fill(L, unit_head + R"("x":[)", objects, "]}"); });
  add("poll answer", "unknown member: arrays 9998 deep", [=] { return fill(L, unit_head + R"("x":[)", deep, "]}"); });
  add("poll answer", "unknown member: long string", [=] { return fill(L, unit_head + R"("x":")", "a", "\"}"); });
  add("poll answer", "unit_id: long string", [=] { return fill(L, R"({"attempt":1,"unit_id":")", "a", "\"}"); });
  add("poll answer", "inline payload: wide params array", [=] {
    return fill(L, unit_head + R"("inline_payload":{"type":"inference","model_id":"m","prompt":"p","params":{"x":[)",
                wide, "]}}}");
  });

  add("unit payload", "params: wide array of 0", [=] {
    return fill(L, payload_head + R"("prompt":"p","params":{"x":[)", wide, "]}}");
  });
  add("unit payload", "params: array of {}", [=] {
    return fill(L, payload_head + R"("prompt":"p","params":{"x":[)", objects, "]}}");
  });
  add("unit payload", "params: many names of {}", [=] {
    std::string s = payload_head + R"("prompt":"p","params":{)";
    // Every name is different, so each is a member of its own. The loop may add one last member
    // after passing the test; with six digits that is 13 bytes, well inside the 64 left for it and
    // the closing braces.
    for (size_t i = 0; s.size() < L - 64; ++i) s += "\"k" + std::to_string(i) + "\":{},";
    s.pop_back();
    return s + "}}";
  });
  add("unit payload", "params: arrays 9997 deep", [=] {
    // One level less than deep_unit, because params is an object of its own: the answer, params
    // and the array x already take three levels.
    std::string d = std::string(kDeep - 1, '[') + std::string(kDeep - 1, ']') + ",";
    return fill(L, payload_head + R"("prompt":"p","params":{"x":[)", d, "]}}");
  });
  add("unit payload", "prompt: long string", [=] { return fill(L, payload_head + R"("prompt":")", "a", "\"}"); });
  // The unit is one whole two-byte UTF-8 character, so filling up to the limit never cuts a
  // character in half.
  add("unit payload", "prompt: long non-ASCII string", [=] {
    return fill(L, payload_head + R"("prompt":")", "\xC3\xA9", "\"}");
  });
  // Each escape is six bytes in the answer and stands for a character of two bytes in UTF-8, so
  // the decoded text is about a third of the answer.
  add("unit payload", "prompt: long string of escapes", [=] {
    return fill(L, payload_head + R"("prompt":")", "\\u00e9", "\"}");
  });
  // Plain runs are one byte long here, so copying unescaped stretches in bulk gains nothing.
  add("unit payload", "prompt: every other byte escaped", [=] {
    return fill(L, payload_head + R"("prompt":")", "a\\n", "\"}");
  });
  add("unit payload", "messages: many accepted", [=] {
    return fill(L, payload_head + R"("messages":[)", R"({"role":"user","content":"x"},)", "]}");
  });
  add("unit payload", "messages: array of {}", [=] {
    return fill(L, payload_head + R"("messages":[)", objects, "]}");
  });
  add("unit payload", "unknown member: wide array of 0", [=] {
    return fill(L, payload_head + R"("prompt":"p","x":[)", wide, "]}");
  });

  add("enrollment answer", "unknown member: wide array of 0", [=] {
    return fill(L, R"({"node_id":"n","claim_code":"C","x":[)", wide, "]}");
  });
  add("enrollment answer", "unknown member: array of {}", [=] {
    return fill(L, R"({"node_id":"n","claim_code":"C","x":[)", objects, "]}");
  });
  add("enrollment answer", "unknown member: arrays 9998 deep", [=] {
    return fill(L, R"({"node_id":"n","claim_code":"C","x":[)", deep, "]}");
  });
  add("enrollment answer", "node_id: long string", [=] { return fill(L, R"({"claim_code":"C","node_id":")", "a", "\"}"); });

  add("model report answer", "unknown member: wide array of 0", [=] {
    return fill(L, R"({"cached":1,"unknown":["x"],"x":[)", wide, "]}");
  });
  add("model report answer", "unknown member: arrays 9998 deep", [=] {
    return fill(L, R"({"cached":1,"unknown":["x"],"x":[)", deep, "]}");
  });
  // Here the wide array is in the member that is kept and parsed again, unlike the two rows above,
  // where the bulk sits in a member the decoder does not know.
  add("model report answer", "unknown: wide array of 0", [=] { return fill(L, R"({"cached":1,"unknown":[)", wide, "]}"); });
  add("model report answer", "unknown: list of 1-byte names", [=] {
    return fill(L, R"({"cached":1,"unknown":[)", R"("a",)", "]}");
  });
  // Twenty bytes are more than libstdc++ stores inside a std::string, so a kept name needs a heap
  // block of its own, which the 1-byte names above do not.
  add("model report answer", "unknown: list of 20-byte names", [=] {
    return fill(L, R"({"cached":1,"unknown":[)", R"("llama-3-8b-instruct1",)", "]}");
  });

  const size_t O = kOfferLimit;
  add("release offer", "unknown member: wide array of 0", [=] {
    return fill(O, R"({"version":"1.0.0","manifest_sig":"c2ln","x":[)", wide, "]}");
  });
  add("release offer", "unknown member: array of {}", [=] {
    return fill(O, R"({"version":"1.0.0","manifest_sig":"c2ln","x":[)", objects, "]}");
  });
  add("release offer", "unknown member: arrays 9998 deep", [=] {
    return fill(O, R"({"version":"1.0.0","manifest_sig":"c2ln","x":[)", deep, "]}");
  });
  add("release offer", "manifest_raw: long string", [=] {
    return fill(O, R"({"version":"1.0.0","manifest_sig":"c2ln","manifest_raw":")", "a", "\"}");
  });
  return out;
}

// ---- Measuring ----

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The field is matched at the start of a line and must include its colon. The kernel gives kB, so
// "VmRSS: 2048 kB" yields 2097152; stoul skips the blanks and stops at the unit. A missing field
// gives 0.
size_t status_bytes(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}

// In a fresh process (this program again, with --rss), the resident memory decoding the answer
// once adds: VmHWM after, less VmRSS before. A fresh process, because freed memory a process keeps
// would be used again without showing.
size_t rss_growth(size_t index) {
  // The path names this process by number because popen goes through a shell, where /proc/self/exe
  // would be the shell itself.
  std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --rss " + std::to_string(index);
  FILE* p = popen(cmd.c_str(), "r");
  size_t growth = 0;
  if (p) {
    // A child that fails or prints no number shows up as a growth of 0, not as an error.
    if (std::fscanf(p, "%zu", &growth) != 1) growth = 0;
    pclose(p);
  }
  return growth;
}

int measure_rss(size_t index) {
  std::vector<Case> all = cases();
  if (index >= all.size()) return 2;
  const std::string answer = all[index].make();
  const Decoder decode = decoder(all[index].decoder);
  // The answer is built before this point so that its pages are not counted as growth. The
  // temporary stream closes at the end of the statement, so the reset has reached the kernel
  // before the first reading.
  std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
  size_t before = status_bytes("VmRSS:");
  decode(answer);
  std::printf("%zu\n", status_bytes("VmHWM:") - before);
  return 0;
}

// Python's json.loads on the same bytes: the least CPU time of `reps` runs, in seconds.
double python_seconds(const std::string& python, const std::string& answer, int reps) {
  // mkstemp writes the final name over the X's, so this must be a writable array.
  char path[] = "/tmp/json_bench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  (void)!write(fd, answer.data(), answer.size());
  close(fd);
  // The script reads the file once, outside the timed part. The recursion limit is raised for the
  // deep shapes, and an exception is swallowed, so an answer Python rejects is still timed up to
  // the rejection.
  std::string cmd = python +
                    " -c 'import json,sys,time\n"
                    "sys.setrecursionlimit(1000000)\n"
                    "b=open(sys.argv[1],\"rb\").read()\n"
                    "best=None\n"
                    "for _ in range(int(sys.argv[2])):\n"
                    "  t=time.process_time()\n"
                    "  try: json.loads(b)\n"
                    "  except Exception: pass\n"
                    "  d=time.process_time()-t\n"
                    "  best=d if best is None else min(best,d)\n"
                    "print(best)' " +
                    path + " " + std::to_string(reps);
  FILE* p = popen(cmd.c_str(), "r");
  double best = -1;
  if (p) {
    if (std::fscanf(p, "%lf", &best) != 1) best = -1;
    pclose(p);
  }
  // Only after pclose, which waits for Python to finish with the file.
  unlink(path);
  return best;
}

std::string mib(size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::string only, python = "python3";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns before the table's heading is printed, because the parent reads the first thing on
    // standard output as a number.
    if (a == "--rss" && i + 1 < argc) return measure_rss(std::strtoul(argv[i + 1], nullptr, 10));
    if (a == "--reps" && i + 1 < argc) {
      // At least one run: text that is no number gives 0 from atoi and becomes 1. With none, best
      // would keep its starting value of 1e9.
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--python" && i + 1 < argc) {
      python = argv[++i];
    } else {
      std::fprintf(stderr, "usage: json_bench [--reps N] [--only SUBSTRING] [--python PATH]\n");
      return 2;
    }
  }

  std::printf("| decoder | answer | size MiB | outcome | peak heap MiB | heap / size | RSS growth MiB "
              "| CPU ms | python ms | CPU / python |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  double worst_heap = 0, worst_cpu = 0;
  const std::vector<Case> all = cases();
  for (size_t index = 0; index < all.size(); ++index) {
    const Case& c = all[index];
    // Skipped rows keep their place in the count, so index still names the same case in the child.
    // The filter sees text such as "unit payload: params: array of {}".
    if (!only.empty() && (c.decoder + ": " + c.shape).find(only) == std::string::npos) continue;
    const std::string answer = c.make();
    const Decoder decode = decoder(c.decoder);

    // Taken after the answer and the decoder exist, so neither counts. If 9 MiB are live and the
    // peak reaches 25, the decode took 16 MiB, a ratio of 2.00 for an 8 MiB answer.
    size_t live = g_live.load();
    g_peak.store(live);
    std::string outcome = decode(answer);
    size_t heap = g_peak.load() - live;

    size_t rss = rss_growth(index);

    double best = 1e9;
    // The least of the runs is kept, as the Python script does, so that a disturbed run on either
    // side does not shift the ratio.
    for (int r = 0; r < reps; ++r) {
      double t = cpu_seconds();
      decode(answer);
      best = std::min(best, cpu_seconds() - t);
    }
    double py = python_seconds(python, answer, reps);

    double heap_ratio = static_cast<double>(heap) / static_cast<double>(answer.size());
    // A failed Python run gives -1; the ratio is then 0 and leaves the worst figure alone, while
    // the python column shows -1000.0.
    double cpu_ratio = py > 0 ? best / py : 0;
    worst_heap = std::max(worst_heap, heap_ratio);
    worst_cpu = std::max(worst_cpu, cpu_ratio);
    std::printf("| %s | %s | %s | %s | %s | %.2f | %s | %.1f | %.1f | %.2f |\n", c.decoder.c_str(), c.shape.c_str(),
                mib(answer.size()).c_str(), outcome.c_str(), mib(heap).c_str(), heap_ratio, mib(rss).c_str(),
                best * 1e3, py * 1e3, cpu_ratio);
    std::fflush(stdout);
  }
  // The worst figures cover only the rows that --only let through.
  std::printf("\nworst heap / size: %.2f; worst CPU / python: %.2f\n", worst_heap, worst_cpu);
  return 0;
}
