#include "converter/converter.h"

#include <memory>

#include "converter/decoder.h"
#include "converter/encoder.h"
#include "converter/struct.h"

namespace converter {

std::string Convert(InputStream& input, const Limits& limits) {
    // On the heap: the caller's stack may be a small coroutine stack.
    auto tree = std::make_unique<Tree>();
    Node& root = tree->NewNode();
    Decoder decoder = NewDecoder(input, *tree, limits);
    decoder.Decode(root);

    std::string out;
    out.reserve(decoder.JsonSizeHint() + decoder.JsonSizeHint() / 8);
    Encoder encoder = NewEncoder(out);
    encoder.Encode(&root);
    return out;
}

}  // namespace converter
