#pragma once
#include <string>

namespace ostrel::win32 {

// The caption of message boxes that name no other: the executable's file name without its
// extension.
std::string ApplicationName();

} // namespace ostrel::win32
