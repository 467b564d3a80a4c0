// Writers of the read files kept by save: every write and the close are
// checked, so an output is either complete or the process ends with the
// kind's message (a full disk, a file size limit: SIGXFSZ is ignored by the
// programs, so such a write fails with EFBIG). Each writes a ResultFile, so
// the read file appears under its name only once it is complete, or is
// handed to the hold of its SaveSettings; a write after that hold was
// stopped fails.
#pragma once

#include "base.h"
#include "seqfile.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class BgzfWriter;

// A plain file through one large buffer over a descriptor. Any failure to
// create, write or close it: "Cannot write on file " + path, then ": " and
// the system's reason when it gave one, then "\n".
class PlainRecordWriter {
public:
    PlainRecordWriter(const std::string& path, const SaveSettings& how);
    PlainRecordWriter(const PlainRecordWriter&) = delete;
    PlainRecordWriter& operator=(const PlainRecordWriter&) = delete;
    ~PlainRecordWriter();

    void write(std::string_view bytes);
    void close();

private:
    [[noreturn]] void fail(int error);
    void write_through(const char* p, size_t n);
    std::string failure(int error) const;

    std::string path_;
    ResultHold* hold_;
    ResultFile out_;
    std::unique_ptr<char[]> buf_;
    size_t used_ = 0;
};

// A blocked gzip file (see gz.h) at the libdeflate level of its SaveSettings,
// its blocks deflated by their pool, else in the calling thread. Any failure
// to create, write or close it: "Error, cannot open file " + path, then the
// system's reason as above, then "\n".
class GzRecordWriter {
public:
    GzRecordWriter(const std::string& path, const SaveSettings& how);
    GzRecordWriter(const GzRecordWriter&) = delete;
    GzRecordWriter& operator=(const GzRecordWriter&) = delete;
    ~GzRecordWriter();

    void write(std::string_view bytes);
    void close();

private:
    [[noreturn]] void fail(int error);
    std::string failure(int error) const;

    std::string path_;
    ResultHold* hold_;
    ResultFile file_;
    std::unique_ptr<BgzfWriter> out_;  // writes through file_'s descriptor
};
