#pragma once

#include <string>

#include "platform/windows/win32.h"

namespace si::platform::win32 {

// The description of a trust-check result: the system's text followed by the code in hex,
// e.g. "No signature was present in the subject. (0x800B0100)". Where the system has no text
// (Wine has almost none for these codes), the common Authenticode answers get a fixed
// English description, and any other code reads "error 0x...".
std::string describe_trust_result(LONG result);

}  // namespace si::platform::win32
