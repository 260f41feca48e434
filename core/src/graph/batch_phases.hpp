// One pool call that runs a build batch's two phases in turn: work claimed
// item by item, then, once the task that finishes the last item of the
// first phase has prepared the second, the second phase's work. The pool
// threads wait for the second phase awake instead of going back to the pool
// and being woken for a second call.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#include "base/pool.hpp"

namespace tavren::graph::vamana {

// Where one batch's pool call stands.
struct BatchPhases {
    std::atomic<size_t> next_first{0};   // the next first-phase item to claim
    std::atomic<size_t> first_done{0};   // first-phase items finished
    std::atomic<size_t> next_second{0};  // for the second phase's claims
    std::atomic<bool> second_ready{false};
    std::atomic<bool> failed{false};

    // Marks one first-phase item finished; true for the task that finished
    // the last of `count` (it then sees every item's writes, and prepares
    // the second phase before calling open_second).
    bool finish_first(size_t count) noexcept { return first_done.fetch_add(1, std::memory_order_acq_rel) + 1 == count; }
    void open_second() noexcept { second_ready.store(true, std::memory_order_release); }

    // Waits until the second phase is open; false when a task failed (its
    // exception goes to the caller, and the second phase never opens).
    bool wait_for_second() const noexcept {
        for (unsigned spins = 0; !second_ready.load(std::memory_order_acquire); ++spins) {
            if (failed.load(std::memory_order_relaxed)) return false;
            // A short spin, then the processor is offered to others: with
            // more pool threads than processors the task preparing the
            // second phase may need this one's.
            if (spins >= 64) std::this_thread::yield();
        }
        return true;
    }
};

// Runs body(task) for task in [0, tasks) on the pool and returns when all
// are done. The tasks claim their work from `phases`; one waits only for
// work that a running task has claimed, never for a task to start, so fewer
// threads than tasks, or tasks run one after another, still finish. A task
// that throws marks the batch failed first, so no other waits for it; the
// exception reaches the caller.
template <class Body>
void run_batch_tasks(size_t tasks, BatchPhases& phases, Body&& body) {
    if (tasks == 0) return;
    base::pool::parallel_for(0, tasks, 1, [&](size_t begin, size_t end) {
        for (size_t task = begin; task < end; ++task) {
            try {
                body(task);
            } catch (...) {
                phases.failed.store(true, std::memory_order_relaxed);
                throw;
            }
        }
    });
}

}  // namespace tavren::graph::vamana
