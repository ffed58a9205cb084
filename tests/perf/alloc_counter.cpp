/*
 * Counts heap traffic by defining malloc and its relatives, together with the velmo client
 * functions, in the executable itself, so that calls land here first and are then passed on.
 * Allocator calls go to glibc's __libc_ entry points, client calls to the next definition that
 * dlsym finds. Between start() and stop() a thread-local flag makes the hooks add to thread-local
 * totals, split by whether that thread is inside a client call. Frees and sleeps arrive through
 * observers that start() installs in the hooks policy.
 */
#include "alloc_counter.h"

#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "hooks.h"
#include "sanitized.h"
#include "velmo.h"

namespace {

// Each thread has its own flag and totals, so start() and stop() must run on the same thread, and
// other threads' allocations are not recorded.
thread_local bool counting = false;
thread_local int client_depth = 0;
thread_local alloc_counter::Counts counts;

#ifndef JU_TEST_SANITIZED
// Runs inside malloc, so it must not allocate: that would re-enter the hook.
void note_alloc(size_t bytes) {
  if (!counting) {
    return;
  }
  if (client_depth > 0) {
    ++counts.client_allocs;
    counts.client_bytes += bytes;
  } else {
    ++counts.own_allocs;
    counts.own_bytes += bytes;
  }
}

// Live bytes use the block's usable size, not the requested one, because a free supplies only the
// pointer. With the same measure on both sides the total can return to exactly zero.
void *note_block(void *ptr) {
  if (counting && client_depth == 0 && ptr != nullptr) {
    counts.own_live_bytes += static_cast<long>(malloc_usable_size(ptr));
  }
  return ptr;
}

// Before the block goes (told by the interposed free()): a client text, or
// one of the library's own.
void note_free(void *ptr) {
  // The depth test also ends the recursion when velmo_sim_note_free() below frees something
  // itself.
  if (!counting || ptr == nullptr || client_depth > 0) {
    return;
  }
  ++client_depth;  // the stand-in's own bookkeeping frees belong to it
  const bool client_text = velmo_sim_note_free(ptr) != 0;
  --client_depth;
  // A client text leaves own_live_bytes alone, since its allocation was booked as the client's and
  // never added there.
  if (client_text) {
    ++counts.client_texts_freed;
  } else {
    ++counts.own_frees;
    counts.own_live_bytes -= static_cast<long>(malloc_usable_size(ptr));
  }
}

#endif

void note_sleep(unsigned seconds) {
  if (counting) {
    ++counts.sleeps;
    counts.sleep_seconds += seconds;
  }
}

// RAII marker for the time spent inside a client call.
struct InClient {
  InClient() { ++client_depth; }
  ~InClient() { --client_depth; }
  InClient(const InClient &) = delete;
  InClient &operator=(const InClient &) = delete;
};

template <typename Fn>
Fn next(const char *name) {
  // RTLD_NEXT skips this executable's definition; a plain lookup could find the wrapper itself and
  // recurse without end.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Resolved before main, so that no lookup allocates inside a count.
struct Client {
  decltype(&velmo_options_reset) options_reset =
      next<decltype(options_reset)>("velmo_options_reset");
  decltype(&velmo_param_get) param_get = next<decltype(param_get)>("velmo_param_get");
  decltype(&velmo_param_set) param_set = next<decltype(param_set)>("velmo_param_set");
  decltype(&velmo_group_open) group_open = next<decltype(group_open)>("velmo_group_open");
  decltype(&velmo_group_read) group_read = next<decltype(group_read)>("velmo_group_read");
  decltype(&velmo_group_close) group_close = next<decltype(group_close)>("velmo_group_close");
  decltype(&velmo_commit) commit = next<decltype(commit)>("velmo_commit");
};
const Client client;

}  // namespace

namespace alloc_counter {

bool available() {
#ifdef JU_TEST_SANITIZED
  return false;
#else
  // Probe: a counted allocation must show up (valgrind replaces malloc in
  // the executable too).
  const bool was = counting;
  // The probe may run in the middle of a count, so totals and flag are saved and put back. The
  // volatile pointer keeps the compiler from dropping the malloc/free pair, and the free comes
  // after counting is off.
  const Counts saved = counts;
  counts = Counts{};
  counting = true;
  void *volatile probe = malloc(24);
  counting = false;
  const bool seen = counts.own_allocs == 1;
  free(probe);
  counts = saved;
  counting = was;
  return seen;
#endif
}

void start() {
  // The interposers must neither record nor allocate while counting; frees
  // and sleeps come here.
  hooks::Policy &policy = hooks::policy();
  policy.record = false;
#ifndef JU_TEST_SANITIZED
  policy.free_observer = note_free;
#endif
  policy.sleep_observer = note_sleep;
  // Counting is switched on last, after the policy is set and the totals are zeroed. The observers
  // stay installed after stop() but return at once while the flag is off.
  counts = Counts{};
  counting = true;
}

Counts stop() {
  counting = false;
  return counts;
}

}  // namespace alloc_counter

extern "C" {

void velmo_options_reset(VelmoOptions *options) {
  InClient in;
  client.options_reset(options);
}
char *velmo_param_get(const char *name, VelmoOptions *options, int *error) {
  InClient in;
  return client.param_get(name, options, error);
}
int velmo_param_set(const char *name, const char *value, VelmoOptions *options, int *error) {
  InClient in;
  return client.param_set(name, value, options, error);
}
VelmoGroup *velmo_group_open(const char *group, VelmoOptions *options, int *error) {
  InClient in;
  return client.group_open(group, options, error);
}
int velmo_group_read(VelmoGroup *group, VelmoOptions *options, int *error) {
  InClient in;
  return client.group_read(group, options, error);
}
void velmo_group_close(VelmoGroup *group) {
  InClient in;
  client.group_close(group);
}
int velmo_commit(VelmoOptions *options, int *error) {
  InClient in;
  return client.commit(options, error);
}

#ifndef JU_TEST_SANITIZED
// NOLINTBEGIN(bugprone-reserved-identifier)
void *__libc_malloc(size_t);
// Called directly because a dlsym lookup from inside malloc could itself allocate and come back
// here.
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
// NOLINTEND(bugprone-reserved-identifier)

void *malloc(size_t size) {
  note_alloc(size);
  return note_block(__libc_malloc(size));
}
void *calloc(size_t count, size_t size) {
  note_alloc(count * size);
  return note_block(__libc_calloc(count, size));
}
void *realloc(void *ptr, size_t size) {
  note_alloc(size);
  // The old size is read before the call, since realloc may release the block. A realloc counts as
  // an allocation and never as a free: a block grown once ends with two allocations and one free.
  if (counting && client_depth == 0 && ptr != nullptr) {
    counts.own_live_bytes -= static_cast<long>(malloc_usable_size(ptr));
  }
  return note_block(__libc_realloc(ptr, size));
}
void *memalign(size_t alignment, size_t size) {
  note_alloc(size);
  return note_block(__libc_memalign(alignment, size));
}
void *aligned_alloc(size_t alignment, size_t size) {
  note_alloc(size);
  return note_block(__libc_memalign(alignment, size));
}
// Failure is reported through the return value, and *out is written only on success.
int posix_memalign(void **out, size_t alignment, size_t size) {
  note_alloc(size);
  void *p = note_block(__libc_memalign(alignment, size));
  if (p == nullptr) {
    return 12;  // ENOMEM
  }
  *out = p;
  return 0;
}
#endif

}  // extern "C"
