// Saving copies of the four kinds, and results held back until published:
// what the read files written beside the passes rest on.
#include "read_kinds.h"

#include "base.h"
#include "kind_testing.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace {

using namespace kind_testing;

std::string fixture(const TempDir& dir, Kind kind, const std::string& content, const std::string& name = "in") {
    const std::string path = dir.file(name);
    if (compressed(kind))
        write_gz(path, content);
    else
        write_plain(path, content);
    return path;
}

std::string saved_content(Kind kind, const std::string& path) {
    return compressed(kind) ? read_gz(path) : read_plain(path);
}

// The positions of the valid reads that a stream of the file yields.
std::vector<uint64_t> streamed_positions(ReadFile& file) {
    std::vector<uint64_t> at;
    while (!file.get_next_read().empty() && at.size() < 100) at.push_back(file.get_read_pos());
    return at;
}

std::string records_of(Kind kind, const std::set<int>& which, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        if (!which.count(i)) continue;
        std::string seq(static_cast<size_t>(i + 2), 'C');
        seq[0] = 'A';
        text.append(fasta(kind) ? ">r" : "@r").append(std::to_string(i)).append("\n").append(seq).append("\n");
        if (!fasta(kind)) text.append("+\n").append(seq.size(), 'I').append("\n");
    }
    return text;
}

BooleanVector only(const ReadFile& file, const std::set<int>& bits) {
    BooleanVector v(file.get_bv());
    v.reset_all_false();
    for (int i : bits) v.set_bit(static_cast<uint64_t>(i));
    return v;
}

TEST(SeqFile, SavingCopyWritesTheValidSetOfItsTime) {
    // The copy is made after one apply_bv; the original then gets another
    // valid set and is streamed while the copy saves in another thread.
    TempDir dir;
    std::filesystem::create_directory(dir.file("copy"));
    std::filesystem::create_directory(dir.file("orig"));
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(kind_name(kind));
        const std::string path = fixture(dir, kind, records_of(kind, {0, 1, 2, 3, 4, 5}, 6));
        auto file = open_kind(kind, path);
        file->apply_bv(only(*file, {1, 3, 4}));
        auto copy = file->saving_copy();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->nb_valid_reads(), 3u);
        file->apply_bv(only(*file, {0}));
        file->rewind();
        std::thread saver([&] { copy->save(dir.file("copy"), "B", {}); });
        const std::vector<uint64_t> streamed = streamed_positions(*file);
        saver.join();
        EXPECT_EQ(streamed, std::vector<uint64_t>{0});
        const std::string name = "/in_in_B"s + extension(kind);
        EXPECT_EQ(saved_content(kind, dir.file("copy") + name), records_of(kind, {1, 3, 4}, 6));
        file->save(dir.file("orig"), "B", {});
        EXPECT_EQ(saved_content(kind, dir.file("orig") + name), records_of(kind, {0}, 6));
    }
}

TEST(SeqFile, SavingCopyOnlyOfTheFileStillThere) {
    // A plain file read through its open descriptor: once another file has
    // taken its path, a copy would read that one, so there is none; nor of
    // a file whose path is gone.
    TempDir dir;
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(kind_name(kind));
        const std::string path = fixture(dir, kind, records_of(kind, {0, 1, 2}, 3), "x");
        auto file = open_kind(kind, path);
        const std::string other = fixture(dir, kind, records_of(kind, {0, 2}, 3), "y");
        ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
        EXPECT_EQ(file->saving_copy() == nullptr, !compressed(kind));
        ASSERT_EQ(::unlink(path.c_str()), 0);
        EXPECT_EQ(file->saving_copy(), nullptr);
    }
}

TEST(SeqFile, HeldResultsAppearOnlyWhenPublished) {
    // A save given a hold closes its result under a temporary name; publish
    // renames it, a hold that goes removes it, and after stop every write
    // fails. The hold is the save's argument, so a save in another thread
    // than the one that made the hold holds all the same.
    enum End { publish, drop, stop };
    for (Kind kind : kAllKinds) {
        for (End end : {publish, drop, stop}) {
            for (bool other_thread : {false, true}) {
                SCOPED_TRACE(std::string(kind_name(kind)) + " " + std::to_string(end) +
                             (other_thread ? " in another thread" : ""));
                TempDir in, out;
                auto file = open_kind(kind, fixture(in, kind, records_of(kind, {0, 1, 2}, 3)));
                const std::string result = out.file("in_in_B"s + extension(kind));
                std::string failure;
                {
                    ResultHold hold;
                    SaveSettings how;
                    how.hold = &hold;
                    if (end == stop) hold.stop();
                    const auto save = [&] {
                        const FailuresReturned returned;
                        try {
                            file->save(out.path(), "B", how);
                        } catch (const FatalError& fatal) {
                            failure = fatal.message;
                        }
                    };
                    if (other_thread) {
                        std::thread saver(save);
                        saver.join();
                    } else {
                        save();
                    }
                    if (end != stop) {
                        ASSERT_EQ(out.names().size(), 1u);
                        EXPECT_EQ(out.names()[0].substr(0, 1), ".");  // a temporary, complete
                    }
                    if (end == publish) {
                        std::string message;
                        EXPECT_TRUE(hold.publish(message)) << message;
                        EXPECT_EQ(saved_content(kind, result), records_of(kind, {0, 1, 2}, 3));
                    }
                }
                EXPECT_EQ(failure, end == stop ? write_message(kind, result) : "");
                EXPECT_EQ(out.names(), end == publish ? std::vector<std::string>{base_name(result)}
                                                      : std::vector<std::string>{});
            }
        }
    }
}

}  // namespace
