/*
 * Checks that chunks are merged in hand-over order whatever the number of workers, that the
 * calling thread helps with a long queue, and that a failed allocation surfaces in place of its
 * own chunk's merge. Each test gives the pool a small functor and pushes integers through next,
 * submit and drain. Merging runs on the calling thread, so the merged vectors need no lock.
 */
#include "ordered_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

namespace {

struct Item {
    int value = 0;
    int result = 0;
    std::thread::id by;
    bool done = false;
    bool out_of_memory = false;
};

// A negative value plays a chunk to which memory is refused.
struct Square {
    void operator()(Item& item, bool) const {
        if (item.value < 0) throw std::bad_alloc();
        item.result = item.value * item.value;
        item.by = std::this_thread::get_id();
    }
};

// Hands over values in order and returns the results in merge order.
template <class Pool>
std::vector<int> run_all(Pool& pool, const std::vector<int>& values) {
    std::vector<int> merged;
    const auto merge = [&merged](Item& item) { merged.push_back(item.result); };
    for (int v : values) {
        Item& item = pool.next(merge);
        item.value = v;
        pool.submit(item, merge);
    }
    pool.drain(merge);
    return merged;
}

TEST(OrderedPool, MergesInHandOverOrderWhateverTheWorkers) {
    std::vector<int> values, squares;
    // With 7 workers the pool owns 2 * 7 + 1 = 15 chunks, so 500 values make it reuse them many
    // times.
    for (int i = 0; i < 500; ++i) {
        values.push_back(i % 37);
        squares.push_back((i % 37) * (i % 37));
    }
    for (unsigned workers : {0u, 1u, 2u, 7u}) {
        OrderedPool<Item, Square> pool(workers, Square{});
        EXPECT_EQ(run_all(pool, values), squares) << workers << " workers";
    }
}

// The one worker is held on the first chunk until some chunk has been
// processed by the calling thread: without the calling thread's help the
// worker gives up after a long wait, and no chunk shows the caller's hand.
struct HeldWorker {
    std::thread::id caller;
    // A pointer, since the pool keeps its own functor while the test reads the flag.
    std::atomic<bool>* helped;
    void operator()(Item& item, bool) const {
        if (std::this_thread::get_id() == caller) {
            helped->store(true);
        } else if (item.value == 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!helped->load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        item.result = item.value + 1;
        item.by = std::this_thread::get_id();
    }
};

TEST(OrderedPool, CallingThreadProcessesWhileItWaits) {
    std::atomic<bool> helped{false};
    // One worker means 3 chunks: at the fourth next none is free, and with the worker held on
    // value 0 the other 2 are queued, more than the 1 worker, so the calling thread takes one.
    OrderedPool<Item, HeldWorker> pool(1, HeldWorker{std::this_thread::get_id(), &helped});
    std::vector<int> values, want;
    for (int i = 0; i < 50; ++i) {
        values.push_back(i);
        want.push_back(i + 1);
    }
    EXPECT_EQ(run_all(pool, values), want);
    EXPECT_TRUE(helped.load()) << "the calling thread processed no chunk: the worker waited alone";
}

TEST(OrderedPool, MemoryRefusedToAChunkIsRethrownAtItsMerge) {
    for (unsigned workers : {0u, 1u, 3u}) {
        OrderedPool<Item, Square> pool(workers, Square{});
        std::vector<int> merged;
        const auto merge = [&merged](Item& item) { merged.push_back(item.result); };
        bool thrown = false;
        try {
            // Only 1, 2 and 3 merge before the -1. Without workers submit itself throws; with them
            // merge_oldest does, and the destructor lets the workers finish what is queued without
            // merging it.
            for (int v : {1, 2, 3, -1, 5, 6, 7, 8, 9}) {
                Item& item = pool.next(merge);
                item.value = v;
                pool.submit(item, merge);
            }
            pool.drain(merge);
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown) << workers << " workers";
        EXPECT_EQ(merged, (std::vector<int>{1, 4, 9})) << workers << " workers";
    }
}

}  // namespace
