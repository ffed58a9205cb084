// Released-text accounting with free() interposed by the test executable, the
// way the library's tests watch that every text from velmo_param_get is
// released: every free() in this process is reported to the stand-in first.

#include "velmo.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {
std::atomic<unsigned> g_noted{0};
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// ASan and TSan own the allocator: their free hook sees every free instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {
void free_hook(const volatile void *ptr) {
  if (velmo_sim_note_free(const_cast<const void *>(ptr))) g_noted++;
}
void malloc_hook(const volatile void *, size_t) {}  // the runtime wants both
__attribute__((constructor)) void install_free_hook() {
  __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook);
}
}  // namespace
#else
extern "C" void __libc_free(void *ptr);

extern "C" void free(void *ptr) {
  if (velmo_sim_note_free(ptr)) g_noted++;
  __libc_free(ptr);
}
#endif

namespace {

class VelmoFree : public ::testing::Test {
 protected:
  void SetUp() override {
    velmo_sim_reset();
    velmo_options_reset(&opt_);
    g_noted = 0;
  }
  void TearDown() override { velmo_sim_reset(); }
  VelmoOptions opt_{};
};

TEST_F(VelmoFree, FreeAndGFreeOfTextsAreNoted) {
  velmo_sim_put("root.A", "a");
  int err = 0;
  char *t1 = velmo_param_get("root.A", &opt_, &err);
  char *t2 = velmo_param_get("root.A", &opt_, &err);
  char *t3 = velmo_param_get("root.A", &opt_, &err);
  EXPECT_EQ(velmo_sim_texts_outstanding(), 3u);
  free(t1);
  g_free(t2);
  EXPECT_EQ(velmo_sim_texts_outstanding(), 1u);
  EXPECT_EQ(g_noted.load(), 2u);
  free(t3);
  EXPECT_EQ(velmo_sim_texts_outstanding(), 0u);
}

TEST_F(VelmoFree, StandInsOwnFreesAreNotCounted) {
  velmo_sim_put("root.A", "a");
  velmo_sim_add_group("root.G");
  int err = 0;
  char *kept = velmo_param_get("root.A", &opt_, &err);
  // Replacing values, logging, closing groups, clearing the log: all free
  // memory inside the stand-in while it holds its lock.
  for (int i = 0; i < 50; i++) {
    std::string v(100, char('a' + i % 26));
    velmo_param_set("root.A", v.c_str(), &opt_, &err);
    VelmoGroup *g = velmo_group_open("root.G", &opt_, &err);
    velmo_group_close(g);
    velmo_sim_remove("root.B");
    velmo_sim_put("root.B", v.c_str());
  }
  velmo_sim_clear_log();
  EXPECT_EQ(velmo_sim_texts_outstanding(), 1u);
  EXPECT_EQ(g_noted.load(), 0u);
  free(kept);
  EXPECT_EQ(velmo_sim_texts_outstanding(), 0u);
}

TEST_F(VelmoFree, ThreadsFreeingWhileOthersCallDoNotDeadlock) {
  velmo_sim_put("root.A", std::string(64, 'x').c_str());
  constexpr int kThreads = 6;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      VelmoOptions o;
      velmo_options_reset(&o);
      for (int i = 0; i < kRounds; i++) {
        int err = 0;
        char *got = velmo_param_get("root.A", &o, &err);
        if (t % 2)
          free(got);
        else
          g_free(got);
        if (i % 100 == 0) velmo_sim_clear_log();  // frees under the lock while others free
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(velmo_sim_texts_handed_out(), unsigned(kThreads * kRounds));
  EXPECT_EQ(velmo_sim_texts_outstanding(), 0u);
  EXPECT_EQ(g_noted.load(), unsigned(kThreads * kRounds));
}

}  // namespace
