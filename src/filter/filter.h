// Read quality filter: keeps the reads of a read set that are long enough,
// hold few enough N and have a high enough Shannon index.
//
// filter streams the valid reads of the set once, marks those that pass all
// three tests (tested in this order, stopping at the first failure: length,
// N count, Shannon index), makes the marks the new valid sets of the files
// and leaves the set rewound. It can only narrow a file's valid set.
//
// shannon_index is the entropy in bits over the five symbols A, C, G, T, N
// (case folded), with single-precision counters and the five terms summed in
// the order A, C, G, T, N, each sum rounded back to single precision: the
// last bits decide ties with the threshold. Any other byte ends the process.
#pragma once

#include "file_manager.h"

#include <cstdint>
#include <string>

// The tests run on one worker thread per further core available; the marks
// and the count are those of one thread, and of two failing reads the first
// in stream order is the one reported.
uint64_t filter(FileManager& set, int min_length, int max_n, float min_shannon);

// The same with a given number of worker threads (0: all on the calling
// thread).
uint64_t filter_with_workers(FileManager& set, int min_length, int max_n, float min_shannon, unsigned workers);

float shannon_index(std::string& read);

int number_of_N(const std::string& read);
