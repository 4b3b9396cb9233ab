#pragma once
// Fault reports: what escaped a handler, and where it was thrown.
//
// Every throw on a thread records its call stack (a hook on the C++ runtime's
// throw entry), so the report can show the stack at the point of the throw,
// not at the catch, where it has already unwound.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace service::web {

// Return addresses of the most recent throw on this thread, innermost first
// (the throw site's caller chain); returns how many were copied.
std::size_t CapturedThrowFrames(void** out, std::size_t max);

// Inside a catch: the text of the exception being handled (what(), or its type).
std::string CurrentFaultText();

// The frames of the most recent throw on this thread, one entry each:
// "file:line (0xaddr)\n", then "\tfunction: source line\n" when the source
// file can be read.
std::string CapturedStackListing();

// The whole report as it goes to standard error, in one piece.
std::string FaultReport(std::string_view fault, std::string_view stack,
                        std::chrono::system_clock::time_point now);

}  // namespace service::web
