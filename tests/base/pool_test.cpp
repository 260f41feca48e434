#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "stderr_capture.hpp"

namespace {

using tavren::base::pool::parallel_for;

// Must run before anything in this process starts the pool: the pool's
// processor count is read from the affinity mask at its first use.
TEST(Pool, LargerThanTheProcessorsWritesNothingToStderr) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);

    tavren::testing::StderrCapture capture;
    std::atomic<size_t> sum{0};
    for (size_t threads : {8u, 2u, 16u, 1u}) {
        tavren::base::pool::set_num_threads_for_testing(threads);
        EXPECT_EQ(tavren::base::pool::current_num_threads(), threads);
        parallel_for(0, 100000, 1, [&](size_t lo, size_t hi) { sum += hi - lo; });
    }
    std::string text = capture.finish();
    EXPECT_EQ(sum.load(), 400000u);
    EXPECT_EQ(text, "");
    tavren::base::pool::set_num_threads_for_testing(0);
}

TEST(Pool, TaskFailuresReachTheCaller) {
    tavren::base::pool::set_num_threads_for_testing(4);
    EXPECT_THROW(parallel_for(0, 1000, 1,
                              [](size_t lo, size_t) {
                                  if (lo == 500) tavren::panic("task {} failed", lo);
                              }),
                 tavren::AssertionFailure);
    EXPECT_THROW(tavren::base::pool::parallel_for_each_index(64,
                                                             [](size_t i) {
                                                                 if (i == 63) tavren::invalid_input("bad {}", i);
                                                             }),
                 tavren::Error);
    // The pool keeps working after a failed call.
    std::atomic<size_t> sum{0};
    parallel_for(0, 1000, 1, [&](size_t lo, size_t hi) { sum += hi - lo; });
    EXPECT_EQ(sum.load(), 1000u);
    tavren::base::pool::set_num_threads_for_testing(0);
}

// A thread that waits for a loop it started inside a task runs only that
// loop's tasks, never a task of an enclosing loop (or of another caller's
// loop): such a task could wait on what the suspended task holds, or keep
// the waiting caller busy for as long as a whole worker session lasts.
TEST(Pool, NestedWaitsRunOnlyTheirOwnTasks) {
    tavren::base::pool::set_num_threads_for_testing(4);
    static thread_local int depth = 0;
    std::atomic<size_t> stolen{0};
    std::atomic<size_t> inner{0};
    // A wait steals only sometimes: repeat until a steal would be all but
    // certain to show.
    for (int round = 0; round < 16; ++round) {
        tavren::base::pool::parallel_for_each_index(64, [&](size_t) {
            if (++depth > 1) ++stolen;
            tavren::base::pool::parallel_for_each_index(8, [&](size_t) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ++inner;
            });
            --depth;
        });
    }
    EXPECT_EQ(inner.load(), 16u * 64u * 8u);
    EXPECT_EQ(stolen.load(), 0u);
    tavren::base::pool::set_num_threads_for_testing(0);
}

// A lone query's work goes to the pool only while no other caller is
// spreading one of its own, and only on a pool of two threads or more.
TEST(Pool, LoneSpreadUsesThePoolOnlyWhenNoOtherCallerDoes) {
    using tavren::base::pool::LoneSpread;
    tavren::base::pool::set_num_threads_for_testing(4);
    {
        const LoneSpread first;
        EXPECT_TRUE(first.on_pool());
        EXPECT_EQ(first.tasks(), 4u);
        {
            const LoneSpread second;
            EXPECT_FALSE(second.on_pool());
            EXPECT_EQ(second.tasks(), 1u);
        }
        // Held on another thread while this one holds `first`.
        bool other_on_pool = true;
        std::thread([&] { other_on_pool = LoneSpread().on_pool(); }).join();
        EXPECT_FALSE(other_on_pool);
    }
    EXPECT_TRUE(LoneSpread().on_pool());  // released again
    tavren::base::pool::set_num_threads_for_testing(1);
    EXPECT_FALSE(LoneSpread().on_pool());
    EXPECT_EQ(LoneSpread().tasks(), 1u);
    tavren::base::pool::set_num_threads_for_testing(0);
}

}  // namespace
