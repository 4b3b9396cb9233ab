#include "service/url/form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using service::url::MultipartLimits;
using service::url::ParseMultipart;
using service::url::ParseQuery;
using service::url::Values;
using Items = std::vector<std::pair<std::string, std::string>>;

struct QueryCase {
    std::string_view raw;
    Items items;
    std::string_view error;  // empty: none
};

TEST(ParseQuery, Table) {
    const QueryCase kCases[] = {
        {"", {}, ""},
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, ""},
        {"&&a&=x&", {{"a", ""}, {"", "x"}}, ""},
        {"q=a+b%20c%2B&k%3D=v=w", {{"q", "a b c+"}, {"k=", "v=w"}}, ""},
        // An unescaped target keeps only what comes before its first '&'.
        {"target=http://x/?a=1&b=2", {{"target", "http://x/?a=1"}, {"b", "2"}}, ""},
        // A bad pair is skipped, the rest is read, the first failure is told.
        {"a=%zz&target=x", {{"target", "x"}}, R"(invalid URL escape "%zz")"},
        {"%4=1&a=%", {}, R"(invalid URL escape "%4")"},
        {"a=1;b=2&target=x", {{"target", "x"}}, "invalid semicolon separator in query"},
        {"a=%g1&b;c", {}, R"(invalid URL escape "%g1")"},
        {"b;c&a=%g1", {}, "invalid semicolon separator in query"},
        {"a=%FF", {{"a", "\xFF"}}, ""},
        {"a=%\xFF", {}, R"(invalid URL escape "%\xff")"},
    };
    for (const auto& c : kCases) {
        Values v;
        const auto err = ParseQuery(c.raw, v);
        EXPECT_EQ(v.items, c.items) << c.raw;
        EXPECT_EQ(err.value_or(""), c.error) << c.raw;
    }
}

TEST(Values, FirstIsExactAndFirst) {
    Values v;
    ASSERT_FALSE(ParseQuery("Target=0&target=1&target=2", v));
    ASSERT_NE(v.First("target"), nullptr);
    EXPECT_EQ(*v.First("target"), "1");
    EXPECT_EQ(*v.First("Target"), "0");
    EXPECT_EQ(v.First("TARGET"), nullptr);
}

// --- multipart/form-data ---

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

struct MultipartCase {
    const char* name;
    std::string_view contentType, body;
    Items items;
    std::string_view error;  // empty: none; else a part of the failure text
};

void PrintTo(const MultipartCase& c, std::ostream* os) { *os << c.name; }

const MultipartCase kMultipart[] = {
    {"TwoFields",
     kType,
     "--XyZ\r\nContent-Disposition: form-data; name=\"target\"\r\n\r\nhttp://x/\r\n"
     "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nline1\r\nline2\r\n--XyZ--\r\n",
     {{"target", "http://x/"}, {"b", "line1\r\nline2"}},
     ""},
    {"PreambleEpilogueFilePart",
     "Multipart/Form-Data ; charset=utf-8; BOUNDARY=\"XyZ\"",
     "preamble\r\n--XyZ\r\ncontent-disposition: form-data; name=f; filename=\"a.xml\"\r\n"
     "Content-Type: text/xml\r\n\r\n<a>--XyZ-not \r\n--XyZx</a>\r\n"
     "--XyZ  \r\nContent-Disposition: form-data; name=t\r\n\r\n\r\n--XyZ--  \r\nepilogue",
     {{"t", ""}},
     ""},
    {"LineFeedsOnly",
     kType,
     "--XyZ\nContent-Disposition: form-data; name=a\n\nx\n--XyZ\nContent-Disposition: form-data;\n"
     "  name=b\n\ny\n--XyZ--",
     {{"a", "x"}, {"b", "y"}},
     ""},
    {"BodyStartsWithBoundary",
     kType,
     "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n--XyZ\r\n"
     "Content-Disposition: form-data; name=b\r\n\r\nv\r\n--XyZ--",
     {{"a", ""}, {"b", "v"}},
     ""},
    {"SkipsUnnamedAndOtherDispositions",
     kType,
     "--XyZ\r\nContent-Disposition: form-data\r\n\r\n1\r\n--XyZ\r\nContent-Disposition: "
     "attachment; "
     "name=a\r\n\r\n2\r\n--XyZ\r\nContent-Type: text/plain\r\n\r\n3\r\n--XyZ\r\n"
     "Content-Disposition: form-data; name=a; filename=\"\"\r\n\r\n4\r\n--XyZ--\r\n",
     {{"a", "4"}},
     ""},
    {"ExtendedName",
     kType,
     "--XyZ\r\nContent-Disposition: form-data; name*=UTF-8''t%C3%A4rget\r\n\r\nv\r\n"
     "--XyZ\r\nContent-Disposition: form-data; name*0=ta; name*1=rget\r\n\r\nw\r\n--XyZ--\r\n",
     {{"t\xC3\xA4rget", "v"}, {"target", "w"}},
     ""},
    {"NoParts", kType, "--XyZ--\r\n", {}, ""},
    {"OtherTypeReadsNothing", "application/x-www-form-urlencoded", "a=1", {}, ""},
    {"BadTypeReadsNothing", "multipart/form-data; boundary", "--XyZ--", {}, ""},
    {"MissingBoundary", "multipart/form-data; charset=utf-8", "--XyZ--", {}, "no boundary"},
    {"EmptyBody", kType, "", {}, "ends before the closing boundary"},
    {"NoClosingBoundary",
     kType,
     "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue",
     {},
     "ends before the closing boundary"},
    {"CutInHeader",
     kType,
     "--XyZ\r\nContent-Disposition: form-da",
     {},
     "ends before the closing boundary"},
    {"CutAfterDelimiter",
     kType,
     "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ",
     {},
     "ends before the closing boundary"},
    {"PreambleOnly", kType, "hello\r\nworld\r\n", {}, "ends before the closing boundary"},
    {"GarbageAfterPart",
     kType,
     "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--x\r\n",
     {},
     "multipart: "},
    {"HeaderWithoutColon",
     kType,
     "--XyZ\r\nnot a header\r\n\r\nv\r\n--XyZ--\r\n",
     {},
     "malformed part header"},
    {"FirstHeaderFolded",
     kType,
     "--XyZ\r\n folded: x\r\n\r\nv\r\n--XyZ--\r\n",
     {},
     "malformed part header"},
};

class Multipart : public testing::TestWithParam<std::tuple<MultipartCase, std::size_t>> {};

TEST_P(Multipart, FieldsAndFailure) {  // chunk 0 = the whole body at once
    const auto& [c, chunk] = GetParam();
    converter::MemoryStream body(c.body, chunk);
    Values v;
    const auto err = ParseMultipart(c.contentType, body, v);
    if (c.error.empty()) {
        EXPECT_FALSE(err) << *err;
        EXPECT_EQ(v.items, c.items);
    } else {
        ASSERT_TRUE(err);
        EXPECT_NE(err->find(c.error), std::string::npos) << *err;
    }
}

INSTANTIATE_TEST_SUITE_P(Form, Multipart,
                         testing::Combine(testing::ValuesIn(kMultipart),
                                          testing::Values(0u, 1u, 2u, 7u)),
                         [](const auto& i) {
                             return std::string(std::get<0>(i.param).name) + "Chunk" +
                                    std::to_string(std::get<1>(i.param));
                         });

std::string field(std::string_view name, std::string_view value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
           std::string(value) + "\r\n";
}

TEST(MultipartLimits, Parts) {
    const std::string body = field("a", "1") + field("b", "2") + field("c", "3") + "--XyZ--\r\n";
    Values v;
    converter::MemoryStream ok(body);
    EXPECT_FALSE(ParseMultipart(kType, ok, v, {.maxTextBytes = 100, .maxParts = 3}));
    converter::MemoryStream over(body);
    const auto err = ParseMultipart(kType, over, v, {.maxTextBytes = 100, .maxParts = 2});
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "multipart: more than 2 parts");
}

TEST(MultipartLimits, TextBytesCountNamesAndValues) {
    const std::string body = field("ab", "123") + field("c", "4567") + "--XyZ--\r\n";
    Values v;
    converter::MemoryStream ok(body, 1);
    EXPECT_FALSE(ParseMultipart(kType, ok, v, {.maxTextBytes = 10, .maxParts = 10}));
    converter::MemoryStream over(body, 1);
    const auto err = ParseMultipart(kType, over, v, {.maxTextBytes = 9, .maxParts = 10});
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "multipart: text fields over 9 bytes");
}

// Hands out a prefix, then fails; counts the bytes asked for.
class FailingStream final : public converter::InputStream {
public:
    explicit FailingStream(std::string_view head) : head_(head) {}
    converter::ReadResult Read(char* buf, std::size_t n) override {
        ++reads;
        if (head_.empty()) return {converter::ReadResult::Failed, 0};
        const auto take = std::min(n, head_.size());
        std::memcpy(buf, head_.data(), take);
        head_.remove_prefix(take);
        return {converter::ReadResult::Data, take};
    }
    int reads = 0;

private:
    std::string_view head_;
};

TEST(Multipart, StreamFailure) {
    const std::string head = field("a", "1");
    FailingStream body(head);
    Values v;
    const auto err = ParseMultipart(kType, body, v);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "multipart: body could not be read");
}

TEST(Multipart, OtherContentTypeReadsNothing) {
    FailingStream body("x");
    Values v;
    EXPECT_FALSE(ParseMultipart("text/plain", body, v));
    EXPECT_FALSE(ParseMultipart("", body, v));
    EXPECT_EQ(body.reads, 0);
}

// A file part far larger than any buffer streams through and is dropped.
class FilePartStream final : public converter::InputStream {
public:
    explicit FilePartStream(std::size_t fileBytes) : left_(fileBytes) {}
    converter::ReadResult Read(char* buf, std::size_t n) override {
        if (!head_.empty()) return take(buf, n, head_);
        if (left_ > 0) {
            const auto k = std::min(n, left_);
            std::memset(buf, '-', k);  // dashes, so that every byte could start a boundary
            left_ -= k;
            return {converter::ReadResult::Data, k};
        }
        return tail_.empty() ? converter::ReadResult{converter::ReadResult::End, 0}
                             : take(buf, n, tail_);
    }

private:
    static converter::ReadResult take(char* buf, std::size_t n, std::string_view& from) {
        const auto k = std::min(n, from.size());
        std::memcpy(buf, from.data(), k);
        from.remove_prefix(k);
        return {converter::ReadResult::Data, k};
    }
    std::string_view head_ = "--XyZ\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n";
    std::string_view tail_ =
        "\r\n--XyZ\r\nContent-Disposition: form-data; name=t\r\n\r\nv\r\n--XyZ--\r\n";
    std::size_t left_;
};

TEST(Multipart, LargeFilePartIsDropped) {
    FilePartStream body(std::size_t{64} << 20);
    Values v;
    EXPECT_FALSE(ParseMultipart(kType, body, v, {.maxTextBytes = 16, .maxParts = 4}));
    EXPECT_EQ(v.items, (Items{{"t", "v"}}));
}

}  // namespace
