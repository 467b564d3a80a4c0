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
