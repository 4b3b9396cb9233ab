#pragma once
// Pull tokenizer for strict XML over a byte stream.
//
// Next() yields one token at a time. Every fault (malformed markup, an
// unknown entity, a character outside XML's Char production, invalid UTF-8,
// an unsupported version or unknown encoding in an XML declaration, a failed
// read, a cap in Limits reached, its Account refusing a charge or telling it
// to stop, input ending inside markup) makes it yield
// None, and None from then on. What is yielded never depends on how the
// input is split into reads. Tokens are views into the tokenizer's own
// buffers and stay valid until the next call.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "converter/budget.h"
#include "converter/converter.h"
#include "converter/stream.h"

namespace converter {

enum class TokenKind : std::uint8_t {
    None,  // the input ended or cannot be read further
    StartElement,
    EndElement,
    CharData,  // a run of text or one CDATA section: UTF-8, references replaced, line ends LF
    Comment,
    ProcInst,
    Directive,
};

struct Attribute {
    std::string_view local;  // local name: prefix dropped ("xmlns:p" gives "p", "xmlns" gives "xmlns")
    std::string_view value;  // references replaced, line ends normalised, nothing else changed
};

struct Token {
    TokenKind kind = TokenKind::None;
    std::string_view local;                 // StartElement, EndElement: the local name
    std::span<const Attribute> attributes;  // StartElement, in document order
    std::string_view text;                  // CharData
    bool blank = false;  // CharData: set only for text of spaces, tabs and LFs alone (indentation)
};

class Tokenizer {
public:
    // Charges `account`, or one of its own with Limits::maxInFlightBytes.
    Tokenizer(InputStream& input, const Limits& limits, Account* account = nullptr);
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    const Token& Next();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace converter
