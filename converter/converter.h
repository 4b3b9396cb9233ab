#pragma once
// The document converter's single entry.
//
// Convert reads an XML document from `input` until it ends, fails, or cannot
// be read further, and returns its JSON text: one line ending in "\n". It
// never throws for any input and never fails; a document cut short yields the
// top-level elements completed before the stop.

#include <memory>
#include <string>

#include "converter/stream.h"

namespace converter {

// Caps on what one conversion may hold; reaching one stops reading exactly as
// a failed read would.
struct Limits {
    std::size_t maxInputBytes = std::size_t{256} << 20;  // after any decompression
    std::size_t maxTextBytes = std::size_t{64} << 20;    // one text run or attribute value
    std::size_t maxNameBytes = std::size_t{64} << 10;    // one element or attribute name
    std::size_t maxNodes = std::size_t{32} << 20;        // elements and attributes of one document
    // Process-wide: the bytes all conversions in flight may hold together
    // (trees, read buffers, JSON texts). When they would pass it, the one
    // grown the most stops, as at a failed read (converter/budget.h).
    std::size_t maxInFlightBytes = std::size_t{1} << 30;  // 1 GiB
};

std::string Convert(InputStream& input, const Limits& limits = Limits{});

class Account;

// A JSON text whose bytes still count against Limits::maxInFlightBytes until
// it is dropped: for a caller that holds the text while it writes it out.
struct Answer {
    Answer();
    Answer(Answer&&) noexcept;
    ~Answer();
    std::unique_ptr<Account> held;  // dies after the text
    std::string json;
};

// Convert, with the text's charge handed to the caller.
Answer ConvertHeld(InputStream& input, const Limits& limits = Limits{});

// Gives back the memory conversions keep warm for the next ones (finished
// trees' pages, layout scratch) and trims the heap. Thread-safe; conversions
// in flight are not affected. Cheap when there is nothing to give back, so
// it may be called from a timer, e.g. once a second while no conversion
// has started or ended.
void ReleaseIdleMemory();

// ReleaseIdleMemory, but only when no conversion is running, none has
// started or ended since the previous call, and it has not released since
// the last one ended (once per quiet spell): meant for a timer ticking about
// once a second. Returns whether it released.
bool ReleaseIdleMemoryIfQuiet();

}  // namespace converter
