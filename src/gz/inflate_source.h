// The fast inflaters behind open_compressed_source, when the build has ISA-L.
#pragma once

#include "byte_source.h"
#include "gzip_index.h"

#include <cstddef>
#include <memory>
#include <string>

// Adds to bytes_inflated(); each inflater calls it with what it produced.
void count_inflated(size_t bytes);

// Takes ownership of fd, a regular file that starts with a gzip header; one
// thread inflates a few blocks ahead of the reader (of `block` bytes each;
// 0: the default, 4 MiB). With record, the access points of the file are
// recorded into it as it is read; the index is complete once the reader has
// met the end without error.
std::unique_ptr<ByteSource> open_inflate_thread_source(int fd, const std::string& path, GzipIndex* record,
                                                       size_t block = 0);

// Takes ownership of fd, the file of the complete index (which must outlive
// the source); up to `threads` threads inflate spans of it at once, handed
// to the reader in order. A span that fails from the start of a member is
// read again by one inflater from there, which meets the same damage, or
// finds that the index was wrong (blocked gzip headers that disagree with
// the members); the index is then marked incomplete. Each span is inflated
// a piece at a time (a quarter of the spacing of the points, at most 1 MiB),
// and where its point is a true place of the stream the reader takes those
// pieces as they come.
std::unique_ptr<ByteSource> open_parallel_inflate_source(int fd, const std::string& path, GzipIndex& index,
                                                         unsigned threads);

// Fills the index of a blocked gzip file (BGZF: every member says its size)
// from the member headers and sizes alone; false, with the index cleared,
// when the file is not one throughout.
bool scan_blocked_gzip(int fd, GzipIndex& index);
