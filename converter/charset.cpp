/*
 * Adapts the C charset shim for the converter: CharsetDecoder owns one shim decoder, and
 * CharsetStream is an input stream that pulls raw bytes from an upstream stream, decodes them to
 * UTF-8 and hands them out. Bytes already read before the charset was known are passed in as
 * pending and decoded first. Read serves small requests through a carry buffer, because the shim
 * needs room for a whole character, and otherwise decodes straight into the caller's buffer. End
 * is reported only after the last call with last set has flushed the decoder.
 */
#include "converter/charset.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace converter {
namespace {

// Upstream read size; raw_ grows past it only when pending is larger.
constexpr std::size_t kRawChunk = 64 * 1024;

const std::uint8_t* bytes(const char* p) { return reinterpret_cast<const std::uint8_t*>(p); }

}  // namespace

// When the shim does not know the label, handle_ stays null and Name returns an empty string.
CharsetDecoder CharsetDecoder::ForLabel(std::string_view label) {
    // The shim takes no null pointer, even for an empty label.
    static const char kEmpty = 0;
    CharsetDecoder d;
    d.handle_.reset(
        charset_decoder_new(bytes(label.empty() ? &kEmpty : label.data()), label.size()));
    return d;
}

std::string CharsetDecoder::Name() const {
    if (!handle_) return {};
    std::uint8_t name[32];
    const std::size_t n = charset_decoder_name(handle_.get(), name);
    return std::string(reinterpret_cast<const char*>(name), n);
}

// The shim rewrites both lengths in place: on return srcLen is bytes consumed and dstLen bytes
// produced.
CharsetDecoder::Step CharsetDecoder::Decode(std::span<const char> src, std::span<char> dst,
                                            bool last) {
    static const char kEmpty = 0;
    std::size_t srcLen = src.size();
    std::size_t dstLen = dst.size();
    const std::uint32_t status =
        charset_decoder_decode(handle_.get(), bytes(src.empty() ? &kEmpty : src.data()), &srcLen,
                               reinterpret_cast<std::uint8_t*>(dst.data()), &dstLen, last ? 1 : 0);
    return {srcLen, dstLen, status == CHARSET_OUTPUT_FULL};
}

// raw_ holds at least all of pending, which fills raw_ from its start up to rawEnd_.
CharsetStream::CharsetStream(CharsetDecoder decoder, InputStream& upstream,
                             std::string_view pending, bool upstreamDone)
    : decoder_(std::move(decoder)),
      upstream_(upstream),
      raw_(std::max(kRawChunk, pending.size())),
      rawEnd_(pending.size()),
      upstreamDone_(upstreamDone) {
    if (!pending.empty()) std::memcpy(raw_.data(), pending.data(), pending.size());
}

ReadResult CharsetStream::Read(char* buf, std::size_t n) {
    // The shim needs room for a whole character: a smaller read is served
    // from a little carry buffer.
    if (carryPos_ == carryLen_ && n < carry_.size()) {
        const ReadResult r = decodeInto(carry_.data(), carry_.size());
        if (r.status != ReadResult::Data) return r;
        carryPos_ = 0;
        carryLen_ = r.count;
    }
    // Leftover carried bytes go out before any new decoding, keeping output in order.
    if (carryPos_ < carryLen_) {
        const std::size_t take = std::min(n, carryLen_ - carryPos_);
        std::memcpy(buf, carry_.data() + carryPos_, take);
        carryPos_ += take;
        return {ReadResult::Data, take};
    }
    return decodeInto(buf, n);
}

ReadResult CharsetStream::decodeInto(char* buf, std::size_t n) {
    // A step may consume input yet write nothing, for example a multi-byte sequence split across
    // upstream chunks, so the loop refills and retries.
    while (!flushed_) {
        if (rawPos_ == rawEnd_ && !upstreamDone_) {
            const ReadResult r = upstream_.Read(raw_.data(), raw_.size());
            if (r.status == ReadResult::Data) {
                rawPos_ = 0;
                rawEnd_ = r.count;
            } else {
                upstreamDone_ = true;  // a failed read ends the document like its end
            }
        }
        const auto step =
            decoder_.Decode(std::span<const char>(raw_.data() + rawPos_, rawEnd_ - rawPos_),
                            std::span<char>(buf, n), upstreamDone_);
        rawPos_ += step.read;
        // Only a final call that consumed everything without filling dst has emitted the decoder's
        // last bytes; a full dst needs another call with last set.
        if (upstreamDone_ && !step.outputFull && rawPos_ == rawEnd_) flushed_ = true;
        if (step.written > 0) return {ReadResult::Data, step.written};
    }
    // Reached only after the flush, so a truncated final sequence is never lost.
    return {ReadResult::End, 0};
}

}  // namespace converter
