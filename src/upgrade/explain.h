#pragma once
#include "board/layout.h"

#include <cstdint>
#include <string>

namespace ostrel {

// What a front end adds below a refused Start's text so that it says why: the file's size and
// the accepted sizes, that it is empty or a folder. Empty when the text says enough already.
// bootloaderChoice names how the technician marks a boot loader ("the box ticked").
// The sizes are the layout's.
std::string RefusalDetail(const std::string& refusal, const std::string& imagePath,
                          const std::string& bootloaderChoice, const Layout& layout = BuiltInLayout());

// A serial port that would not open: the system's text first, then which port it was.
std::string OpenFailureText(const std::string& systemText, const std::string& port);

// What the technician can do when another program holds the TFTP port; holder names it
// ("NAME (process PID)") or, when it cannot be seen, says how to find it.
std::string PortHeldAdvice(std::uint16_t port, const std::string& holder);

// Why the network page cannot be used: the TFTP server's failure, the fix (may be empty), and
// that the serial page works without it. Lines end in "\n".
std::string NetworkPageUnavailable(const std::string& failure, const std::string& fix);

// Beneath "The serial line damages what is typed": which line, that it never ran, what to check.
std::string DamagedLineDetail(const std::string& line);

// A YMODEM transmitter's result code in words, or null for a code it does not give.
const char* YmodemErrorMeaning(int code);

} // namespace ostrel
