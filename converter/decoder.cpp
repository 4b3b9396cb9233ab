#include "converter/decoder.h"

#include <algorithm>
#include <new>

#include "converter/tokenizer.h"
#include "converter/unicode.h"

namespace converter {

namespace {

// Per key and separator in the JSON text, beside the key itself.
constexpr std::size_t kEntryOverhead = 10;
// The content key and its separator, or an empty leaf's quotes.
constexpr std::size_t kTextOverhead = 14;
// Tree bytes per node, key or text beyond the bytes of names and texts:
// the record, a key's entry and alignment.
constexpr std::size_t kRecordBytes = 64;
// The JSON text is reserved ahead in steps of at least this.
constexpr std::size_t kHintStep = std::size_t{64} << 10;

std::string_view trimWellFormed(std::string_view text);

}  // namespace

void Decoder::Decode(Node& root) {
    if (attributeKeyPrefix.empty()) attributeKeyPrefix.push_back('-');
    Account& account = tree_.account();
    Tokenizer tokenizer(input_, limits_, &account);

    // Open elements are their own frames (Node::Open), so depth costs nothing
    // beyond the nodes themselves.
    Node* current = &root;
    std::size_t nodes = 0;
    jsonHint_ = kTextOverhead;
    // The hint before the open top-level element: what is dropped at a stop
    // inside it must not size the answer.
    std::size_t hintOutside = jsonHint_;

    // The JSON text is written while the tree is still held: it is reserved
    // as the tree grows, so a conversion that could not hold both stops while
    // it can still stop. The first step goes unreserved: a small text is
    // charged only once written.
    auto hintFits = [&] {
        if (jsonHint_ <= hintCharged_ + kHintStep) return true;
        const std::size_t want = jsonHint_ + std::max(kHintStep, jsonHint_ / 4);
        if (!account.TryCharge(want - hintCharged_)) return false;
        hintCharged_ = want;
        return true;
    };

    for (;;) {
        const Token& t = tokenizer.Next();
        switch (t.kind) {
            case TokenKind::None:
                if (current != &root) jsonHint_ = hintOutside;
                return;
            case TokenKind::StartElement: {
                // Room for the whole tag first: a cap or the shared budget
                // reached stops reading here, like a failed read.
                std::size_t bytes = kRecordBytes + t.local.size();
                for (const Attribute& a : t.attributes)
                    bytes += kRecordBytes + attributeKeyPrefix.size() + a.local.size() + a.value.size();
                nodes += 1 + t.attributes.size();
                if (nodes > limits_.maxNodes || !tree_.Reserve(bytes) || !hintFits()) {
                    if (current != &root) jsonHint_ = hintOutside;
                    return;
                }
                if (current == &root) hintOutside = jsonHint_;
                Node& n = tree_.NewNode();
                for (const Attribute& a : t.attributes) {
                    const Key& key = tree_.Intern(attributeKeyPrefix, a.local);
                    Node& value = tree_.NewNode();
                    if (!a.value.empty()) value.Data = tree_.NewText(a.value);
                    n.AddChild(key, value);
                    jsonHint_ += key.text.size() + kEntryOverhead + a.value.size();
                }
                n.Open(tree_.Intern({}, t.local), current);
                current = &n;
                break;
            }
            case TokenKind::EndElement: {
                // The tokenizer pairs tags, so this closes current; a stray end
                // tag would be a tokenizer fault, and reading stops there.
                if (current == &root) return;
                Node* parent = current->openParent();
                const Key& label = *current->key();
                parent->AddChild(label, *current);
                jsonHint_ += label.text.size() + kEntryOverhead;
                current = parent;
                break;
            }
            case TokenKind::CharData: {
                const std::string_view trimmed = t.blank ? std::string_view() : trimWellFormed(t.text);
                if (!tree_.Reserve(kRecordBytes + trimmed.size()) || !hintFits()) {
                    if (current != &root) jsonHint_ = hintOutside;
                    return;
                }
                const std::size_t before = current->Data.view().size();
                current->Data = trimmed.empty() ? TextRef{} : tree_.NewText(trimmed);
                jsonHint_ += trimmed.size();
                jsonHint_ -= before;
                if (before == 0 && !trimmed.empty()) jsonHint_ += kTextOverhead;
                break;
            }
            case TokenKind::Comment:
            case TokenKind::ProcInst:
            case TokenKind::Directive:
                break;
        }
    }
}

// ---- Trimming -------------------------------------------------------------------

namespace {

// Whether [p, end) is well-formed UTF-8; ASCII is skipped eight bytes at a time.
bool wellFormed(const unsigned char* p, const unsigned char* end) {
    while (p != end) {
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const Utf8Step s = decodeUtf8(p, end);
        if (s.len == 1) return false;
        p += s.len;
    }
    return true;
}

// The code point that ends at end, as forward decoding from the start would
// read it: a lead byte always starts a fresh sequence, so a well-formed
// sequence that ends exactly at end is the last code point; otherwise the
// last byte alone is an ill-formed one.
Utf8Step lastCodePoint(const unsigned char* begin, const unsigned char* end) {
    const unsigned char last = end[-1];
    if (last < 0x80) return {last, 1};
    for (std::uint32_t back = 2; back <= 4 && end - begin >= back; ++back) {
        const unsigned char* lead = end - back;
        if ((*lead & 0xC0) != 0x80) {
            if (*lead >= 0xC0) {
                const Utf8Step s = decodeUtf8(lead, end);
                if (s.len == back) return s;
            }
            break;
        }
    }
    return {kReplacement, 1};
}

// The significant middle of text, as [first, last); first == last when there is none.
void trimEnds(std::string_view text, const unsigned char*& firstOut, const unsigned char*& lastOut) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = begin + text.size();
    const unsigned char* first = begin;
    while (first != end) {
        if (*first < 0x80) {
            if (isSignificantAscii(*first)) break;
            ++first;
            continue;
        }
        const Utf8Step s = decodeUtf8(first, end);
        if (isSignificant(s.cp)) break;
        first += s.len;
    }
    firstOut = lastOut = first;
    if (first == end) return;
    const unsigned char* last = end;  // one past the last significant code point
    for (;;) {
        const Utf8Step s = lastCodePoint(first, last);
        if (s.len == 1 && s.cp < 0x80 ? isSignificantAscii(static_cast<unsigned char>(s.cp))
                                        : isSignificant(s.cp))
            break;
        last -= s.len;
    }
    lastOut = last;
}

// Text the tokenizer delivers is well-formed UTF-8: no need to check it again.
std::string_view trimWellFormed(std::string_view text) {
    const unsigned char *first, *last;
    trimEnds(text, first, last);
    return {reinterpret_cast<const char*>(first), static_cast<std::size_t>(last - first)};
}

}  // namespace

std::string_view trimNonGraphic(std::string_view text, std::string& scratch) {
    const unsigned char *first, *last;
    trimEnds(text, first, last);
    if (first == last) return {};
    if (wellFormed(first, last))
        return {reinterpret_cast<const char*>(first), static_cast<std::size_t>(last - first)};
    scratch.clear();
    for (const unsigned char* p = first; p != last;) {
        if (*p < 0x80) {
            scratch += static_cast<char>(*p++);
            continue;
        }
        const Utf8Step s = decodeUtf8(p, last);
        if (s.len == 1)
            scratch += "\xEF\xBF\xBD";
        else
            scratch.append(reinterpret_cast<const char*>(p), s.len);
        p += s.len;
    }
    return scratch;
}

std::string trimNonGraphic(std::string_view text) {
    std::string scratch;
    return std::string(trimNonGraphic(text, scratch));
}

}  // namespace converter
