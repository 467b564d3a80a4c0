/*
 * Opens paths for reading only when they turn out to be regular files, and derives folders, names
 * and result paths from the text of a path alone, without asking the file system.
 */
#include "base.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

RegularFile open_regular_file(const std::string& path) {
    RegularFile file;
    // O_NONBLOCK only so that opening a FIFO returns at once; it is cleared
    // before any read (it has no effect on regular files anyway).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return file;
    struct stat st;
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        file.status = stated ? RegularFile::not_regular : RegularFile::cannot_stat;
        // close may overwrite errno, which after cannot_stat still holds the error of fstat.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return file;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file.status = RegularFile::opened;
    file.fd = fd;
    file.size = static_cast<uint64_t>(st.st_size);
    return file;
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Never empty: "r" gives ".", "/r" gives "/", "a/b/r" gives "a/b".
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Only the input loses its folder, and it keeps its extension: "out", "data/a.fq", "b", ".bv" give
// "out/a.fq_in_b.bv".
std::string result_path(const std::string& folder, const std::string& input, const std::string& other_name,
                        const char* extension) {
    return folder + "/" + base_name(input) + "_in_" + other_name + extension;
}
