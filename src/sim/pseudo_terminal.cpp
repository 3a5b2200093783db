/*
 * Opens a pseudo-terminal pair, sets the line up through a briefly opened slave and keeps just the
 * non-blocking master, which the destructor closes.
 */
#include "sim/pseudo_terminal.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace routersim {
namespace {

[[noreturn]] void Fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

PseudoTerminal::PseudoTerminal()
{
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        Fail("posix_openpt");
    // A constructor that throws gets no destructor call, so the catch block has to close the
    // master.
    try {
        char name[128];
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
            Fail("preparing the pseudo-terminal");
        slavePath = name;
        const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0)
            Fail("opening the pseudo-terminal's slave");
        termios settings{};
        // cfmakeraw returns nothing, so the comma expression gives the chain its true value; a
        // call that fails ends the chain and leaves its errno.
        const bool set = ::tcgetattr(slave, &settings) == 0 && (::cfmakeraw(&settings), true) &&
                         ::cfsetispeed(&settings, B115200) == 0 && ::cfsetospeed(&settings, B115200) == 0;
        settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
        settings.c_cflag |= CS8 | CLOCAL | CREAD;
        // The error is kept here because close may change errno before the failure is reported.
        const int error = set && ::tcsetattr(slave, TCSANOW, &settings) == 0 ? 0 : errno;
        ::close(slave);  // the settings stay while the master is open
        if (error != 0) {
            errno = error;
            Fail("setting the pseudo-terminal to 115200 8N1");
        }
        if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0)
            Fail("fcntl");
    } catch (...) {
        ::close(master);
        throw;
    }
}

PseudoTerminal::~PseudoTerminal()
{
    ::close(master);
}

}  // namespace routersim
