#include "service/fetch/gunzip.h"

#include <algorithm>
#include <limits>

namespace service::fetch {

namespace {
constexpr int kGzipOnly = 16 + MAX_WBITS;  // a gzip header and trailer, never zlib's or raw
constexpr std::size_t kMaxSpan = std::numeric_limits<uInt>::max();
}  // namespace

// zlib allocates its 32 KiB window at the first output, not here.
Gunzip::Gunzip() { failed_ = inflateInit2(&z_, kGzipOnly) != Z_OK; }

Gunzip::~Gunzip() { inflateEnd(&z_); }

Gunzip::Step Gunzip::Inflate(std::string_view in, char* out, std::size_t n) {
    Step step;
    while (!failed_ && step.produced < n) {
        const std::size_t inLeft = in.size() - step.consumed;
        // Between members only new input starts the next one; inside one,
        // zlib may hold output that no new input is needed for.
        if (inLeft == 0 && !inMember_) break;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + step.consumed));
        z_.avail_in = static_cast<uInt>(std::min(inLeft, kMaxSpan));
        z_.next_out = reinterpret_cast<Bytef*>(out + step.produced);
        z_.avail_out = static_cast<uInt>(std::min(n - step.produced, kMaxSpan));
        if (inLeft > 0) inMember_ = true;
        const uInt inBefore = z_.avail_in, outBefore = z_.avail_out;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        step.consumed += inBefore - z_.avail_in;
        step.produced += outBefore - z_.avail_out;
        if (rc == Z_STREAM_END) {  // trailer checked: the next byte must begin a member
            inMember_ = false;
            inflateReset(&z_);
        } else if (rc == Z_BUF_ERROR) {
            break;  // no progress without more input
        } else if (rc != Z_OK) {
            failed_ = true;  // corrupt data, a bad header or trailer, out of memory
        }
    }
    return step;
}

}  // namespace service::fetch
