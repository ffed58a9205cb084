// velmo.cpp - the parameter-service stand-in (see velmo.h).
//
// All state lives in one heap object that is never destroyed, so calls made
// late in process teardown (an interposed free() in a test, for instance)
// still find it. Every entry point takes one recursive mutex. A thread-local
// depth counter marks "inside the stand-in": velmo_sim_note_free returns at
// once while it is set, so the stand-in's own frees never re-enter it.

#include "velmo.h"

#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

struct VelmoGroup {
  uint32_t magic;
  char *name;
};

namespace {

constexpr uint32_t kGroupMagic = 0x56474f50u;   // live context
constexpr uint32_t kGroupClosed = 0x64656164u;  // after close (never reused)

struct Fault {
  VelmoOp op;
  unsigned remaining;
  VelmoFault fault;
};

using Store = std::map<std::string, std::string>;

// name's value in store, or nullptr; the text lives as long as its entry.
const char *value_in(const Store &store, const char *name) {
  if (!name) return nullptr;
  auto it = store.find(name);
  return it == store.end() ? nullptr : it->second.c_str();
}

struct State {
  std::recursive_mutex mutex;
  Store params;
  std::set<std::string> groups;
  std::vector<Fault> faults;
  std::deque<VelmoCall> log;
  unsigned call_counts[VELMO_OP_COUNT] = {};
  std::unordered_set<const void *> texts;
  unsigned texts_handed_out = 0;
  unsigned texts_noted = 0;
  std::unordered_set<VelmoGroup *> contexts;
  unsigned commits = 0;
  Store committed;
  bool attached = false;
  std::string path;
};

std::atomic<State *> g_state{nullptr};

__attribute__((tls_model("initial-exec"))) thread_local int t_depth = 0;

char *dup_text(const char *s) { return s ? strdup(s) : nullptr; }

// Loads path into the state (replacing parameters and groups) and attaches
// it. A missing file gives an empty store.
int load_into(State &s, const char *path) {
  ju_store::Contents contents;
  if (ju_store::read(path, &contents) != 0 && errno != ENOENT) return -1;
  s.params.swap(contents.params);
  s.groups.swap(contents.groups);
  s.attached = true;
  s.path = path;
  return 0;
}

// Writes the store to path (see store.h).
int save_store(const State &s, const char *path) {
  ju_store::Contents contents{s.params, s.groups};
  return ju_store::write(path, contents);
}

State &state() {
  static State *s = [] {
    State *created = new State;
    const char *env = getenv("VELMO_STORE");
    if (env && *env) load_into(*created, env);
    g_state.store(created, std::memory_order_release);
    return created;
  }();
  return *s;
}

// Marks the thread as inside the stand-in and holds the mutex.
class Enter {
 public:
  Enter() {
    ++t_depth;
    s_ = &state();
    s_->mutex.lock();
  }
  ~Enter() {
    s_->mutex.unlock();
    --t_depth;
  }
  Enter(const Enter &) = delete;
  Enter &operator=(const Enter &) = delete;
  State &s() { return *s_; }

 private:
  State *s_;
};

void free_call(VelmoCall &c) {
  free(c.name);
  free(c.value);
}

void clear_log(State &s) {
  for (VelmoCall &c : s.log) free_call(c);
  s.log.clear();
  for (unsigned &n : s.call_counts) n = 0;
}

// Counts this call against the armed faults; returns the fault that fires
// (the earliest armed among those due), and spends every due one.
VelmoFault take_fault(State &s, VelmoOp op) {
  VelmoFault fired = VELMO_FAULT_NONE;
  for (auto it = s.faults.begin(); it != s.faults.end();) {
    if (it->op == VELMO_OP_ANY || it->op == op) {
      if (--it->remaining == 0) {
        if (fired == VELMO_FAULT_NONE) fired = it->fault;
        it = s.faults.erase(it);
        continue;
      }
    }
    ++it;
  }
  return fired;
}

void log_call(State &s, VelmoOp op, const char *name, const char *value, int error_after,
              uint32_t word1) {
  VelmoCall c;
  c.op = op;
  c.name = dup_text(name);
  c.value = dup_text(value);
  c.error_after = error_after;
  c.options_word1 = word1;
  s.log.push_back(c);
  s.call_counts[op]++;
}

void fail(int *error) {
  if (error) *error = 1;
}

int flag_of(const int *error) { return error ? *error : 0; }

bool group_live(const State &s, VelmoGroup *g) {
  return g && s.contexts.count(g) && g->magic == kGroupMagic;
}

// What a call given no path returns: -1 with EINVAL.
int no_path() {
  errno = EINVAL;
  return -1;
}

}  // namespace

extern "C" {

/* ---- client side ------------------------------------------------------ */

void velmo_options_reset(VelmoOptions *options) {
  Enter e;
  State &s = e.s();
  VelmoFault f = take_fault(s, VELMO_OP_OPTIONS_RESET);
  // A FLAG or NO_VALUE fault leaves the record as it was.
  if (options && (f == VELMO_FAULT_NONE || f == VELMO_FAULT_VALUE_FLAG))
    memset(options, 0, sizeof *options);
  log_call(s, VELMO_OP_OPTIONS_RESET, nullptr, nullptr, 0, 0);
}

char *velmo_param_get(const char *name, VelmoOptions *options, int *error) {
  Enter e;
  State &s = e.s();
  VelmoFault f = take_fault(s, VELMO_OP_PARAM_GET);
  char *out = nullptr;
  if (f == VELMO_FAULT_FLAG || (f != VELMO_FAULT_NO_VALUE && !options)) {
    fail(error);
  } else if (f == VELMO_FAULT_NO_VALUE) {
    // nothing
  } else {
    const std::string *v = nullptr;
    if (name) {
      auto it = s.params.find(name);
      if (it != s.params.end()) v = &it->second;
    }
    if (v || f == VELMO_FAULT_VALUE_FLAG) {
      out = strdup(v ? v->c_str() : "");
      if (!out) fail(error);
    }
    if (f == VELMO_FAULT_VALUE_FLAG) fail(error);
  }
  if (out) {
    s.texts.insert(out);
    s.texts_handed_out++;
  }
  log_call(s, VELMO_OP_PARAM_GET, name, out, flag_of(error), 0);
  return out;
}

int velmo_param_set(const char *name, const char *value, VelmoOptions *options, int *error) {
  Enter e;
  State &s = e.s();
  VelmoFault f = take_fault(s, VELMO_OP_PARAM_SET);
  int rc = 0;
  if (f == VELMO_FAULT_FLAG || !name || !value || !options) {
    fail(error);
    rc = -1;
  } else if (f != VELMO_FAULT_NO_VALUE) {
    s.params[name] = value;
    if (f == VELMO_FAULT_VALUE_FLAG) {
      fail(error);
      rc = -1;
    }
  }
  log_call(s, VELMO_OP_PARAM_SET, name, value, flag_of(error), 0);
  return rc;
}

VelmoGroup *velmo_group_open(const char *group, VelmoOptions *options, int *error) {
  Enter e;
  State &s = e.s();
  VelmoFault f = take_fault(s, VELMO_OP_GROUP_OPEN);
  VelmoGroup *g = nullptr;
  if (f == VELMO_FAULT_FLAG) {
    fail(error);
  } else if (f != VELMO_FAULT_NO_VALUE) {
    // A context comes back even for a missing group (with the flag set), so
    // a caller that skips the close leaks it visibly.
    g = static_cast<VelmoGroup *>(malloc(sizeof *g));
    if (g) {
      g->magic = kGroupMagic;
      g->name = dup_text(group ? group : "");
      s.contexts.insert(g);
    }
    if (!g || !group || !options || !s.groups.count(group) || f == VELMO_FAULT_VALUE_FLAG)
      fail(error);
  }
  log_call(s, VELMO_OP_GROUP_OPEN, group, nullptr, flag_of(error), 0);
  return g;
}

int velmo_group_read(VelmoGroup *group, VelmoOptions *options, int *error) {
  Enter e;
  State &s = e.s();
  VelmoFault f = take_fault(s, VELMO_OP_GROUP_READ);
  bool live = group_live(s, group);
  int rc = 0;
  if (f == VELMO_FAULT_FLAG ||
      (f != VELMO_FAULT_NO_VALUE &&
       (!live || !options || !s.groups.count(group->name) || f == VELMO_FAULT_VALUE_FLAG))) {
    fail(error);
    rc = -1;
  }
  log_call(s, VELMO_OP_GROUP_READ, live ? group->name : nullptr, nullptr, flag_of(error), 0);
  return rc;
}

void velmo_group_close(VelmoGroup *group) {
  Enter e;
  State &s = e.s();
  take_fault(s, VELMO_OP_GROUP_CLOSE);  // counted; a close always releases
  bool live = group_live(s, group);
  log_call(s, VELMO_OP_GROUP_CLOSE, live ? group->name : nullptr, nullptr, 0, 0);
  if (live) {
    s.contexts.erase(group);
    group->magic = kGroupClosed;
    free(group->name);
    free(group);
  }
}

int velmo_commit(VelmoOptions *options, int *error) {
  Enter e;
  State &s = e.s();
  VelmoFault f = take_fault(s, VELMO_OP_COMMIT);
  uint32_t word1 = options ? options->word[VELMO_COMMIT_OPTION_WORD] : 0;
  int rc = 0;
  if (f == VELMO_FAULT_FLAG || !options) {
    fail(error);
    rc = -1;
  } else if (f != VELMO_FAULT_NO_VALUE) {
    if (s.attached && save_store(s, s.path.c_str()) != 0) {
      fail(error);
      rc = -1;
    } else {
      s.commits++;
      s.committed = s.params;
      if (f == VELMO_FAULT_VALUE_FLAG) {
        fail(error);
        rc = -1;
      }
    }
  }
  log_call(s, VELMO_OP_COMMIT, nullptr, nullptr, flag_of(error), word1);
  return rc;
}

/* ---- control side ----------------------------------------------------- */

void velmo_sim_reset(void) {
  Enter e;
  State &s = e.s();
  s.params.clear();
  s.groups.clear();
  s.faults.clear();
  clear_log(s);
  s.texts.clear();
  s.texts_handed_out = 0;
  s.texts_noted = 0;
  // Contexts still open are released; closing one later is ignored.
  for (VelmoGroup *g : s.contexts) {
    g->magic = kGroupClosed;
    free(g->name);
    free(g);
  }
  s.contexts.clear();
  s.commits = 0;
  s.committed.clear();
  s.attached = false;
  s.path.clear();
}

void velmo_sim_put(const char *name, const char *value) {
  Enter e;
  if (name && value) e.s().params[name] = value;
}

void velmo_sim_remove(const char *name) {
  Enter e;
  if (name) e.s().params.erase(name);
}

const char *velmo_sim_value(const char *name) {
  Enter e;
  return value_in(e.s().params, name);
}

void velmo_sim_add_group(const char *group) {
  Enter e;
  if (group) e.s().groups.insert(group);
}

void velmo_sim_remove_group(const char *group) {
  Enter e;
  if (group) e.s().groups.erase(group);
}

void velmo_sim_fault(VelmoOp op, unsigned nth, VelmoFault fault) {
  Enter e;
  if (op < VELMO_OP_ANY || op >= VELMO_OP_COUNT || nth == 0 || fault == VELMO_FAULT_NONE) return;
  e.s().faults.push_back(Fault{op, nth, fault});
}

void velmo_sim_clear_faults(void) {
  Enter e;
  e.s().faults.clear();
}

size_t velmo_sim_log_size(void) {
  Enter e;
  return e.s().log.size();
}

const VelmoCall *velmo_sim_log_entry(size_t index) {
  Enter e;
  return index < e.s().log.size() ? &e.s().log[index] : nullptr;
}

unsigned velmo_sim_call_count(VelmoOp op) {
  Enter e;
  if (op == VELMO_OP_ANY) return static_cast<unsigned>(e.s().log.size());
  return (op > VELMO_OP_ANY && op < VELMO_OP_COUNT) ? e.s().call_counts[op] : 0;
}

void velmo_sim_clear_log(void) {
  Enter e;
  clear_log(e.s());
}

unsigned velmo_sim_texts_handed_out(void) {
  Enter e;
  return e.s().texts_handed_out;
}

int velmo_sim_note_free(const void *ptr) {
  // Called from an interposed free(): no allocation here, and nothing at all
  // while this thread is inside the stand-in (its own frees are never texts
  // it handed out) or before the stand-in was first used.
  if (!ptr || t_depth > 0) return 0;
  State *s = g_state.load(std::memory_order_acquire);
  if (!s) return 0;
  ++t_depth;
  int found = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(s->mutex);
    auto it = s->texts.find(ptr);
    if (it != s->texts.end()) {
      s->texts.erase(it);  // frees a node: re-enters, returns at once
      s->texts_noted++;
      found = 1;
    }
  }
  --t_depth;
  return found;
}

unsigned velmo_sim_texts_outstanding(void) {
  Enter e;
  return e.s().texts_handed_out - e.s().texts_noted;
}

unsigned velmo_sim_groups_open(void) {
  Enter e;
  return static_cast<unsigned>(e.s().contexts.size());
}

unsigned velmo_sim_commit_count(void) {
  Enter e;
  return e.s().commits;
}

const char *velmo_sim_committed_value(const char *name) {
  Enter e;
  return value_in(e.s().committed, name);
}

int velmo_sim_load(const char *path) {
  Enter e;
  if (!path) return no_path();
  return load_into(e.s(), path);
}

int velmo_sim_save(const char *path) {
  Enter e;
  if (!path) return no_path();
  return save_store(e.s(), path);
}

}  // extern "C"
