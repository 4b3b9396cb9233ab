#pragma once
// The request head as the server reads it, and the checks that decide the
// server's own answers. Beast's parser reads only the body framing; the head
// is checked here so that every malformed head lands on its required answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace service::web {

struct Field {
    std::string name;   // as received
    std::string value;  // white space around it removed
};

struct RequestHead {
    std::string method;
    std::string target;  // request target as received
    std::string path;    // decoded
    std::string rawQuery;
    std::string absolutePrefix;  // "scheme://host" when the target was an absolute URL
    int major = 1;
    int minor = 1;
    std::vector<Field> fields;

    // Framing and connection handling, settled by CheckHead.
    enum class Framing { None, Length, Chunked } framing = Framing::None;
    std::uint64_t contentLength = 0;
    bool closeAfter = false;      // framing that could smuggle: answer, then close
    bool expectContinue = false;  // "Expect: 100-continue" on an HTTP/1.1 request with a body
    bool expectFailed = false;    // another "Expect": 417
    bool optionsStar = false;     // OPTIONS *

    bool AtLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
    // First value under `name` (letter case ignored), or nullptr.
    const std::string* First(std::string_view name) const;
    std::size_t Count(std::string_view name) const;
    // Whether any value under `name` lists `token` (letter case ignored).
    bool HasToken(std::string_view name, std::string_view token) const;
    bool WantsClose() const;
    bool Wants10KeepAlive() const;
};

// What the head calls for: routing, or one of the server's own answers.
struct HeadVerdict {
    enum Kind { Ok, BadRequest, Explained, UnsupportedTE, TooLarge } kind = Ok;
    int code = 0;                  // Explained: 400 or 505
    std::string_view explanation;  // Explained
};

// The first line of a head: method, target and version. Checked as soon as
// it has arrived, so a malformed line is answered without waiting for headers.
HeadVerdict ParseRequestLine(std::string_view line, RequestHead& out);
// One header line (its line ending removed). An obs-fold continuation or a
// line without a colon is BadRequest.
HeadVerdict ParseFieldLine(std::string_view line, RequestHead& out);
// The checks that need the whole head, in the order that decides which answer
// a head with several faults gets; settles the framing fields.
HeadVerdict CheckHead(RequestHead& head);

// The bytes of the server's own answer for a verdict other than Ok.
std::string ServerAnswer(const HeadVerdict& v);

// Reads one request head line by line as its bytes arrive, without I/O of its
// own: each call gets every byte received so far (those of earlier calls
// unchanged, more after them) and goes on where the last call stopped. A head
// that has not ended within `limit` bytes is TooLarge.
class HeadReader {
public:
    enum class Step { NeedMore, Complete, Answer };
    // Complete: `head` is read and checked, and is Length() bytes long, its
    // empty line included. Answer: `verdict` holds the server's own answer.
    Step Read(std::string_view received, std::size_t limit, RequestHead& head,
              HeadVerdict& verdict);
    std::size_t Length() const { return length_; }

private:
    std::size_t scan_ = 0, lineStart_ = 0, length_ = 0;
    bool haveRequestLine_ = false;
};

// Letter-case-insensitive ASCII comparison.
bool EqualFold(std::string_view a, std::string_view b);
// Percent-decodes a path; false on a malformed escape.
bool DecodePath(std::string_view in, std::string& out);

}  // namespace service::web
