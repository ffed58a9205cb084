// Heap accounting for one thread, from an executable that interposes the C
// allocator and the parameter-service client calls here, and free() and
// sleep() through the tests' interposers (tests/support/hooks.cpp). Allocations
// made inside a client call belong to the client (the parameter service);
// all others on the counting thread belong to the library (and GLib on its
// behalf). Link alloc_counter.cpp and hooks.cpp into the executable and
// export their symbols (ENABLE_EXPORTS) so that the shared libraries bind to them.
#pragma once

#include <stddef.h>

namespace alloc_counter {

struct Counts {
  unsigned long own_allocs = 0;     // malloc, calloc, realloc, memalign family
  unsigned long own_bytes = 0;      // bytes requested by them
  unsigned long own_frees = 0;      // frees of anything but client texts
  long own_live_bytes = 0;          // usable bytes allocated minus freed
  unsigned long client_allocs = 0;  // made inside a parameter-service call
  unsigned long client_bytes = 0;
  unsigned long client_texts_freed = 0;  // client texts released outside the client
  unsigned long sleeps = 0;              // sleep() calls (answered at once)
  unsigned long sleep_seconds = 0;
};

// Whether the interposers are in charge of the allocator here: not under
// ASan, TSan or valgrind, which bring their own.
bool available();

// Starts counting on the calling thread from zero; stop() returns what was
// counted since.
void start();
Counts stop();

}  // namespace alloc_counter
