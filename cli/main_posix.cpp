#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cli/main.h"

namespace {

// A service manager or a careless script may start us with standard input, output or error
// closed (`>&- 2>&-`): the next file opened would take that number, and what we print would go
// there, to the camera's port between its packets. /dev/null takes each closed one first.
void FillClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened > fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    FillClosedStandardStreams();
    return cli::Main(std::vector<std::string>(argv + 1, argv + argc));
}
