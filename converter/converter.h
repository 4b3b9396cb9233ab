#pragma once
// The document converter's single entry.
//
// Convert reads an XML document from `input` until it ends, fails, or cannot
// be read further, and returns its JSON text: one line ending in "\n". It
// never throws for any input and never fails; a document cut short yields the
// top-level elements completed before the stop.

#include <string>

#include "converter/stream.h"

namespace converter {

// Caps on what one conversion may hold; reaching one stops reading exactly as
// a failed read would.
struct Limits {
    std::size_t maxInputBytes = std::size_t{256} << 20;  // after any decompression
    std::size_t maxTextBytes = std::size_t{64} << 20;    // one text run or attribute value
    std::size_t maxNameBytes = std::size_t{64} << 10;    // one element or attribute name
};

std::string Convert(InputStream& input, const Limits& limits = Limits{});

}  // namespace converter
