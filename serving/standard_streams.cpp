#include "serving/standard_streams.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quillon::serving {

bool fillClosedStandardStreams() {
#ifdef _WIN32
    return false;
#else
    bool outputClosed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            outputClosed = outputClosed || fd == 1;
            // The lowest free descriptor: this one, as those below it are open.
            const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened != fd && opened >= 0) {
                close(opened);
            }
        }
    }
    return outputClosed;
#endif
}

}  // namespace quillon::serving
