#include "cli/descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace voreld {

bool ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open() takes the lowest free descriptor, which is this one.
        const int got = ::open("/dev/null", O_RDWR);
        if (got < 0) return false;
        if (got != fd) { // cannot happen while fd is free; keep the table tidy anyway
            ::close(got);
            return false;
        }
    }
    return true;
}

} // namespace voreld
