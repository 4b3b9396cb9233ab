#pragma once
// Form values of a request: the query string, and the text fields of a
// multipart/form-data body.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "converter/stream.h"

namespace service::url {

struct Values {
    std::vector<std::pair<std::string, std::string>> items;  // in order found
    // The first value under `key` (exact, case-sensitive), if any.
    const std::string* First(std::string_view key) const;
};

// Parses a query string ("a=1&b=2", "+" as space, percent escapes decoded),
// appending every pair it can read to `out`. Returns the text of the first
// failure (a bad escape, a ";" in a pair), or nothing.
std::optional<std::string> ParseQuery(std::string_view raw, Values& out);

struct MultipartLimits {
    std::size_t maxTextBytes = std::size_t{10} << 20;  // all text fields together
    std::size_t maxParts = 1000;
};

// When `contentType` declares multipart/form-data, reads `body` to its end,
// appending the text fields (form-data parts with a name and no filename) to
// `out` in order and dropping every other part as it streams by; memory
// stays bounded by a line, a part header (16 KiB) and the text fields.
// Returns the failure text when the body cannot be read (no boundary,
// malformed framing, ended before the closing boundary, stream failure, over
// a limit), or nothing; fields read before a failure stay in `out`. For any
// other content type, or one that does not parse, reads nothing and returns
// nothing. Never throws but for allocation failure.
std::optional<std::string> ParseMultipart(std::string_view contentType,
                                          converter::InputStream& body, Values& out,
                                          const MultipartLimits& limits = {});

}  // namespace service::url
