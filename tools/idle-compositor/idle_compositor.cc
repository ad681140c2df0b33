// hv-idle-compositor: the smallest Wayland compositor the agent's idle source can talk to, for
// tests. It shows no surfaces and has no input devices; it offers a wl_seat and
// ext_idle_notifier_v1, and keeps each idle notification the way a real compositor does: "idled"
// once the seat has had no input for the notification's timeout (counted from its creation or the
// last input), "resumed" at the next input. Input is what a test says: each SIGUSR1 is one key
// press on the seat.
//
// Usage: hv-idle-compositor SOCKET [--no-idle-notifier]
//   SOCKET is the socket's name below XDG_RUNTIME_DIR (what WAYLAND_DISPLAY names). With
//   --no-idle-notifier only the seat is offered, like a compositor without the protocol.
// Standard output gets one line per event, flushed: "ready" once the socket listens, then
// "notification TIMEOUT_MS", "idled", "resumed" and "input". SIGTERM or SIGINT ends it cleanly.
#include <signal.h>
#include <wayland-server.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>

// The protocol's tables, generated as C (see src/machine/ext_idle_notify_protocol.cc).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
extern "C" {
#include "ext-idle-notify-v1-server-protocol.h"
#include "ext-idle-notify-v1-protocol.c"
}
#pragma GCC diagnostic pop

namespace {

struct Note {
  wl_resource* resource = nullptr;
  wl_event_source* timer = nullptr;
  uint32_t timeout_ms = 0;
  bool idled = false;
};

std::list<Note*> g_notes;

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Restarts the note's countdown. A timer of 0 would disarm it, so "at once" is 1 ms.
void arm(Note* n) { wl_event_source_timer_update(n->timer, n->timeout_ms > 0 ? static_cast<int>(n->timeout_ms) : 1); }

int on_timer(void* data) {
  auto* n = static_cast<Note*>(data);
  if (!n->idled) {
    n->idled = true;
    ext_idle_notification_v1_send_idled(n->resource);
    say("idled");
  }
  return 0;
}

int on_input(int /*signal*/, void* /*data*/) {
  say("input");
  for (Note* n : g_notes) {
    if (n->idled) {
      n->idled = false;
      ext_idle_notification_v1_send_resumed(n->resource);
      say("resumed");
    }
    arm(n);
  }
  return 0;
}

int on_stop(int /*signal*/, void* data) {
  wl_display_terminate(static_cast<wl_display*>(data));
  return 0;
}

void destroy_resource(wl_client* /*client*/, wl_resource* resource) { wl_resource_destroy(resource); }

void note_gone(wl_resource* resource) {
  auto* n = static_cast<Note*>(wl_resource_get_user_data(resource));
  g_notes.remove(n);
  wl_event_source_remove(n->timer);
  delete n;
}

const struct ext_idle_notification_v1_interface kNoteImpl = {destroy_resource};

void get_idle_notification(wl_client* client, wl_resource* notifier, uint32_t id, uint32_t timeout,
                           wl_resource* /*seat*/) {
  auto* n = new Note;
  n->resource = wl_resource_create(client, &ext_idle_notification_v1_interface, wl_resource_get_version(notifier), id);
  n->timeout_ms = timeout;
  auto* display = static_cast<wl_display*>(wl_resource_get_user_data(notifier));
  n->timer = wl_event_loop_add_timer(wl_display_get_event_loop(display), on_timer, n);
  wl_resource_set_implementation(n->resource, &kNoteImpl, n, note_gone);
  g_notes.push_back(n);
  arm(n);
  char line[64];
  std::snprintf(line, sizeof line, "notification %u", timeout);
  say(line);
}

const struct ext_idle_notifier_v1_interface kNotifierImpl = {destroy_resource, get_idle_notification};

void bind_notifier(wl_client* client, void* data, uint32_t version, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &ext_idle_notifier_v1_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kNotifierImpl, data, nullptr);
}

// The seat has no devices: its requests make objects that never send anything.
void seat_get_device(wl_client* client, wl_resource* seat, uint32_t id, const wl_interface* iface) {
  wl_resource_create(client, iface, wl_resource_get_version(seat), id);
}
void seat_get_pointer(wl_client* c, wl_resource* s, uint32_t id) { seat_get_device(c, s, id, &wl_pointer_interface); }
void seat_get_keyboard(wl_client* c, wl_resource* s, uint32_t id) { seat_get_device(c, s, id, &wl_keyboard_interface); }
void seat_get_touch(wl_client* c, wl_resource* s, uint32_t id) { seat_get_device(c, s, id, &wl_touch_interface); }

const struct wl_seat_interface kSeatImpl = {seat_get_pointer, seat_get_keyboard, seat_get_touch, destroy_resource};

void bind_seat(wl_client* client, void* /*data*/, uint32_t version, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kSeatImpl, nullptr, nullptr);
  wl_seat_send_capabilities(r, 0);
  if (version >= WL_SEAT_NAME_SINCE_VERSION) wl_seat_send_name(r, "seat0");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "--no-idle-notifier") != 0) || argc > 3) {
    std::fprintf(stderr, "usage: hv-idle-compositor SOCKET [--no-idle-notifier]\n");
    return 2;
  }
  bool notifier = argc == 2;
  wl_display* display = wl_display_create();
  if (display == nullptr || wl_display_add_socket(display, argv[1]) != 0) {
    std::fprintf(stderr, "hv-idle-compositor: cannot listen on %s (is XDG_RUNTIME_DIR set?)\n", argv[1]);
    return 1;
  }
  wl_global_create(display, &wl_seat_interface, 5, nullptr, bind_seat);
  if (notifier) wl_global_create(display, &ext_idle_notifier_v1_interface, 1, display, bind_notifier);
  wl_event_loop* loop = wl_display_get_event_loop(display);
  wl_event_loop_add_signal(loop, SIGUSR1, on_input, nullptr);
  wl_event_loop_add_signal(loop, SIGTERM, on_stop, display);
  wl_event_loop_add_signal(loop, SIGINT, on_stop, display);
  say("ready");
  wl_display_run(display);
  wl_display_destroy_clients(display);
  wl_display_destroy(display);
  return 0;
}
