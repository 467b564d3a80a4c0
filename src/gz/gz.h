// gz: the bytes of gzip files, read and written. The record layer above it
// (seqfile) sees blocks of content and never how they were inflated.
//
// Reading. A ByteSource hands out the content of one file in order, a block
// at a time, and 0 at the end and from then on. gzip content (any number of
// members, and after the last one nothing but zero bytes) comes out of an
// inflater; a file that is not gzip reads as it is stored. Damage, a bad
// check value, a member cut short or other bytes after the last member end
// the process with a message naming the file (and what follows its last
// member); a read error is never taken for the end.
//
// Access points. A GzipIndex holds places from which the content can be
// inflated without what comes before (offsets in the content and in the
// file, and the inflater's state there). It is complete only once the file
// was read or scanned whole without error, and belongs to the file of the
// size and modification time recorded in it; only a complete index of the
// same file lets several threads inflate spans at once, and their spans are
// handed to the reader in content order, so the bytes read never depend on
// the number of threads.
//
// Writing. A BgzfWriter cuts its stream into members by the bytes written
// alone and deflates each on its own, so its output is the same whether the
// blocks are deflated inline or by any number of DeflatePool threads.
#pragma once

#include "bgzf_writer.h"
#include "byte_source.h"
#include "gzip_index.h"
