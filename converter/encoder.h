#pragma once
// The JSON writer: tree -> one line of JSON and a newline.
//
// A node without children is a string; any other node an object whose
// "#content" entry (its text, when not empty) comes first, followed by one
// entry per key in the order the keys were first added; a key with several
// nodes holds an array. The layout walks the tree with an explicit stack.

#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "converter/struct.h"

namespace converter {

class Encoder {
public:
    // With an account, what the output and the layout's scratch grow by is
    // charged to it (Account::Charge: the text must be whole). The output's
    // charge stays with the account; the scratch's goes with the Encoder.
    explicit Encoder(std::string& out, Account* account = nullptr);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Appends root's value and "\n" to the output; nothing at all when root
    // is null.
    void Encode(const Node* root);

    std::string contentKeyPrefix;

    // Drops the layout scratch kept for the next Encoder.
    static void ReleaseScratch();

private:
    // Pieces are written through a cursor into the output's spare room,
    // which `room` makes; the output gets its final length when Encode ends.
    void room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    }
    void grow(std::size_t n);
    void put(std::string_view s) {
        std::memcpy(cur_, s.data(), s.size());
        cur_ += s.size();
    }
    // For texts of any length; put is for the fixed pieces.
    void putText(std::string_view s) {
        copyBytes(cur_, s.data(), s.size());
        cur_ += s.size();
    }
    void write(std::string_view s) {
        room(s.size());
        put(s);
    }
    // sanitiseString into the output; text is one of the tree's, in its arena.
    void writeString(std::string_view text);
    void format(const Node& root);

    // The layout's stack of open objects and the grouped children they hold.
    // Taken from, and given back to, a process-wide spare so that deep or
    // wide trees write into memory already touched.
    struct Open {
        Grouper::Mark mark;
        std::size_t entry;  // the key whose list is being written
        std::uint32_t i;    // the place in that list
    };
public:
    struct Scratch {
        std::vector<Open> open;
        Grouper grouper;
    };

private:

    static std::unique_ptr<Scratch> takeScratch();

    // Charges what out_ and the scratch hold beyond what was charged so far.
    void charge();

    std::string& out_;
    char* cur_ = nullptr;
    char* end_ = nullptr;
    std::unique_ptr<Scratch> scratch_;
    Account* account_;
    std::size_t outCharged_ = 0;      // out_'s capacity, as charged
    std::size_t scratchCharged_ = 0;  // the scratch's growth, as charged
    std::size_t scratchSeen_ = 0;     // the scratch's size when last looked at
    std::size_t scratchCaps_ = 0;     // its two largest vectors' capacities then
};

inline Encoder NewEncoder(std::string& out, Account* account = nullptr) {
    return Encoder(out, account);
}

// Appends the JSON string literal for text, quotes included: control bytes,
// '"', '\\', '<', '>', '&', U+2028 and U+2029 escaped; each byte that begins
// no well-formed UTF-8 sequence becomes \ufffd.
void sanitiseString(std::string_view text, std::string& out);
std::string sanitiseString(std::string_view text);

}  // namespace converter
