#include "service/url/quote.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using service::url::Quote;
using namespace std::string_view_literals;

struct Case {
    std::string_view in, want;
};

TEST(Quote, Table) {
    const Case kCases[] = {
        {"", R"("")"},
        {"http://x/a b", R"("http://x/a b")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"\x00\x01\x1f\x7f"sv, R"("\x00\x01\x1f\x7f")"},
        {"%zz", R"("%zz")"},
        // Printable beyond ASCII stays as UTF-8: letters, marks, symbols.
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 e\xCC\x81",
         "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 e\xCC\x81\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a well-formed U+FFFD is a symbol
        // Not printable: separators other than the ASCII space, format, C1, private use.
        {"\xC2\xA0", R"("\u00a0")"},
        {"\xE3\x80\x80", R"("\u3000")"},
        {"\xC2\xAD", R"("\u00ad")"},
        {"\xC2\x85", R"("\u0085")"},
        {"\xE2\x80\xA8", R"("\u2028")"},
        {"\xEF\xBB\xBF", R"("\ufeff")"},
        {"\xEE\x80\x80", R"("\ue000")"},
        {"\xCD\xB8", R"("\u0378")"},  // unassigned in Unicode 15.0
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
        {"\xF0\xAE\xAF\xB0", R"("\U0002ebf0")"},  // assigned only after 15.0
        // Each byte outside valid UTF-8 on its own.
        {"\xFF", R"("\xff")"},
        {"a\xE2\x82z", R"("a\xe2\x82z")"},
        {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
        {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"\x80x", R"("\x80x")"},
    };
    for (const auto& c : kCases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
