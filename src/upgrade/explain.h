#pragma once
#include <string>

namespace ostrel {

// What a front end adds below a refused Start's text so that it says why: the file's size and
// the accepted sizes, that it is empty or a folder. Empty when the text says enough already.
// bootloaderChoice names how the technician marks a boot loader ("the box ticked").
std::string RefusalDetail(const std::string& refusal, const std::string& imagePath,
                          const std::string& bootloaderChoice);

// A YMODEM transmitter's result code in words, or null for a code it does not give.
const char* YmodemErrorMeaning(int code);

} // namespace ostrel
