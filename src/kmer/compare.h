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

uint64_t compare(FileManager& indexed_set, FileManager& queried_set, int k, int min_hits,
                 uint64_t max_kmers_in_bds);
