#pragma once
// Undoes the "gzip" content coding of a response body, a piece at a time,
// never writing more than the caller's buffer holds: a few kilobytes in can
// inflate to megabytes, so output is bounded per call, not per input.
//
// Members written one after another continue as one stream, as gzip readers
// commonly do. Anything else after a member, a corrupt stream and a stream
// cut short before a member's trailer are failures. No input at all is an
// empty body, not a failure. Never throws; a failure is final.

#include <zlib.h>

#include <cstddef>
#include <string_view>

namespace service::fetch {

class Gunzip {
public:
    Gunzip();
    ~Gunzip();
    Gunzip(const Gunzip&) = delete;
    Gunzip& operator=(const Gunzip&) = delete;

    struct Step {
        std::size_t consumed = 0;  // bytes of `in` taken
        std::size_t produced = 0;  // bytes written to `out`
    };
    // Inflates from `in` into out[0, n) until `out` is full, `in` is used up
    // (zlib may still hold output: call again with no input) or it fails.
    Step Inflate(std::string_view in, char* out, std::size_t n);

    bool Failed() const { return failed_; }
    // Whether the body may end here: no member is begun and not finished.
    bool AtBoundary() const { return !failed_ && !inMember_; }

private:
    z_stream z_{};
    bool failed_ = false;
    bool inMember_ = false;
};

}  // namespace service::fetch
