// ReadFile: one sequence file of reads (FASTA or FASTQ, plain or gzip).
//
// A file counts its records when it is opened and keeps the set of valid
// reads as a BooleanVector with one bit per record (bit i = record i, zero
// based, in file order). get_next_read streams the sequences of the valid
// records in file order and returns an empty string at the end; read_pos is
// then the index of the record returned last. The text of the current record
// (its lines, each ended by one line feed) is in data, which save writes back.
#pragma once

#include "boolean_vector.h"

#include <cstdint>
#include <string>

class ReadFile {
public:
    virtual ~ReadFile();

    virtual std::string& get_next_read() = 0;
    virtual const std::string& get_data() const = 0;
    virtual void flush_next_read() = 0;
    virtual void tag_current_read() = 0;
    virtual void untag_current_read() = 0;
    virtual void rewind() = 0;
    virtual void save_bv(const std::string& path) = 0;
    virtual void save_bv() = 0;
    virtual void save(const std::string& folder, const std::string& other_name) = 0;
    virtual const uint64_t& get_nb_reads() const { return nb_reads; }
    virtual const uint64_t& get_read_pos() const { return read_pos; }
    virtual void tag(const uint64_t& i) = 0;
    virtual void untag(const uint64_t& i) = 0;
    virtual void set_bv_comment(const std::string& text) = 0;
    virtual const BooleanVector& get_bv() const { return bv; }
    virtual uint64_t nb_valid_reads() { return nb_valid; }
    virtual const std::string& get_fname() const { return fname; }
    virtual void apply_bv(const BooleanVector& vector);
    // The path that save(folder, other_name) writes, so that a run can check
    // every result path before it writes any.
    virtual std::string save_path(const std::string& folder, const std::string& other_name) const = 0;

protected:
    std::string fname;
    std::string data;
    std::string seq;
    uint64_t nb_valid = 0;
    uint64_t nb_returned = 0;
    uint64_t read_pos = 0;
    uint64_t nb_reads = 0;
    BooleanVector bv;
    bool first_read = true;
};

// The bytes after the last '/' of a path, or the whole path.
std::string base_name(const std::string& path);
