// The interface tables of the ext-idle-notify-v1 protocol, which wayland-scanner writes as C at
// build time. Compiled here as C++ with C linkage: the header's extern declarations come first, so
// that the const tables keep external linkage. Their hidden visibility, which the generated code
// asks for after those declarations, does not matter inside a static library and is left as it is.
#pragma GCC diagnostic ignored "-Wattributes"
extern "C" {
#include "ext-idle-notify-v1-client-protocol.h"
#include "ext-idle-notify-v1-protocol.c"
}
