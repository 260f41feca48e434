#include "graph/batch_phases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include "guards.hpp"

namespace va = tavren::graph::vamana;
using tavren::testing::PoolGuard;

namespace {

// A batch as the build runs one: items of the first phase claimed one at a
// time, the last finisher preparing the second phase from every item's
// result, then the second phase's items claimed.
struct Outcome {
    std::vector<int> first;
    std::vector<int> second;
    int prepared_sum = -1;
};

Outcome run_batch(size_t tasks, size_t first_items, size_t second_items, long throw_at_first = -1,
                  bool throw_in_prepare = false, bool slow = false) {
    Outcome o;
    o.first.assign(first_items, 0);
    o.second.assign(second_items, 0);
    va::BatchPhases phases;
    va::run_batch_tasks(tasks, phases, [&](size_t) {
        for (size_t i = phases.next_first.fetch_add(1); i < first_items; i = phases.next_first.fetch_add(1)) {
            // Slow items, so that with several threads the other tasks have
            // started and wait for the second phase when one fails.
            if (slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
            if (static_cast<long>(i) == throw_at_first) throw std::runtime_error("first phase failed");
            o.first[i] = static_cast<int>(i) + 1;
            if (phases.finish_first(first_items)) {
                if (throw_in_prepare) throw std::runtime_error("prepare failed");
                int sum = 0;
                for (const int v : o.first) sum += v;  // every item's write is seen
                o.prepared_sum = sum;
                phases.open_second();
            }
        }
        if (!phases.wait_for_second()) return;
        for (size_t k = phases.next_second.fetch_add(1); k < second_items; k = phases.next_second.fetch_add(1)) {
            o.second[k] = o.prepared_sum;
        }
    });
    return o;
}

}  // namespace

// Every item of both phases runs once, the second after the preparation,
// with more tasks than threads, fewer, or one.
TEST(BatchPhases, RunsBothPhasesWhateverTheTasksAndThreads) {
    for (const size_t threads : {size_t{1}, size_t{2}, size_t{8}}) {
        PoolGuard guard(threads);
        for (const size_t tasks : {size_t{1}, size_t{3}, size_t{8}, size_t{16}}) {
            for (const size_t items : {size_t{1}, size_t{5}, size_t{128}}) {
                SCOPED_TRACE(::testing::Message() << threads << " threads, " << tasks << " tasks, " << items);
                const Outcome o = run_batch(tasks, items, 2 * items + 1);
                const int expected = static_cast<int>(items * (items + 1) / 2);
                EXPECT_EQ(o.prepared_sum, expected);
                for (size_t i = 0; i < items; ++i) ASSERT_EQ(o.first[i], static_cast<int>(i) + 1);
                for (const int v : o.second) ASSERT_EQ(v, expected);
            }
        }
    }
}

// A task that throws, in the first phase or while preparing the second,
// reaches the caller, and no other task is left waiting for a second phase
// that never opens (a hang here would time the test out).
TEST(BatchPhases, AFailedTaskReleasesTheWaitingOnes) {
    for (const size_t threads : {size_t{1}, size_t{4}}) {
        PoolGuard guard(threads);
        for (const size_t tasks : {size_t{1}, size_t{4}, size_t{8}}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, " << tasks << " tasks");
            EXPECT_THROW(run_batch(tasks, 64, 10, 0, false, true), std::runtime_error);
            EXPECT_THROW(run_batch(tasks, 64, 10, 63, false, true), std::runtime_error);
            EXPECT_THROW(run_batch(tasks, 64, 10, -1, true, true), std::runtime_error);
        }
    }
}
