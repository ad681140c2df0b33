/*
 * Finds out whether a program keeps the desktop from going idle, and which. first() asks GNOME,
 * then KDE, then logind, and stops at the first that reports an inhibitor. The answers of gnome()
 * and kde() are stored with the session bus's change count and dropped once that count differs,
 * which is why the constructor subscribes to the desktops' signals; logind() stores nothing.
 * first() holds mu_ throughout, and the three private methods rely on that lock for the stored
 * answers.
 */
#include "machine/idle_inhibitors.h"

#include <systemd/sd-bus.h>

#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace hv::machine {
namespace {

// GNOME's flag for "do not go idle" (GsmInhibitorFlag), and KDE's inhibition type that keeps the
// screen from dimming and locking (PolicyAgent::ChangeScreenSettings).
constexpr uint32_t kGnomeIdleFlag = 8;
constexpr uint32_t kKdeScreenSettings = 4;
// At most this many inhibitors are read from one answer: a desktop names the first it has.
constexpr int kMaxInhibitors = 64;
// Bytes of another program's name or reason kept for the log.
constexpr size_t kMaxWordBytes = 80;

// In order: bus name, object path, interface, method.
const BusMethod kGnomeIsInhibited{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                  "org.gnome.SessionManager", "IsInhibited"};
const BusMethod kGnomeGetInhibitors{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                    "org.gnome.SessionManager", "GetInhibitors"};
const BusMethod kKdeHasInhibition{"org.kde.Solid.PowerManagement.PolicyAgent",
                                  "/org/kde/Solid/PowerManagement/PolicyAgent",
                                  "org.kde.Solid.PowerManagement.PolicyAgent", "HasInhibition"};
const BusMethod kKdeListInhibitions{"org.kde.Solid.PowerManagement.PolicyAgent",
                                    "/org/kde/Solid/PowerManagement/PolicyAgent",
                                    "org.kde.Solid.PowerManagement.PolicyAgent", "ListInhibitions"};
const BusMethod kLogindListInhibitors{"org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "ListInhibitors"};

// Another program's words, fit for one log line: printable, valid, and short.
std::string clean(std::string_view s) {
  std::string out;
  for (size_t pos = 0; pos < s.size() && out.size() < kMaxWordBytes;) {
    auto [c, len] = decode_utf8(s, pos);
    // The length tells a broken byte from a genuine U+FFFD: the first decodes with length 1, the
    // second takes three bytes.
    if ((c == kReplacementChar && len == 1) || !is_print(c)) {
      out += '?';
    } else {
      out.append(s.substr(pos, len));
    }
    pos += len;
  }
  // The loop checks the size before it appends, so it can overshoot: 79 bytes plus a four-byte
  // character make 83. This brings the result back to the limit.
  return std::string(cut_utf8(out, kMaxWordBytes));
}

// sd-bus stores a D-Bus boolean in an int, so a C++ bool here would be overrun. A reply that can't
// be read counts as false.
bool read_bool(const BusReply& reply) {
  int b = 0;
  return sd_bus_message_read(reply.get(), "b", &b) > 0 && b != 0;
}

// Calls a getter without arguments on one inhibitor object; a failure gives an empty string. `s`
// points into the reply, so it is copied into the returned string before the reply is released.
std::string read_string(SessionBus& bus, const std::string& path, const char* member) {
  Result<BusReply> r = bus.call({"org.gnome.SessionManager", path, "org.gnome.SessionManager.Inhibitor", member});
  const char* s = nullptr;
  if (!r || sd_bus_message_read(r->get(), "s", &s) <= 0 || s == nullptr) return {};
  return s;
}

// Whether `what` ("sleep:idle") names idle among its colon-separated parts.
bool names_idle(std::string_view what) {
  // Compares whole parts, so "idle" inside a longer word doesn't match. For "sleep:idle" the parts
  // start at 0 and 6; after the last one `start` is past the end and the loop stops.
  for (size_t start = 0; start <= what.size();) {
    size_t colon = what.find(':', start);
    if (colon == std::string_view::npos) colon = what.size();
    if (what.substr(start, colon - start) == "idle") return true;
    start = colon + 1;
  }
  return false;
}

}  // namespace

std::string inhibitor_words(const IdleInhibitor& inhibitor) {
  // Empty parts are left out, so an inhibitor with neither name nor reason reads just "idle
  // inhibited".
  std::string words = "idle inhibited";
  if (!inhibitor.who.empty()) words += " by " + clean(inhibitor.who);
  if (!inhibitor.why.empty()) words += " (" + clean(inhibitor.why) + ")";
  return words;
}

IdleInhibitors::IdleInhibitors(std::shared_ptr<SessionBus> session, std::shared_ptr<SessionBus> system)
    : session_(std::move(session)), system_(std::move(system)) {
  if (session_) {
    // A service that starts or quits changes the owner of its bus name. Without these watches, "no
    // inhibitor" stored while a desktop was absent could outlive its arrival.
    for (const char* name : {"org.gnome.SessionManager", "org.kde.Solid.PowerManagement.PolicyAgent"}) {
      session_->watch(std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                  "member='NameOwnerChanged',arg0='") +
                      name + "'");
    }
    // InhibitorAdded and InhibitorRemoved; KDE's InhibitionsChanged.
    session_->watch("type='signal',sender='org.gnome.SessionManager',path='/org/gnome/SessionManager',"
                    "interface='org.gnome.SessionManager'");
    session_->watch("type='signal',sender='org.kde.Solid.PowerManagement.PolicyAgent',"
                    "path='/org/kde/Solid/PowerManagement/PolicyAgent',"
                    "interface='org.kde.Solid.PowerManagement.PolicyAgent'");
  }
}

std::optional<IdleInhibitor> IdleInhibitors::first() {
  std::lock_guard<std::mutex> lock(mu_);
  if (session_) {
    // One reading of the count judges both entries: an answer stored at 7 serves while the count
    // is 7 and is dropped at 8. Both are checked before either desktop is asked, since an
    // inhibitor from GNOME returns without reaching kde().
    uint64_t changes = session_->changes();
    if (!gnome_ || gnome_->seen != changes) gnome_.reset();
    if (!kde_ || kde_->seen != changes) kde_.reset();
    if (std::optional<IdleInhibitor> g = gnome()) return g;
    if (std::optional<IdleInhibitor> k = kde()) return k;
  }
  if (system_) return logind();
  return std::nullopt;
}

std::optional<IdleInhibitor> IdleInhibitors::gnome() {
  if (gnome_) return gnome_->answer;
  Result<BusReply> inhibited =
      session_->call(kGnomeIsInhibited, [](sd_bus_message* m) { return sd_bus_message_append(m, "u", kGnomeIdleFlag); });
  // Marked right after the answer: a change signalled later is read by the next look.
  Cached& cached = gnome_.emplace(Cached{session_->changes_now(), std::nullopt});
  // The entry stored above already says "none", so a failed call is remembered like a plain no,
  // and an absent desktop isn't called again at each look.
  if (!inhibited || !read_bool(*inhibited)) return std::nullopt;

  // From here on an inhibitor is certain and only its name is open. An empty one is stored first,
  // so whatever fails below still reports the desktop as inhibited.
  cached.answer = IdleInhibitor{};
  Result<BusReply> list = session_->call(kGnomeGetInhibitors);
  if (!list || sd_bus_message_enter_container(list->get(), 'a', "o") <= 0) return cached.answer;
  std::vector<std::string> paths;
  const char* path = nullptr;
  // The read gives 0 at the end of the array and a negative value on error; either ends the list
  // with the paths read so far.
  while (static_cast<int>(paths.size()) < kMaxInhibitors && sd_bus_message_read(list->get(), "o", &path) > 0) {
    paths.emplace_back(path);
  }
  for (const std::string& p : paths) {
    // The list also holds inhibitors of other things, such as logout or suspend, so the flags
    // decide: 12 contains the idle bit 8 and is taken, 4 doesn't and is skipped. An object that
    // has gone since the list was made fails the call and is skipped too.
    Result<BusReply> flags = session_->call({"org.gnome.SessionManager", p, "org.gnome.SessionManager.Inhibitor", "GetFlags"});
    uint32_t f = 0;
    if (!flags || sd_bus_message_read(flags->get(), "u", &f) <= 0 || (f & kGnomeIdleFlag) == 0) continue;
    cached.answer = IdleInhibitor{read_string(*session_, p, "GetAppId"), read_string(*session_, p, "GetReason")};
    break;
  }
  return cached.answer;
}

std::optional<IdleInhibitor> IdleInhibitors::kde() {
  if (kde_) return kde_->answer;
  Result<BusReply> has = session_->call(
      kKdeHasInhibition, [](sd_bus_message* m) { return sd_bus_message_append(m, "u", kKdeScreenSettings); });
  // Stored before the reply is examined, as in gnome(), so that failures are kept as well.
  Cached& cached = kde_.emplace(Cached{session_->changes_now(), std::nullopt});
  if (!has || !read_bool(*has)) return std::nullopt;

  // Who asked: the first of the listed inhibitions, an array of (application, reason) pairs,
  // written a(ss) or a{ss} by the versions of the service.
  cached.answer = IdleInhibitor{};
  Result<BusReply> list = session_->call(kKdeListInhibitions);
  char type = 0;
  const char* contents = nullptr;
  if (!list || sd_bus_message_peek_type(list->get(), &type, &contents) <= 0 || type != 'a' || contents == nullptr) {
    return cached.answer;
  }
  // The element signature starts with '{' for a dictionary entry and '(' for a struct, which
  // sd-bus enters as 'e' and 'r'. Entering with the wrong one would fail and lose the name.
  char entry = contents[0] == '{' ? 'e' : 'r';
  const char* who = nullptr;
  const char* why = nullptr;
  // Goes into the array, then into its first entry. When the array is empty the second step
  // doesn't succeed, and the nameless inhibitor stored above stands.
  if (sd_bus_message_enter_container(list->get(), 'a', contents) > 0 &&
      sd_bus_message_enter_container(list->get(), entry, "ss") > 0 &&
      sd_bus_message_read(list->get(), "ss", &who, &why) > 0) {
    cached.answer = IdleInhibitor{who != nullptr ? who : "", why != nullptr ? why : ""};
  }
  return cached.answer;
}

std::optional<IdleInhibitor> IdleInhibitors::logind() {
  Result<BusReply> list = system_->call(kLogindListInhibitors);
  if (!list || sd_bus_message_enter_container(list->get(), 'a', "(ssssuu)") <= 0) return std::nullopt;
  const char* what = nullptr;
  const char* who = nullptr;
  const char* why = nullptr;
  const char* mode = nullptr;
  uint32_t uid = 0;
  uint32_t pid = 0;
  for (int i = 0; i < kMaxInhibitors; ++i) {
    // Each read takes one whole entry and moves on to the next, so all six fields are fetched
    // although only the first three are used. The strings belong to the reply and are copied into
    // the result while `list` is alive.
    if (sd_bus_message_read(list->get(), "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) <= 0) break;
    if (what != nullptr && names_idle(what)) return IdleInhibitor{who != nullptr ? who : "", why != nullptr ? why : ""};
  }
  return std::nullopt;
}

std::string system_bus_address() {
  // An empty value is treated like an unset one.
  std::string address = get_env("DBUS_SYSTEM_BUS_ADDRESS");
  return address.empty() ? "unix:path=/run/dbus/system_bus_socket" : address;
}

std::shared_ptr<IdleInhibitors> idle_inhibitors_from_env(std::chrono::milliseconds call_timeout,
                                                         std::chrono::milliseconds retry_after) {
  std::shared_ptr<SessionBus> session;
  // Without an address the session bus stays null, and first() goes straight to logind.
  if (std::string address = get_env("DBUS_SESSION_BUS_ADDRESS"); !address.empty()) {
    session = std::make_shared<SessionBus>(address, call_timeout, retry_after);
  }
  // Made whether or not a system bus is there: if it can't be reached, the call in logind() fails
  // and counts as no inhibitor.
  auto system = std::make_shared<SessionBus>(system_bus_address(), call_timeout, retry_after, "system bus");
  return std::make_shared<IdleInhibitors>(std::move(session), std::move(system));
}

}  // namespace hv::machine
