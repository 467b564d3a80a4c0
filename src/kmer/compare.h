// Batched index-and-query comparison of two read sets.
//
// compare indexes the k-mers of the valid reads of indexed_set, batch by
// batch, into a presence bitmap, searches every valid read of queried_set
// against each batch, and marks (mark_current_read) each read that has at
// least min_hits non-overlapping present k-mers on one strand in one batch.
// It writes its statistics to standard error and returns the number of reads
// whose mark went from clear to set during the call.
#pragma once

#include "file_manager.h"

#include <cstdint>
#include <string>

// The three numbers compare writes in its statistics line.
struct PassCounts {
    uint64_t indexed = 0;   // reads of indexed_set inserted
    uint64_t searched = 0;  // reads of queried_set streamed against the last batch
    uint64_t shared = 0;    // the value returned
};

// The calling thread streams the sets; the work on the reads is shared with
// one worker thread per further core available to the process.
uint64_t compare(FileManager& indexed_set, FileManager& queried_set, int k, int min_hits,
                 uint64_t max_kmers_in_bds);

// The same with a given number of worker threads (0: all on the calling
// thread). Marks, counts and messages do not depend on it. counts, when
// given, receives the numbers of the statistics line.
uint64_t compare_with_workers(FileManager& indexed_set, FileManager& queried_set, int k, int min_hits,
                              uint64_t max_kmers_in_bds, unsigned workers, PassCounts* counts = nullptr);
