#pragma once
#include <string>
#include <string_view>

namespace service::url {

// Double-quoted form of `s`: backslash before '"' and '\\'; \a \b \f \n \r \t
// \v; \xNN for other control bytes, 0x7F and bytes outside valid UTF-8;
// \uNNNN or \UNNNNNNNN for other non-printable characters. Printable
// characters (letters, marks, numbers, punctuation, symbols, ASCII space)
// are kept as UTF-8.
std::string Quote(std::string_view s);

}  // namespace service::url
