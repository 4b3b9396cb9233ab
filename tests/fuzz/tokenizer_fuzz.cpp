// Feeds the input whole and in reads of sizes taken from its first bytes, and
// aborts when the token sequences differ: what is delivered must never depend
// on how the document arrives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "converter/stream.h"
#include "converter/tokenizer.h"

namespace {

class SplitStream final : public converter::InputStream {
public:
    SplitStream(std::string_view bytes, std::string_view sizes) : bytes_(bytes), sizes_(sizes) {}
    converter::ReadResult Read(char* buf, std::size_t n) override {
        if (bytes_.empty()) return {converter::ReadResult::End, 0};
        std::size_t take = std::min(n, bytes_.size());
        if (!sizes_.empty()) {
            take = std::min<std::size_t>(
                take, 1 + static_cast<unsigned char>(sizes_[i_++ % sizes_.size()]) % 64);
        }
        std::memcpy(buf, bytes_.data(), take);
        bytes_.remove_prefix(take);
        return {converter::ReadResult::Data, take};
    }

private:
    std::string_view bytes_, sizes_;
    std::size_t i_ = 0;
};

std::string tokens(std::string_view xml, std::string_view sizes, const converter::Limits& l) {
    SplitStream s(xml, sizes);
    converter::Tokenizer t(s, l);
    std::string out;
    for (;;) {
        const auto& tok = t.Next();
        out += static_cast<char>('0' + static_cast<int>(tok.kind));
        if (tok.kind == converter::TokenKind::None) break;
        out.append(tok.local).append(1, '\0').append(tok.text).append(1, '\0');
        for (const auto& a : tok.attributes)
            out.append(a.local).append(1, '=').append(a.value).append(1, '\0');
    }
    if (t.Next().kind != converter::TokenKind::None) std::abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::string_view sizes = all.substr(0, 3);
    const std::string_view xml = all.substr(3);
    converter::Limits l;
    l.maxNameBytes = 40;  // small caps so that they are met too
    l.maxTextBytes = 200;
    if (tokens(xml, {}, l) != tokens(xml, sizes, l)) std::abort();
    return 0;
}
