// The fast inflater behind open_compressed_source, when the build has ISA-L.
#pragma once

#include "byte_source.h"

#include <memory>
#include <string>

// Takes ownership of fd, a regular file that starts with a gzip header.
std::unique_ptr<ByteSource> open_inflate_thread_source(int fd, const std::string& path);
