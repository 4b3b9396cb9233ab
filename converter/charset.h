#pragma once
// Character-set decoders looked up by WHATWG encoding label, over the Rust
// shim in charset-rs. They turn bytes into UTF-8 with U+FFFD in place of
// malformed input and never fail; they never sniff or strip a byte-order mark.
//
// CharsetStream puts a decoder in front of another InputStream, so that the
// tokenizer can go on reading UTF-8 after an XML declaration names another
// character set.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "converter/charset-rs/include/charset.h"
#include "converter/stream.h"

namespace converter {

template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

class CharsetDecoder {
public:
    // Surrounding white space and letter case are ignored; the result is
    // empty (false) when the label is unknown.
    static CharsetDecoder ForLabel(std::string_view label);

    explicit operator bool() const { return handle_ != nullptr; }
    // Canonical name of the encoding, e.g. "windows-1252".
    std::string Name() const;

    struct Step {
        std::size_t read;
        std::size_t written;
        bool outputFull;  // dst filled before all of src was read
    };
    // dst must hold at least 4 bytes. `last` says src ends the stream.
    Step Decode(std::span<const char> src, std::span<char> dst, bool last);

private:
    std::unique_ptr<charset_decoder, FreeWith<charset_decoder_free>> handle_;
};

// Reads `upstream` through a decoder. `pending` holds bytes already taken
// from upstream that come first; `upstreamDone` says upstream has already
// reported End or Failed and must not be read again. Ends (End) once
// upstream is done and the decoder is flushed; never reports Failed.
class CharsetStream final : public InputStream {
public:
    CharsetStream(CharsetDecoder decoder, InputStream& upstream, std::string_view pending,
                  bool upstreamDone);
    ReadResult Read(char* buf, std::size_t n) override;

private:
    ReadResult decodeInto(char* buf, std::size_t n);

    CharsetDecoder decoder_;
    InputStream& upstream_;
    std::vector<char> raw_;
    std::size_t rawPos_ = 0;
    std::size_t rawEnd_ = 0;
    bool upstreamDone_;
    bool flushed_ = false;
    std::array<char, 4> carry_{};
    std::size_t carryPos_ = 0;
    std::size_t carryLen_ = 0;
};

}  // namespace converter
