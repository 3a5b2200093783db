/*
 * Writes each line with plain write calls and no buffer of its own, so the whole line has been
 * handed to the system when Add returns; with an empty path fd stays -1 and Add does nothing.
 */
#include "sim/run_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace routersim {

RunLog::RunLog(const std::string& path) : path(path)
{
    if (path.empty())
        return;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot make the run log " + path + ": " + std::strerror(errno));
}

RunLog::~RunLog()
{
    if (fd >= 0)
        ::close(fd);
}

void RunLog::Add(const std::string& line) const
{
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    std::size_t done = 0;
    // write may take just a part of the text or be interrupted by a signal, so the loop goes on
    // from done.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("cannot write the run log " + path + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace routersim
