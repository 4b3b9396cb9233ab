#pragma once
// URLs as the outbound fetch needs them: parsing with exact failure texts,
// the normalised written form, and resolution of a reference against a base.

#include <optional>
#include <string>
#include <string_view>

namespace service::url {

struct Userinfo {
    std::string username;
    std::string password;
    bool passwordSet = false;
    friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

struct URL {
    std::string Scheme;  // lower case
    std::string Opaque;
    std::optional<Userinfo> User;
    std::string Host;  // host or host:port, IPv6 in brackets
    std::string Path;  // decoded
    std::string RawPath;
    bool OmitHost = false;
    bool ForceQuery = false;
    std::string RawQuery;
    std::string Fragment;
    std::string RawFragment;

    std::string String() const;    // normalised written form
    std::string Redacted() const;  // String() with a password shown as "***"
    std::string Hostname() const;  // host without port and brackets
    std::string Port() const;
    std::string RequestURI() const;       // path and query as sent on the request line
    std::string EscapedPath() const;      // RawPath when it is a valid form of Path
    std::string EscapedFragment() const;  // RawFragment when it is a valid form of Fragment
    bool IsAbs() const { return !Scheme.empty(); }
    // `ref` resolved against this URL as base (RFC 3986, 5.2), dot segments
    // removed.
    URL ResolveReference(const URL& ref) const;
    friend bool operator==(const URL&, const URL&) = default;

private:
    std::string write(bool redactPassword) const;
};

struct ParseResult {
    std::optional<URL> url;
    std::string error;  // when url is empty: e.g. `parse ":x": missing protocol scheme`
};

// Decodes one component of a query string: "+" as space, percent escapes.
// On a bad escape returns false with `invalid URL escape "%zz"` in `error`.
bool QueryUnescape(std::string_view s, std::string& out, std::string& error);

// Escapes a text for use as one component of a query string.
std::string QueryEscape(std::string_view s);

// Parses an absolute URL or a reference. Never throws. The failure text is
// "parse", the quoted text before the first '#' (the whole text when only the
// fragment is bad), ": " and the cause. A control byte fails wherever it
// stands, the fragment included. An empty text and a text without a scheme
// parse.
ParseResult Parse(std::string_view raw);

}  // namespace service::url
