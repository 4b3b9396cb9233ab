#include "service/url/url.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using service::url::Parse;
using service::url::URL;
using namespace std::string_view_literals;

URL mustParse(std::string_view raw) {
    auto r = Parse(raw);
    EXPECT_TRUE(r.url) << raw << ": " << r.error;
    return r.url.value_or(URL{});
}

struct Failing {
    std::string_view raw, error;
};

TEST(Parse, FailureTexts) {
    const Failing kCases[] = {
        {":foo", R"(parse ":foo": missing protocol scheme)"},
        {"1.2.3.4:80", R"(parse "1.2.3.4:80": first path segment in URL cannot contain colon)"},
        {"a b:c/d", R"(parse "a b:c/d": first path segment in URL cannot contain colon)"},
        {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
        {"http://x:8o/", R"(parse "http://x:8o/": invalid port ":8o" after host)"},
        {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
        {"http://[::1]:a", R"(parse "http://[::1]:a": invalid port ":a" after host)"},
        {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
        {"http://a{b/", R"(parse "http://a{b/": invalid character "{" in host name)"},
        {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
        {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
        {"http://x/%", R"(parse "http://x/%": invalid URL escape "%")"},
        {"http://x/a%\xff", R"(parse "http://x/a%\xff": invalid URL escape "%\xff")"},
        {"http://%41.com/", R"(parse "http://%41.com/": invalid URL escape "%41")"},
        {"http://[fe80::1%25%00]/", R"(parse "http://[fe80::1%25%00]/": invalid URL escape "%00")"},
        {"http://u%zz@x/", R"(parse "http://u%zz@x/": invalid URL escape "%zz")"},
        {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
        {"\x7f", R"(parse "\x7f": net/url: invalid control character in URL)"},
        {"\x00"sv, R"(parse "\x00": net/url: invalid control character in URL)"},
        {"http://u\"@x/", R"(parse "http://u\"@x/": net/url: invalid userinfo)"},
        {"http://us\xc3\xa9r@x/", "parse \"http://us\xc3\xa9r@x/\": net/url: invalid userinfo"},
        // Only the part before '#' is quoted, unless the fragment is the bad part.
        {"http://x/%zz#frag", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
        {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
        {"http://x/#a\tb", R"(parse "http://x/#a\tb": net/url: invalid control character in URL)"},
    };
    for (const auto& c : kCases) {
        const auto r = Parse(c.raw);
        EXPECT_FALSE(r.url) << c.raw;
        EXPECT_EQ(r.error, c.error);
    }
}

// Parses, then checks the written and redacted forms.
struct Written {
    std::string_view raw, string, redacted;
};

TEST(Parse, WrittenForms) {
    const Written kCases[] = {
        {"", "", ""},
        {"example.com/x", "example.com/x", ""},
        {"example.com:8080", "example.com:8080", ""},  // scheme "example.com"
        {"HTTP://Example.COM/a", "http://Example.COM/a", ""},
        {"http:///x", "http:///x", ""},
        {"http:/x", "http:/x", ""},
        {"http:", "http:", ""},
        {"http://", "http:", ""},
        {"ftp://x", "ftp://x", ""},
        {"http://x?", "http://x?", ""},
        {"http://x/?a=1&b", "http://x/?a=1&b", ""},
        {"mailto:joe@example.com?s=hi", "mailto:joe@example.com?s=hi", ""},
        {"http://x/a b", "http://x/a%20b", ""},
        {"http://x/a%2Fb", "http://x/a%2Fb", ""},  // kept: RawPath differs from the default
        {"http://x/%7e", "http://x/%7e", ""},
        {"http://x/a?b#c d", "http://x/a?b#c%20d", ""},
        {"http://x/#a%2Fb", "http://x/#a%2Fb", ""},
        {"http://user:pass@x/", "http://user:pass@x/", "http://user:***@x/"},
        {"http://user:@x/", "http://user:@x/", "http://user:***@x/"},
        {"http://user@x/", "http://user@x/", "http://user@x/"},
        {"http://a%40b:p%3Aq@x/", "http://a%40b:p%3Aq@x/", "http://a%40b:***@x/"},
        {"http://a@b@x/", "http://a%40b@x/", ""},
        {"http://\xc3\xbc.example/", "http://%C3%BC.example/", ""},
        {"http://%C3%BC.example/", "http://%C3%BC.example/", ""},
        {"http://[::1]/", "http://[::1]/", ""},
        {"http://[::1]:8080/", "http://[::1]:8080/", ""},
        {"http://[fe80::1%25en0]/", "http://[fe80::1%25en0]/", ""},
        {"http://[fe80::1%25en0]:80/", "http://[fe80::1%25en0]:80/", ""},
        {"http://x:/", "http://x:/", ""},
        {"//host/p", "//host/p", ""},
        {"///p", "///p", ""},
        {"./a:b", "./a:b", ""},
        {"\xb5%3A", "./%B5:", ""},  // the escaped first segment shows a colon
        {"*", "*", ""},
    };
    for (const auto& c : kCases) {
        const URL u = mustParse(c.raw);
        EXPECT_EQ(u.String(), c.string) << c.raw;
        EXPECT_EQ(u.Redacted(), c.redacted.empty() ? c.string : c.redacted) << c.raw;
    }
}

TEST(Parse, Components) {
    URL u = mustParse("HtTp://us%65r:p%40ss@[fe80::1%25en%200]:8080/a%2Fb c?q=1#f%20g");
    EXPECT_EQ(u.Scheme, "http");
    ASSERT_TRUE(u.User);
    EXPECT_EQ(u.User->username, "user");
    EXPECT_EQ(u.User->password, "p@ss");
    EXPECT_TRUE(u.User->passwordSet);
    EXPECT_EQ(u.Host, "[fe80::1%en 0]:8080");
    EXPECT_EQ(u.Hostname(), "fe80::1%en 0");
    EXPECT_EQ(u.Port(), "8080");
    EXPECT_EQ(u.Path, "/a/b c");
    EXPECT_EQ(u.RawPath, "/a%2Fb c");
    EXPECT_EQ(u.RequestURI(), "/a/b%20c?q=1");  // RawPath is not a valid written form
    EXPECT_EQ(u.RawQuery, "q=1");
    EXPECT_EQ(u.Fragment, "f g");

    u = mustParse("example.com:8080");
    EXPECT_EQ(u.Scheme, "example.com");
    EXPECT_EQ(u.Opaque, "8080");
    EXPECT_EQ(u.Host, "");

    u = mustParse("example.com/x");
    EXPECT_EQ(u.Scheme, "");
    EXPECT_EQ(u.Host, "");
    EXPECT_EQ(u.Path, "example.com/x");

    u = mustParse("http:///x");
    EXPECT_EQ(u.Host, "");
    EXPECT_EQ(u.Path, "/x");

    u = mustParse("http://x:80");
    EXPECT_EQ(u.Hostname(), "x");
    EXPECT_EQ(u.Port(), "80");
    EXPECT_EQ(u.RequestURI(), "/");
    EXPECT_EQ(mustParse("http://[::1]").Hostname(), "::1");
    EXPECT_EQ(mustParse("http://[::1]").Port(), "");
    EXPECT_EQ(mustParse("mailto:a@b?x").RequestURI(), "a@b?x");
    EXPECT_EQ(mustParse("http://x/a%2Fb?").RequestURI(), "/a%2Fb?");
}

TEST(Parse, RoundTrips) {
    const std::string_view kRaws[] = {
        "http://user:pass@host:8080/p/a%2Fb/c d?q=1&r=a+b#frag%20x",
        "https://[::1%25lo]:443/?",
        "http://\xc3\xbc\xc3\xb1i.example/\xe2\x82\xac",
        "mailto:x@y",
        "/rel/path?x#y",
        "//host",
        "http:/%2F%20a",
        "%2F%2Fx",
        "a%3Ab",
        "http://x/%25",
        "http://@x/",
        "http://x/#!$&'()*+,;=",
        "http://x/a b",
        "/%2F a",
        "http://a@b@x/",
        "https://[fe%25e\x8c\xcf\xa2\xc5"
        "80::1%25en0]:443/x",  // non-ASCII zone, written escaped
    };
    // Equal but for RawPath and RawFragment, which only record how the
    // input happened to be written.
    const auto decoded = [](URL u) {
        u.RawPath.clear();
        u.RawFragment.clear();
        return u;
    };
    for (auto raw : kRaws) {
        const URL u = mustParse(raw);
        const URL again = mustParse(u.String());
        EXPECT_EQ(again.String(), u.String()) << raw;
        EXPECT_TRUE(decoded(again) == decoded(u)) << raw << " -> " << u.String();
    }
}

// A path starting "//" without an authority must not come back as one.
TEST(Parse, DoubleSlashPathWithoutHost) {
    const URL u = mustParse("/%2F a");
    EXPECT_EQ(u.Path, "// a");
    EXPECT_EQ(u.String(), "/%2F%20a");
    EXPECT_EQ(mustParse(u.String()).Path, "// a");
}

// RFC 3986, 5.4.
TEST(ResolveReference, Rfc3986Examples) {
    const URL base = mustParse("http://a/b/c/d;p?q");
    const std::pair<std::string_view, std::string_view> kCases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const auto& [ref, want] : kCases)
        EXPECT_EQ(base.ResolveReference(mustParse(ref)).String(), want) << ref;
}

TEST(ResolveReference, KeepsEscapingAndUser) {
    const URL base = mustParse("http://u:p@a/b%2Fc/d?q#f");
    EXPECT_EQ(base.ResolveReference(mustParse("e%20f")).String(), "http://u:p@a/b%2Fc/e%20f");
    EXPECT_EQ(base.ResolveReference(mustParse("//other/x")).String(), "http://other/x");
    EXPECT_EQ(mustParse("mailto:a").ResolveReference(mustParse("#x")).String(), "mailto:a#x");
}

}  // namespace
