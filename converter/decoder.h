#pragma once
// The XML reader: tokens -> tree.
//
// Decode pulls tokens until the tokenizer yields none (the end of the input,
// a failed read, a reached cap or the first unreadable token) and leaves
// under the root what was completed by then: elements are attached to their
// parent only at their end tag, so an element still open at the stop is
// dropped with all it holds. An open element's node is its own frame, so
// nesting costs neither stack nor memory beyond the nodes. Reading also
// stops, the same way, when Limits::maxNodes would be passed or when the
// tree's Account refuses a charge or tells this conversion to stop. Besides
// the tree, the account is charged ahead for the JSON text (HintCharged).

#include <string>
#include <string_view>

#include "converter/converter.h"
#include "converter/stream.h"
#include "converter/struct.h"

namespace converter {

class Decoder {
public:
    Decoder(InputStream& input, Tree& tree, const Limits& limits)
        : input_(input), tree_(tree), limits_(limits) {}

    void Decode(Node& root);

    std::string attributeKeyPrefix;

    // What the JSON text of the tree read so far may take, give or take
    // escapes: lets the writer size its buffer once.
    std::size_t JsonSizeHint() const { return jsonHint_; }
    // What was charged to the tree's account for the JSON text: the caller
    // releases it once the text has its own charge.
    std::size_t HintCharged() const { return hintCharged_; }

private:
    InputStream& input_;
    Tree& tree_;
    const Limits& limits_;
    std::size_t jsonHint_ = 0;
    std::size_t hintCharged_ = 0;
};

inline Decoder NewDecoder(InputStream& input, Tree& tree, const Limits& limits) {
    return Decoder(input, tree, limits);
}

// Drops from both ends of a UTF-8 text every code point that is not graphic
// or is white space. Returns a view into text, or into scratch when text is
// not well-formed UTF-8 (each ill-formed byte then reads as U+FFFD).
std::string_view trimNonGraphic(std::string_view text, std::string& scratch);
std::string trimNonGraphic(std::string_view text);

}  // namespace converter
