#include "converter/encoder.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace converter {
namespace {

struct EscapeCase {
    const char* name;
    std::string_view in, out;  // out without the enclosing quotes
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

using namespace std::string_view_literals;
const EscapeCase kEscapeCases[] = {
    {"Empty", "", ""},
    {"Plain", "abc", "abc"},
    {"TwoByteEscapes", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
    {"QuoteBackslash", "\"\\", "\\\"\\\\"},
    {"MarkupCharacters", "<a&b>", "\\u003ca\\u0026b\\u003e"},
    {"Nul", "\0"sv, "\\u0000"},
    {"BackspaceFormFeed", "\x08\x0C", "\\u0008\\u000c"},
    {"VerticalTabUnitSeparator", "\x0B\x1F", "\\u000b\\u001f"},
    {"DeleteAndSpace", "\x7F ", "\x7F "},
    {"MultiByteUnchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"LineParagraphSeparators", "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
    {"SeparatorNeighbours", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
    {"ReplacementCharacter", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    {"LoneContinuation", "\x80", "\\ufffd"},
    {"ByteFF", "\xFF", "\\ufffd"},
    {"TwoContinuations", "a\x80\xBF" "b", "a\\ufffd\\ufffdb"},
    {"OverlongTwo", "\xC0\x80", "\\ufffd\\ufffd"},
    {"OverlongThree", "\xE0\x80\x80", "\\ufffd\\ufffd\\ufffd"},
    {"OverlongFour", "\xF0\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"Surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
    {"LastBeforeSurrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"AboveMaxF4", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"AboveMaxF5", "\xF5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"MaxScalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"CutAtEndThree", "x\xE2\x82", "x\\ufffd\\ufffd"},
    {"CutAtEndFour", "\xF0\x9F\x98", "\\ufffd\\ufffd\\ufffd"},
    {"CutByAscii", "\xE2\x82" "A", "\\ufffd\\ufffdA"},
    {"CutByAsciiEarly", "\xE2" "A", "\\ufffdA"},
    {"CutByQuote", "\xE2\"", "\\ufffd\\\""},
    {"CutByLead", "\xE2\xC3\xA9", "\\ufffd\xC3\xA9"},
    {"Mixed", "ab<c\xE2\x80\xA8" "d\xFF" "e\tf", "ab\\u003cc\\u2028d\\ufffde\\tf"},
    {"LongCleanRun", "0123456789abcdef0123456789abcdef<0123456789abcdef\"",
     "0123456789abcdef0123456789abcdef\\u003c0123456789abcdef\\\""},
};

class Escape : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, ExactBytes) {
    const EscapeCase& c = GetParam();
    // The expected value is the table's out wrapped in the quotes that sanitiseString adds.
    EXPECT_EQ(sanitiseString(c.in), "\"" + std::string(c.out) + "\"");
}

INSTANTIATE_TEST_SUITE_P(Encoder, Escape, testing::ValuesIn(kEscapeCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Escape, EveryControlByteTakesItsEscape) {
    for (int b = 0; b < 0x20; ++b) {
        const std::string got = sanitiseString(std::string(1, static_cast<char>(b)));
        if (b == '\t' || b == '\n' || b == '\r') {
            EXPECT_EQ(got.size(), 4u) << b;
        } else {
            char want[16];
            std::snprintf(want, sizeof want, "\"\\u%04x\"", b);
            EXPECT_EQ(got, want);
        }
    }
}

// Builds trees by hand for the layout.
class Layout : public testing::Test {
protected:
    // An empty text leaves Data unset, so the node has no text at all. The Forms test shows that
    // such a leaf still encodes as "".
    Node& leaf(std::string_view text) {
        Node& n = tree_.NewNode();
        if (!text.empty()) n.Data = tree_.NewText(text);
        return n;
    }
    // Children are added in list order under keys interned with an empty prefix, so each key's
    // text is the name as given.
    Node& node(std::string_view text, std::initializer_list<std::pair<const char*, Node*>> kids) {
        Node& n = leaf(text);
        for (const auto& [key, child] : kids) n.AddChild(tree_.Intern("", key), *child);
        return n;
    }
    // Encodes into a fresh string, so each call sees only its own output.
    static std::string encode(const Node* root) {
        std::string out;
        NewEncoder(out).Encode(root);
        return out;
    }
    // The helpers return references to earlier nodes and keep adding more, so these tests rely on
    // the Tree keeping node addresses stable.
    Tree tree_;
};

// A leaf is a bare string. A node's text becomes a content entry written before its children. Two
// children under c become ["2", "3"], and an array may mix objects and strings.
TEST_F(Layout, Forms) {
    EXPECT_EQ(encode(&leaf("x")), "\"x\"\n");
    EXPECT_EQ(encode(&leaf("")), "\"\"\n");
    EXPECT_EQ(encode(&node("t", {{"-b", &leaf("1")}})), "{\"#content\": \"t\", \"-b\": \"1\"}\n");
    EXPECT_EQ(encode(&node("", {{"c", &leaf("2")}, {"c", &leaf("3")}})), "{\"c\": [\"2\", \"3\"]}\n");
    EXPECT_EQ(encode(&node("", {{"a", &node("", {{"b", &leaf("1")}})}})), "{\"a\": {\"b\": \"1\"}}\n");
    EXPECT_EQ(encode(&node("", {{"item", &node("", {{"id", &leaf("7")}})}, {"item", &leaf("x")}})),
              "{\"item\": [{\"id\": \"7\"}, \"x\"]}\n");
    EXPECT_EQ(encode(&node("t", {{"-b", &leaf("1")}, {"c", &leaf("2")}, {"c", &leaf("3")}})),
              "{\"#content\": \"t\", \"-b\": \"1\", \"c\": [\"2\", \"3\"]}\n");
    EXPECT_EQ(encode(&node("say \"hi\"", {{"c", &leaf("")}})),
              "{\"#content\": \"say \\\"hi\\\"\", \"c\": \"\"}\n");
    // Keys are written as they stand; texts are escaped alike in a leaf and a content entry.
    EXPECT_EQ(encode(&node("<", {{"k<", &leaf("<")}})),
              "{\"#content\": \"\\u003c\", \"k<\": \"\\u003c\"}\n");
}

// The key a appears first, then b, then a again. Both a children are written as one array at a's
// first place and b follows it, so keys keep the order of their first use.
TEST_F(Layout, ArraysOfObjectsAndInterleavedKeys) {
    Node& r = node("", {{"a", &node("", {{"x", &leaf("1")}, {"x", &leaf("2")}})},
                        {"b", &leaf("")},
                        {"a", &node("z", {{"y", &node("", {{"w", &leaf("3")}})}})}});
    EXPECT_EQ(encode(&r),
              "{\"a\": [{\"x\": [\"1\", \"2\"]}, {\"#content\": \"z\", \"y\": {\"w\": \"3\"}}], "
              "\"b\": \"\"}\n");
}

// A null root writes nothing, not even the newline. The prefix field keeps its empty default, even
// though default output in the layout tests writes #content.
TEST(Encoder, AbsentRootWritesNothing) {
    std::string out;
    Encoder e = NewEncoder(out);
    e.Encode(nullptr);
    EXPECT_EQ(out, "");
    EXPECT_EQ(e.contentKeyPrefix, "");
}

// With the prefix set to @, the content entry is written as @content. The child b has no text and
// encodes as "".
TEST(Encoder, KeepsAChosenContentPrefix) {
    Tree t;
    Node& n = t.NewNode();
    n.Data = t.NewText("t");
    n.AddChild(t.Intern("", "b"), t.NewNode());
    std::string out;
    Encoder e = NewEncoder(out);
    e.contentKeyPrefix = "@";
    e.Encode(&n);
    EXPECT_EQ(out, "{\"@content\": \"t\", \"b\": \"\"}\n");
}

// A chain a million levels deep would exhaust a typical call stack if each level recursed. The
// whole output is compared, so every closing brace must be there.
TEST_F(Layout, DeepTreeNeedsNoRecursion) {
    constexpr int kDepth = 1000000;
    Node* inner = &leaf("x");
    for (int i = 0; i < kDepth; ++i) inner = &node("", {{"a", inner}});
    const std::string out = encode(inner);
    std::string want;
    for (int i = 0; i < kDepth; ++i) want += "{\"a\": ";
    want += "\"x\"";
    want.append(kDepth, '}');
    want += '\n';
    EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace converter
