// Convert on any bytes: it must not crash, must write one line of JSON with
// one space after each colon and comma and a single final "\n", and must
// not depend on how the input is split into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "converter/converter.h"
#include "converter/unicode.h"

namespace {

// Checks the JSON forms Convert writes: strings (escapes, well-formed UTF-8,
// none of < > & U+2028 U+2029 raw), objects and arrays with ", " and ": ".
// No recursion, so deep documents are checked too.
class Checker {
public:
    explicit Checker(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

    bool Valid() {
        if (!value()) return false;
        for (;;) {
            if (stack_.empty()) return p_ == end_;
            const char open = stack_.back();
            if (eat(open == '{' ? '}' : ']')) {
                stack_.pop_back();
                continue;
            }
            if (!eat(',') || !eat(' ')) return false;
            if (open == '{' && !member()) return false;
            if (open == '[' && !value()) return false;
        }
    }

private:
    bool eat(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool member() { return string() && eat(':') && eat(' ') && value(); }
    // One value; an object or array is left open on the stack after its first item.
    bool value() {
        if (p_ == end_) return false;
        if (*p_ == '"') return string();
        if (eat('{')) {
            stack_.push_back('{');
            return member();  // the layout never writes an empty object
        }
        if (eat('[')) {
            stack_.push_back('[');
            return value();  // nor an empty array
        }
        return false;
    }
    bool string() {
        if (!eat('"')) return false;
        while (p_ != end_) {
            const auto b = static_cast<unsigned char>(*p_);
            if (b == '"') {
                ++p_;
                return true;
            }
            if (b < 0x20 || b == '<' || b == '>' || b == '&') return false;
            if (b == '\\') {
                if (++p_ == end_) return false;
                const char e = *p_++;
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i, ++p_)
                        if (p_ == end_ || std::string_view("0123456789abcdef").find(*p_) == std::string_view::npos)
                            return false;
                } else if (std::string_view("\"\\tnr").find(e) == std::string_view::npos) {
                    return false;
                }
                continue;
            }
            if (b < 0x80) {
                ++p_;
                continue;
            }
            const auto s = converter::decodeUtf8(reinterpret_cast<const unsigned char*>(p_),
                                                 reinterpret_cast<const unsigned char*>(end_));
            if (s.len == 1 || s.cp == 0x2028 || s.cp == 0x2029) return false;
            p_ += s.len;
        }
        return false;
    }

    const char* p_;
    const char* end_;
    std::vector<char> stack_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    converter::MemoryStream whole(xml);
    const std::string json = converter::Convert(whole);
    if (json.empty() || json.back() != '\n' || json.find('\n') != json.size() - 1) std::abort();
    if (!Checker(std::string_view(json).substr(0, json.size() - 1)).Valid()) std::abort();
    converter::MemoryStream bytewise(xml, 1);
    if (converter::Convert(bytewise) != json) std::abort();
    return 0;
}
