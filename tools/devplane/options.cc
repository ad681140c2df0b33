/*
 * Turns the command line into an Options struct and supplies the usage text. parse_options walks
 * the arguments from left to right, splits off an inline "=value", and lets one of two lambdas set
 * a switch or fetch a value; small helpers convert addresses, prefixes and lists. Rules about
 * combinations are checked after the loop, once the order of the options no longer matters. The
 * first complaint ends parsing and is returned as text, so the struct may be partly filled by
 * then.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace devplane {
namespace {

// Splits at the last colon, so that an IPv6 host keeps its own: "[::1]:8080" gives host "::1" and
// port 8080, and ":8080" gives 127.0.0.1. Nothing is stored unless the whole text is accepted.
bool parse_listen(std::string_view text, Options* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "127.0.0.1";
  // Five digits at most keep atoi from overflowing; 99999 passes here and is refused by the range
  // check below.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  int p = std::atoi(port.c_str());
  if (p > 65535) return false;
  out->host = host;
  out->port = p;
  return true;
}

// Brings a prefix into the form that can be put directly before a path such as "/node/poll":
// "api/" becomes "/api", and "/" becomes "".
std::string normalize_prefix(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // After the last item start is one past the size, which ends the loop. Blank items are dropped,
  // so "a, ,b" gives "a" and "b", and an empty text gives an empty list.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string usage_text() {
  return R"(usage: devplane [options]

A reference control plane for hv-agent, for tests and demos. Prints
"devplane: listening on URL" as its first line on standard output, logs on
standard error, and stops cleanly (status 0) on SIGINT or SIGTERM.

  --listen ADDR:PORT   address to serve on (default 127.0.0.1:0; port 0 picks a free port)
  --tls                serve HTTPS (needs --cert and --key, or --gen-cert)
  --cert FILE          PEM server certificate (chain) for --tls
  --key FILE           PEM private key for --tls
  --gen-cert DIR       generate a CA and a certificate for localhost/127.0.0.1/::1 into DIR
                       (DIR/ca.pem, DIR/server.pem, DIR/server-key.pem) and serve HTTPS with it
  --prefix PATH        base path of the agent API (e.g. /api: requests arrive at /api/node/poll)
  --owner-token TOKEN  bearer token accepted by /gamer/claim (default: any non-empty token)
  --auto-claim         claim every node as soon as it enrolls
  --units FILE         JSON file with units to queue (an array, or {"units": [...]})
  --catalog IDS        comma-separated model ids the catalog holds (repeatable)
  --state-dir DIR      append enrollments, claims, reports and results as JSON lines there
  --files DIR          serve the files of DIR at /files/NAME
  --verbose            log every request, not only rejections and state changes
  --help               show this text
)";
}

std::string parse_options(int argc, char** argv, Options* out) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_inline = false;
    // Only arguments that begin with "--" are split, and at the first equals sign, so
    // "--prefix=/a=b" has the value "/a=b".
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_inline = true;
    }
    // Switches refuse an inline value: "--tls=yes" is an error and leaves the target unchanged.
    auto flag = [&](bool* target) -> std::string {
      if (has_inline) return "option " + arg + " takes no value";
      *target = true;
      return "";
    };
    // An inline value wins, even an empty one. Otherwise the next argument is used as it stands,
    // and the loop index, captured by reference, moves past it so that it is not parsed as an
    // option.
    auto take = [&](std::string* target) -> std::string {
      if (!has_inline) {
        if (i + 1 >= argc) return "option " + arg + " needs a value";
        value = argv[++i];
      }
      *target = value;
      return "";
    };
    std::string err;
    std::string text;
    if (arg == "--help" || arg == "-h") {
      err = flag(&out->help);
    } else if (arg == "--listen") {
      err = take(&text);
      if (err.empty() && !parse_listen(text, out)) err = "bad --listen address " + text;
    } else if (arg == "--tls") {
      err = flag(&out->tls);
    } else if (arg == "--cert") {
      err = take(&out->cert_file);
    } else if (arg == "--key") {
      err = take(&out->key_file);
    } else if (arg == "--gen-cert") {
      err = take(&out->gen_cert_dir);
      // Asking for generated certificates implies HTTPS, so --tls need not be given as well.
      out->tls = true;
    } else if (arg == "--prefix") {
      err = take(&text);
      out->prefix = normalize_prefix(text);
    } else if (arg == "--owner-token") {
      err = take(&out->owner_token);
    } else if (arg == "--auto-claim") {
      err = flag(&out->auto_claim);
    } else if (arg == "--units") {
      err = take(&out->units_file);
    } else if (arg == "--catalog") {
      err = take(&text);
      // List items are appended, so a repeated --catalog adds to the earlier ids, whereas
      // repeating another option that takes a value replaces it.
      for (auto& id : split_commas(text)) out->catalog.push_back(id);
    } else if (arg == "--state-dir") {
      err = take(&out->state_dir);
    } else if (arg == "--files") {
      err = take(&out->files_dir);
    } else if (arg == "--verbose" || arg == "-v") {
      err = flag(&out->verbose);
    } else {
      err = "unknown option " + arg;
    }
    if (!err.empty()) return err;
  }
  // Help skips the combination checks, so "--help --cert x" still succeeds. An error met inside
  // the loop has already been returned.
  if (out->help) return "";
  // The comparison is true when exactly one of the two is empty.
  if (out->cert_file.empty() != out->key_file.empty()) return "--cert and --key go together";
  if (!out->cert_file.empty() && !out->gen_cert_dir.empty()) {
    return "--gen-cert and --cert/--key exclude each other";
  }
  // This must precede the next check; at this point the key is known to be present too.
  if (!out->cert_file.empty()) out->tls = true;
  if (out->tls && out->cert_file.empty() && out->gen_cert_dir.empty()) {
    return "--tls needs --cert and --key, or --gen-cert DIR";
  }
  // A URL's path ends at the first "?" or "#", so neither can be part of a base path.
  if (out->prefix.find_first_of("?#") != std::string::npos) return "bad --prefix " + out->prefix;
  return "";
}

}  // namespace devplane
