// The framework's thread pool: it grows to its cap while jobs wait for a
// thread, never beyond, and its end waits for every job posted before it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/runtime.h"
#include "tests/support/wait.h"

namespace desktop {
namespace {

TEST(ThreadPool, GrowsToItsCapWhileJobsWaitAndRunsEveryJobBeforeItsEnd) {
  struct Case {
    const char* name;
    std::size_t min_threads, max_threads;
  };
  for (const Case& c : {Case{"a blocking pool", 0, 3}, Case{"fixed workers", 3, 3}, Case{"workers that grow", 1, 3}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> running{0}, most{0}, done{0};
    std::atomic<bool> release{false};
    {
      ThreadPool pool(c.min_threads, c.max_threads);
      // Jobs that hold their thread until released: as many run at once as
      // the pool has threads.
      for (int i = 0; i < 5; ++i)
        pool.post([&] {
          const int now = ++running;
          for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          while (!release) std::this_thread::yield();
          --running;
          ++done;
        });
      const bool grew = vm::testing::wait_until(
          "three jobs running at once", [&] { return most == 3; }, vm::testing::kWaitLimit,
          [&] { return std::to_string(most.load()); });
      // Released either way, or the pool's end would wait for ever.
      release = true;
      EXPECT_TRUE(grew);
      // Posted last, run before the pool's end returns.
      for (int i = 0; i < 20; ++i) pool.post([&] { ++done; });
    }
    EXPECT_EQ(done, 25);
    EXPECT_EQ(most, 3) << "never more threads than the cap";
  }
}

}  // namespace
}  // namespace desktop
