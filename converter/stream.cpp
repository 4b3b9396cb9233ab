/*
 * Hands out the held bytes front first, at most n, and at most chunk when it is nonzero, per read,
 * then End once all are consumed.
 */
#include "converter/stream.h"

#include <algorithm>
#include <cstring>

namespace converter {

ReadResult MemoryStream::Read(char* buf, std::size_t n) {
    if (bytes_.empty()) return {ReadResult::End, 0};
    std::size_t take = std::min(n, bytes_.size());
    if (chunk_ != 0) take = std::min(take, chunk_);
    std::memcpy(buf, bytes_.data(), take);
    bytes_.remove_prefix(take);
    return {ReadResult::Data, take};
}

}  // namespace converter
