// Result files that appear whole or not at all.
//
// A result is written under a temporary name in its own folder (so that the
// rename stays within one file system) and renamed over its final name only
// once it is complete and closed without error: a run that is killed, fails
// or runs out of space leaves no result that looks complete, and two runs
// writing one folder never mix their bytes in one file. Only a regular file,
// or a name not yet taken, is replaced this way; a regular file keeps its
// permission bits, a new one gets the mode given less the umask. A symlink to
// a regular file is followed: its target is replaced and the link stays. A
// path that exists and is not a regular file (a device such as /dev/null, a
// FIFO, a folder) is opened in place as it stands and never renamed over.
//
// Ownership: the ResultFile owns the descriptor; writers write through fd()
// and never close it. Until commit, the temporary is removed by discard, by
// the destructor, and by die (remove_unfinished_results), whichever thread
// the result belongs to.
#pragma once

#include <string>
#include <sys/types.h>

class ResultFile {
public:
    ResultFile() = default;
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;
    ~ResultFile();  // discards an uncommitted result

    // Opens the result at path for writing; access is O_WRONLY or O_RDWR.
    // False, with errno set, when nothing could be created or opened.
    bool open(const std::string& path, int access, mode_t mode);
    int fd() const { return fd_; }
    // True when the path is written as it stands (not a regular file).
    bool in_place() const { return temp_.empty(); }

    // Closes the descriptor, checking the close, and renames the temporary
    // over the result. False, with errno set, on a failure; the temporary is
    // then removed and the result left as it was.
    bool commit();
    // Closes the descriptor and removes the temporary.
    void discard();

private:
    std::string target_;  // the file renamed over (the path, or a symlink's target)
    std::string temp_;    // empty when written in place
    int fd_ = -1;
};

// Removes the temporaries of every result not yet committed, in any thread.
// die calls it before the process ends.
void remove_unfinished_results();
