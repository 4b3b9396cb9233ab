#pragma once
// Texts the web layer writes: durations, dates and status reason phrases.

#include <chrono>
#include <string>
#include <string_view>

namespace service::web {

// A duration as "0s", "845ns", "845.2µs", "12.345678ms", "1.5s", "2m3s",
// "1h0m5s": the largest unit below one second, or h/m/s from one second up,
// with trailing zeros of the decimals dropped.
std::string DurationText(std::chrono::nanoseconds d);

// The "Date" header value: RFC 7231 IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

// Local time as "2006/01/02 - 15:04:05" (access log) and "2006/01/02 15:04:05 "
// (the standard logger's prefix, with its trailing space).
std::string LogTime(std::chrono::system_clock::time_point t);
std::string LoggerPrefix(std::chrono::system_clock::time_point t);

// The standard reason phrase of an HTTP status, or "" for an unknown one.
std::string_view StatusText(int code);

// Number of UTF-8 characters in `s` (a byte that starts no character counts
// as one), for the access log's minimum widths.
std::size_t CharCount(std::string_view s);

}  // namespace service::web
