// OrderedPool: chunks of work handed to worker threads and merged back by the
// calling thread in the order they were handed over, so every result is the
// same whatever the number of workers. With no worker (none asked for, or
// none the system would start) a chunk is processed when it is handed over.
// A calling thread that must wait for a chunk to merge takes a queued chunk
// and processes it itself meanwhile (as a worker, in_worker true) when more
// chunks are queued than there are workers, so that none of them runs dry
// while it is away: with one worker two threads do the work, not one while
// the other waits, and many workers keep the calling thread streaming.
//
// Ownership of a chunk. It belongs to the calling thread while it is free,
// while it is filled (between next and submit) and from the moment
// merge_oldest has seen it done until it is free again. From submit until
// then it belongs to the one thread that takes it off the queue (a worker,
// or the calling thread while it waits): no other thread reads or writes it. Chunk::done is the hand-back: set false by
// submit and true by the worker, both under mutex_ (out_of_memory with
// them), and read under mutex_ by merge_oldest; the mutex also orders the
// worker's writes to the chunk before the calling thread's reads of them.
// Memory refused to a worker is rethrown as std::bad_alloc by the calling
// thread when it merges that chunk.
#pragma once

#include "base.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

// Chunk: default-constructible, with bool members done and out_of_memory.
// Process: callable as process(Chunk&, bool in_worker).
template <class Chunk, class Process>
class OrderedPool {
public:
    OrderedPool(unsigned workers, Process process) : process_(std::move(process)) {
        const size_t chunks = workers == 0 ? 1 : 2 * size_t{workers} + 1;
        for (size_t i = 0; i < chunks; ++i) {
            owned_.push_back(std::make_unique<Chunk>());
            free_.push_back(owned_.back().get());
        }
        for (unsigned i = 0; i < workers; ++i)
            if (!start_thread(threads_, [this] { work(); })) break;
    }
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;
    ~OrderedPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        queued_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // A free chunk, as its last use left it; merges the oldest chunks handed
    // over until one is free.
    template <class Merge>
    Chunk& next(Merge&& merge) {
        if (free_.empty()) merge_oldest(merge);
        Chunk* c = free_.back();
        free_.pop_back();
        return *c;
    }

    template <class Merge>
    void submit(Chunk& c, Merge&& merge) {
        if (threads_.empty()) {
            process_(c, false);
            merge(c);
            free_.push_back(&c);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            c.done = false;
            c.out_of_memory = false;
            queue_.push_back(&c);
        }
        in_flight_.push_back(&c);
        queued_.notify_one();
    }

    // Waits for every chunk handed over, merging them in order.
    template <class Merge>
    void drain(Merge&& merge) {
        while (!in_flight_.empty()) merge_oldest(merge);
    }

private:
    template <class Merge>
    void merge_oldest(Merge& merge) {
        Chunk* c = in_flight_.front();
        for (;;) {
            Chunk* queued;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (c->done) break;
                // Only while the workers have enough queued to stay busy
                // until it is back: else the streaming would stall them.
                if (queue_.size() <= threads_.size()) {
                    finished_.wait(lock, [c] { return c->done; });
                    break;
                }
                queued = queue_.front();
                queue_.pop_front();
            }
            process_taken(*queued);
        }
        in_flight_.pop_front();
        if (c->out_of_memory) throw std::bad_alloc();
        merge(*c);
        free_.push_back(c);
    }

    void work() {
        for (;;) {
            Chunk* c;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                queued_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                c = queue_.front();
                queue_.pop_front();
            }
            process_taken(*c);
        }
    }

    // Processes a chunk taken off the queue and hands it back as done.
    void process_taken(Chunk& c) {
        bool out_of_memory = false;
        try {
            process_(c, true);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            c.out_of_memory = out_of_memory;
            c.done = true;
        }
        finished_.notify_all();
    }

    Process process_;
    std::vector<std::unique_ptr<Chunk>> owned_;
    std::vector<Chunk*> free_;      // calling thread only
    std::deque<Chunk*> in_flight_;  // calling thread only, in hand-over order
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::deque<Chunk*> queue_;  // guarded by mutex_
    bool stop_ = false;         // guarded by mutex_
};
