/*
 * Runs Convert over in-memory XML and checks the exact JSON text for a table of documents under
 * three read patterns. It also checks that every kind of stop (a failed read, a size or node
 * limit, the shared memory budget) keeps only the elements completed before the stop. Helper
 * streams control how the bytes arrive: in fixed or random chunk sizes, ending in a failure, or
 * running a callback at a chosen read so that other conversions run while this one is paused. The
 * budget tests read Account::Total after ReleaseIdleMemory to check that every conversion gives
 * back what it took.
 */
#include "converter/converter.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "converter/budget.h"
#include "converter/struct.h"

namespace converter {
namespace {

using namespace std::string_view_literals;

// Hands out the bytes in reads of random sizes from 1 to 64 bytes.
class RandomChunkStream final : public InputStream {
public:
    // The seed fixes the sequence of read sizes, so a failing run repeats the same way. The viewed
    // bytes must outlive the stream.
    RandomChunkStream(std::string_view bytes, unsigned seed) : bytes_(bytes), rng_(seed) {}
    ReadResult Read(char* buf, std::size_t n) override {
        if (bytes_.empty()) return {ReadResult::End, 0};
        // Takes the smallest of the caller's room, what is left and a random 1 to 64. For example,
        // with n 4096, 10 bytes left and a draw of 37, the read takes 10.
        std::size_t take = std::min({n, bytes_.size(), std::size_t{1} + rng_() % 64});
        std::memcpy(buf, bytes_.data(), take);
        bytes_.remove_prefix(take);
        return {ReadResult::Data, take};
    }

private:
    std::string_view bytes_;
    std::mt19937 rng_;
};

// Delivers its bytes, in reads of at most `chunk`, then fails.
class FailingStream final : public InputStream {
public:
    FailingStream(std::string_view bytes, std::size_t chunk) : inner_(bytes, chunk) {}
    ReadResult Read(char* buf, std::size_t n) override {
        const ReadResult r = inner_.Read(buf, n);
        // Turns the inner stream's End into Failed and passes Data through unchanged, so the
        // converter meets the failure exactly where the bytes run out.
        return r.status == ReadResult::End ? ReadResult{ReadResult::Failed, 0} : r;
    }

private:
    MemoryStream inner_;
};

// All bits set selects random read sizes; no fixed chunk size used here can equal it.
constexpr std::size_t kRandomChunks = ~std::size_t{0};

std::string convert(std::string_view xml, std::size_t chunk = 0, const Limits& limits = {}) {
    if (chunk == kRandomChunks) {
        // Seeding with the document's size makes each document split the same way on every run.
        RandomChunkStream s(xml, static_cast<unsigned>(xml.size()));
        return Convert(s, limits);
    }
    MemoryStream s(xml, chunk);
    return Convert(s, limits);
}

// name becomes part of each generated test's name and is what PrintTo shows.
struct Case {
    const char* name;
    std::string_view xml, json;  // json without its newline
};

// gtest uses this to print a parameter, so a failure shows the case's name instead of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The rows show the mapping. Attributes become keys with a leading hyphen and without their
// prefix. Repeated names become arrays. Only the last text run stays, under #content. A document
// that breaks off keeps the top-level elements completed before the break, and gives "" when there
// are none.
const Case kCases[] = {
    // Whole documents.
    {"Empty", "", R"("")"},
    {"WhiteSpaceOnly", " \n\t \n", R"("")"},
    {"TextAlone", "hello", R"("hello")"},
    {"Leaf", "<a>x</a>", R"({"a": "x"})"},
    {"ByteOrderMark", "\xEF\xBB\xBF<a>x</a>", R"({"a": "x"})"},
    {"Declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>x</a>\n", R"({"a": "x"})"},
    {"EmptyElement", "<a></a>", R"({"a": ""})"},
    {"EmptyElementTag", "<a/>", R"({"a": ""})"},
    {"TrimmedAtEndsOnly", "<a> x  y </a>", R"({"a": "x  y"})"},
    {"AttributeNotTrimmed", "<a b=\" 1 \"/>", R"({"a": {"-b": " 1 "}})"},
    {"AttributeTextChildren", "<a b=\"1\"><c>2</c><c>3</c>t</a>",
     R"({"a": {"#content": "t", "-b": "1", "c": ["2", "3"]}})"},
    {"RepeatedChildren", "<a><b>1</b><b>2</b><c/></a>", R"({"a": {"b": ["1", "2"], "c": ""}})"},
    {"RepeatedAttributes", "<a b=\"1\" b=\"2\"/>", R"({"a": {"-b": ["1", "2"]}})"},
    {"PrefixedAttributes", "<a x:b=\"1\" y:b=\"2\"/>", R"({"a": {"-b": ["1", "2"]}})"},
    {"ArrayOfStringAndObject", "<r><i>1</i><i><j>2</j></i></r>", R"({"r": {"i": ["1", {"j": "2"}]}})"},
    {"MixedContentKeepsLastRun", "<a>x<b/>y</a>", R"({"a": {"#content": "y", "b": ""}})"},
    {"LastRunBeforeLastChild", "<a>x<b/>y<c/></a>", R"({"a": {"#content": "y", "b": "", "c": ""}})"},
    {"BlankLastRunEmptiesText", "<a>x<b/> </a>", R"({"a": {"b": ""}})"},
    {"CommentSplitsRuns", "<a>x<!-- c -->y</a>", R"({"a": "y"})"},
    {"CdataIsARun", "<a>x<![CDATA[y]]></a>", R"({"a": "y"})"},
    {"EmptyCdataEmptiesText", "<a>x<![CDATA[]]></a>", R"({"a": ""})"},
    {"Indented", "<a>\n  <b>1</b>\n</a>\n", R"({"a": {"b": "1"}})"},
    {"IndentedMixed", "<a>\n  text\n  <b>1</b>\n</a>", R"({"a": {"b": "1"}})"},
    {"NamespaceDeclaration", "<p:a xmlns:p=\"urn:x\" p:b=\"1\"/>", R"({"a": {"-p": "urn:x", "-b": "1"}})"},
    {"DefaultNamespaceAndXmlPrefix", "<a xmlns=\"urn:y\" xml:lang=\"en\"/>",
     R"({"a": {"-xmlns": "urn:y", "-lang": "en"}})"},
    {"Escapes", "<a>&lt;&amp;&gt;\"\\</a>", R"({"a": "\u003c\u0026\u003e\"\\"})"},
    {"CdataEscaped", "<a><![CDATA[x<y]]></a>", R"({"a": "x\u003cy"})"},
    {"CharacterReferences", "<a>&#65;&#x42;&#x2028;</a>", R"({"a": "AB"})"},
    {"SeparatorInsideText", "<a>x&#x2028;y\u2029z</a>", R"({"a": "x\u2028y\u2029z"})"},
    {"TopLevelElements", "<a>1</a><b>2</b>", R"({"a": "1", "b": "2"})"},
    {"RepeatedTopLevel", "<a>1</a><a>2</a>", R"({"a": ["1", "2"]})"},
    {"RootText", "<a>1</a>t", R"({"#content": "t", "a": "1"})"},
    {"BlankLastRootRun", "t<a>1</a>\n", R"({"a": "1"})"},
    {"LineEnds", "<a>x\r\ny\rz</a>", R"({"a": "x\ny\nz"})"},
    {"AttributeTabKept", "<a b=\"x\ty\"/>", R"({"a": {"-b": "x\ty"}})"},
    {"NonAsciiText", "<a>\u00E9t\u00E9 \u2603 \U0001F600</a>", "{\"a\": \"\u00E9t\u00E9 \u2603 \U0001F600\"}"},
    // Quiet stops.
    {"NeverClosed", "<a><b>1</b>", R"("")"},
    {"OpenAfterComplete", "<a>1</a><b>", R"({"a": "1"})"},
    {"OpenWithTextAfterComplete", "<a>1</a><b>2", R"({"a": "1"})"},
    {"MismatchedEndTag", "<a><b>1</b><c>2</d></a>", R"("")"},
    {"MismatchedInner", "<a><b></a>", R"("")"},
    {"EndTagWithNothingOpen", "<a>1</a></b>", R"({"a": "1"})"},
    {"TwoColons", "<a:b:c/>", R"("")"},
    {"UnknownEntity", "<a>1</a><b>&nbsp;</b>", R"({"a": "1"})"},
    {"DeclaredEntityNotReplaced", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", R"("")"},
    {"CapitalX", "<a>&#X41;</a>", R"("")"},
    {"NulReference", "<a>&#0;</a>", R"("")"},
    {"FaultyRunDroppedWhole", "t<a>1</a>u\xFF", R"({"#content": "t", "a": "1"})"},
    {"Version11", "<?xml version=\"1.1\"?><a/>", R"("")"},
    {"VersionWithSpacesUnseen", "<?xml version = \"1.1\"?><a/>", R"({"a": ""})"},
    {"DeclarationInsideElement", "<a><?xml version=\"2.0\"?></a>", R"("")"},
    {"CdataEndInText", "<a>1</a><b>x]]>y</b>", R"({"a": "1"})"},
    {"UnquotedAttribute", "<a>1</a><b c=1/>", R"({"a": "1"})"},
    {"LessThanInAttribute", "<a>1</a><b c=\"<\"/>", R"({"a": "1"})"},
    {"AttributesWithoutSpace", "<a b=\"1\"c='2'/>", R"({"a": {"-b": "1", "-c": "2"}})"},
    {"SurrogateReference", "<a>&#xD800;</a>", "{\"a\": \"\uFFFD\"}"},
    {"ReferencedCarriageReturnKept", "<a b=\"x&#13;y\">x&#13;y</a>", R"({"a": {"#content": "x\ry", "-b": "x\ry"}})"},
    {"AttributeLineEnds", "<a b=\"x\r\ny\rz\"/>", R"({"a": {"-b": "x\ny\nz"}})"},
    {"DoubleHyphenInComment", "<a/><!-- x -- y --><b/>", R"({"a": ""})"},
    {"NameStartingWithDigit", "<a/><1b/>", R"({"a": ""})"},
    {"LeadingColonName", "<:a/>", R"({":a": ""})"},
    {"TrailingColonName", "<a:/>", R"({"a:": ""})"},
    {"JunkInEndTag", "<a/><b>1</b x>", R"({"a": ""})"},
    {"SpaceBeforeEndTagClose", "<a>1</a  >", R"({"a": "1"})"},
    {"TextAtTheVeryEnd", "<a/>tail", R"({"#content": "tail", "a": ""})"},
    {"XmlTargetIsExact", "<?XML version=\"2.0\"?><?xmlx version=\"2.0\"?><a/>", R"({"a": ""})"},
    {"DeclarationAttributesAnyOrder", "<?xml encoding='latin1' version='1.0'?><a>\xE9</a>", "{\"a\": \"\u00E9\"}"},
    {"Utf8LabelWithSpaces", "<?xml version=\"1.0\" encoding=\" utf-8 \"?><a>\xE9</a>", "{\"a\": \"\uFFFD\"}"},
    // Character sets.
    {"Latin1", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\xE9</a>", "{\"a\": \"\u00E9\"}"},
    {"Windows1252Quotes", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\x93q\x94</a>",
     "{\"a\": \"\u201Cq\u201D\"}"},
    {"InvalidUtf8", "<a>\xE9</a>", R"("")"},
    {"Utf8LabelThroughDecoder", "<?xml version=\"1.0\" encoding=\"utf8\"?><a>\xE9</a>", "{\"a\": \"\uFFFD\"}"},
    {"UnknownLabel", "<?xml version=\"1.0\" encoding=\"no-such-set\"?><a/>", R"("")"},
    {"Utf16LeWithMark", "\xFF\xFE<\0a\0/\0>\0"sv, R"("")"},
    {"Utf16BeWithMark", "\xFE\xFF\0<\0a\0/\0>"sv, R"("")"},
    {"Utf16LeDeclaration", "<\0?\0x\0m\0l\0 \0v\0e\0r\0s\0i\0o\0n\0=\0\"\0001\0.\0000\0\"\0?\0>\0<\0a\0/\0>\0"sv,
     R"("")"},
};

class ConvertCases : public testing::TestWithParam<std::tuple<Case, std::size_t>> {};

TEST_P(ConvertCases, ExactBytes) {
    const auto& [c, chunk] = GetParam();
    // Every case must give identical bytes under chunk 0, under one byte per read and under random
    // read sizes.
    EXPECT_EQ(convert(c.xml, chunk), std::string(c.json) + "\n");
}

// Runs every case with each read pattern. Names are built from the case name plus the pattern, for
// example LeafChunk1 or LeafRandomChunks.
INSTANTIATE_TEST_SUITE_P(Converter, ConvertCases,
                         testing::Combine(testing::ValuesIn(kCases), testing::Values(0u, 1u, kRandomChunks)),
                         [](const auto& i) {
                             const std::size_t chunk = std::get<1>(i.param);
                             return std::string(std::get<0>(i.param).name) +
                                    (chunk == kRandomChunks ? "RandomChunks" : "Chunk" + std::to_string(chunk));
                         });

// A read that fails part-way gives what a stream ending there gives.
TEST(Convert, StreamFailingAfterEachByteCountMatchesItsPrefix) {
    const std::string_view doc =
        "<?xml version=\"1.0\"?>\n<r a=\"1\">t<b>x&amp;y</b><!-- c --><b/>u<![CDATA[<z>]]></r>\n<s>2</s>tail";
    // Cuts the document at every length from 0 to the whole. A stream that fails there, reading 3
    // bytes at a time, must give what the cut prefix alone gives, so a failure inside a tag,
    // reference or comment drops exactly what truncation would.
    for (std::size_t n = 0; n <= doc.size(); ++n) {
        FailingStream failing(doc.substr(0, n), 3);
        EXPECT_EQ(Convert(failing), convert(doc.substr(0, n))) << "after " << n << " bytes";
    }
    // A failure on the very first read gives the empty JSON string, while a failure after a
    // complete element keeps that element.
    FailingStream first("", 0);
    EXPECT_EQ(Convert(first), "\"\"\n");
    FailingStream complete("<a>1</a>", 0);
    EXPECT_EQ(Convert(complete), "{\"a\": \"1\"}\n");
}

// Runs f on a thread whose stack is the size of a service coroutine's.
void onSmallStack(const std::function<void()>& f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 << 10 is 262144 bytes, the same as PooledStack::kStackBytes.
    pthread_attr_setstacksize(&attr, 256 << 10);
    pthread_t t;
    // pthread_create takes a void pointer, so const is cast away. The captureless lambda converts
    // to the plain function pointer that pthread_create needs.
    auto* arg = const_cast<std::function<void()>*>(&f);
    ASSERT_EQ(pthread_create(
                  &t, &attr, [](void* p) -> void* { (*static_cast<std::function<void()>*>(p))(); return nullptr; },
                  arg),
              0);
    // Joining before returning keeps f, and the references it captures, alive for the thread's
    // whole run.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

std::string nested(std::size_t depth, bool close) {
    std::string xml;
    // Reserves 3 bytes per opening tag, 4 per closing tag and 1 for the x. For example, depth 2
    // closed is <a><a>x</a></a>, which is 15 bytes.
    xml.reserve(depth * 7 + 1);
    for (std::size_t i = 0; i < depth; ++i) xml += "<a>";
    xml += 'x';
    if (close)
        for (std::size_t i = 0; i < depth; ++i) xml += "</a>";
    return xml;
}

std::string nestedJson(std::size_t depth) {
    std::string json;
    // The expected JSON is depth nested objects, each with the single key a, around "x". For
    // example, depth 1 gives {"a": "x"} followed by a newline.
    for (std::size_t i = 0; i < depth; ++i) json += "{\"a\": ";
    json += "\"x\"";
    json.append(depth, '}');
    return json + "\n";
}

TEST(Convert, DeepNestingOnASmallStack) {
    // At these depths, one stack frame per level would overflow 256 KiB, so the test needs
    // building, writing and dropping the tree to work without recursing per level.
    for (const std::size_t depth : {std::size_t{100000}, std::size_t{1000000}}) {
        const std::string xml = nested(depth, true);
        std::string got, open;
        onSmallStack([&] {
            got = convert(xml);
            open = convert(nested(depth, false));  // every frame dropped at the stop
        });
        EXPECT_EQ(got, nestedJson(depth)) << depth;
        // With nothing closed, no element completes, so all depth open levels are discarded and
        // the answer is the empty string.
        EXPECT_EQ(open, "\"\"\n") << depth;
    }
}

TEST(Convert, MillionSiblingsUnderOneKey) {
    constexpr std::size_t kCount = 1000000;
    std::string xml = "<r>";
    for (std::size_t i = 0; i < kCount; ++i) xml += "<b>x</b>";
    xml += "</r>";
    std::string want = "{\"r\": {\"b\": [";
    for (std::size_t i = 0; i < kCount; ++i) want += i == 0 ? "\"x\"" : ", \"x\"";
    want += "]}}\n";
    // A million siblings with the same name must all land in one array, in document order.
    EXPECT_EQ(convert(xml), want);
}

TEST(Convert, ThousandsOfDistinctNamesKeepTheirOrder) {
    std::string xml = "<r>", want = "{\"r\": {";
    for (int i = 0; i < 20000; ++i) {
        // Since 7919 shares no factor with 20000, i * 7919 % 20000 visits every number below 20000
        // exactly once. The keys are therefore distinct and not in sorted order, and the JSON must
        // keep document order.
        const std::string k = "k" + std::to_string(i * 7919 % 20000), v = std::to_string(i);
        xml += "<" + k + " " + k + "=\"1\">" + v + "</" + k + ">";
        // Each element carries an attribute named after itself, so each value is an object with
        // #content listed before -k.
        want += (i == 0 ? "\"" : ", \"") + k + "\": {\"#content\": \"" + v + "\", \"-" + k + "\": \"1\"}";
    }
    xml += "</r>";
    want += "}}\n";
    EXPECT_EQ(convert(xml), want);
}

TEST(Convert, TextsAndValuesLongerThanAnyReadBuffer) {
    std::string text;
    // The loop grows the text past 300 KiB, with entities and a two-byte character spread
    // throughout, so runs cross many read boundaries.
    for (int i = 0; text.size() < (300 << 10); ++i) text += "word" + std::to_string(i) + " &amp; \u00E9 ";
    std::string value(128 << 10, 'v');
    // The tab, far from any buffer boundary, checks escaping inside a long value; in JSON it
    // becomes \t.
    value[12345] = '\t';
    const std::string xml = "<a v=\"" + value + "\">" + text + "<![CDATA[" + value + "]]></a>";
    std::string escaped = value;
    escaped.replace(12345, 1, "\\t");
    std::string decoded = text;
    for (std::size_t p; (p = decoded.find("&amp;")) != std::string::npos;) decoded.replace(p, 5, "\\u0026");
    // CDATA is the last run, so #content holds the CDATA value and not the text. Both #content and
    // the attribute carry the escaped tab.
    const std::string wantCdataLast = "{\"a\": {\"#content\": \"" + escaped + "\", \"-v\": \"" + escaped + "\"}}\n";
    EXPECT_EQ(convert(xml), wantCdataLast);
    EXPECT_EQ(convert(xml, kRandomChunks), wantCdataLast);
    const std::string textOnly = "<a>" + text + "</a>";
    // The text ends in a space, which is trimmed at the end of the run, so the expected string
    // drops its last byte. Reads of 4093 bytes put the boundaries at offsets that are not powers
    // of two.
    const std::string trimmedText = decoded.substr(0, decoded.size() - 1);
    EXPECT_EQ(convert(textOnly, 4093), "{\"a\": \"" + trimmedText + "\"}\n");
}

// Each cap stops reading like a failed read: what was completed stays.
TEST(Convert, LimitsStopLikeAFailedRead) {
    Limits text;
    text.maxTextBytes = 16;
    // Both the text and the attribute value are 17 bytes, one over the cap of 16, so only the
    // completed a survives.
    EXPECT_EQ(convert("<a>1</a><b>0123456789abcdefg</b>", 0, text), "{\"a\": \"1\"}\n");
    EXPECT_EQ(convert("<a>1</a><b c=\"0123456789abcdefg\"/>", 0, text), "{\"a\": \"1\"}\n");
    Limits name;
    name.maxNameBytes = 8;
    // The name abcdefghij is 10 bytes, over the cap of 8.
    EXPECT_EQ(convert("<a>1</a><abcdefghij/>", 0, name), "{\"a\": \"1\"}\n");
    Limits input;
    input.maxInputBytes = 12;
    // <a>1</a> is 8 bytes and <b>2</b> ends at byte 16, so with one-byte reads the cap of 12 is
    // reached inside b, after a is complete.
    EXPECT_EQ(convert("<a>1</a><b>2</b>", 1, input), "{\"a\": \"1\"}\n");
}

TEST(Convert, NodeCapStopsLikeAFailedRead) {
    Limits nodes;
    nodes.maxNodes = 5;  // elements and attributes
    const std::string_view xml = "<a>1</a><b x=\"1\">2</b><c><d/><e/></c><f/>";
    // Counting nodes gives a 1, b 2, x 3, c 4, d 5, e 6 and f 7. e passes the cap of 5 inside c,
    // so only a and b remain. A cap of 7 fits everything and matches the unlimited output.
    EXPECT_EQ(convert(xml, 0, nodes), R"({"a": "1", "b": {"#content": "2", "-x": "1"}})" "\n");
    // Where the cap stops must not depend on the read sizes.
    EXPECT_EQ(convert(xml, 1, nodes), convert(xml, 0, nodes));
    nodes.maxNodes = 7;
    EXPECT_EQ(convert(xml, 0, nodes), convert(xml));
}

// N top-level <a> elements of 1 KiB of text each.
std::string records(std::size_t n) {
    std::string xml;
    // The leading index makes each element differ. Each element holds exactly one run of 1024 x's,
    // so countOf on that run counts the completed elements.
    for (std::size_t i = 0; i < n; ++i) xml += "<a>" + std::to_string(i) + std::string(1024, 'x') + "</a>";
    return xml;
}

std::size_t countOf(const std::string& json, std::string_view what) {
    std::size_t n = 0;
    // The search resumes one byte after each match, so overlapping matches are counted too.
    for (std::size_t p = json.find(what); p != std::string::npos; p = json.find(what, p + 1)) ++n;
    return n;
}

// What all conversions hold once none runs and nothing is kept warm.
std::size_t heldAtRest() {
    // Releasing first drops what is kept warm, so any non-zero total is memory that some
    // conversion never gave back.
    ReleaseIdleMemory();
    return Account::Total();
}

TEST(Convert, BudgetStopsLikeAFailedRead) {
    const std::string xml = records(4000);  // a tree of some 4 MiB
    Limits tight;
    // A 1 MiB budget against a tree of some 4 MiB must stop the conversion part-way, after some
    // elements but before all of them.
    tight.maxInFlightBytes = std::size_t{1} << 20;
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{4096}}) {
        const std::string got = convert(xml, chunk, tight);
        const std::size_t kept = countOf(got, std::string(1024, 'x'));
        EXPECT_GT(kept, 0u) << chunk;
        EXPECT_LT(kept, 4000u) << chunk;
        // Rebuilding exactly the kept count must reproduce the answer, so the stop keeps the whole
        // elements and drops the one in progress.
        EXPECT_EQ(got, convert(records(kept))) << "the elements completed before the stop, chunk " << chunk;
    }
    EXPECT_EQ(convert(xml), convert(xml, 0, Limits{})) << "alone, the default budget holds it all";
    EXPECT_EQ(countOf(convert(xml), std::string(1024, 'x')), 4000u);
    EXPECT_EQ(heldAtRest(), 0u) << "every conversion gives its share back";
}

// Runs `during` once, when the conversion asks for its `at`-th read.
class PausingStream final : public InputStream {
public:
    PausingStream(std::string_view bytes, int at, std::function<void()> during)
        : inner_(bytes, 4096), at_(at), during_(std::move(during)) {}
    ReadResult Read(char* buf, std::size_t n) override {
        // The callback runs inside the outer conversion's read, so that conversion stays paused,
        // still holding its memory, while the others run on the same thread.
        if (++reads_ == at_) during_();
        return inner_.Read(buf, n);
    }

private:
    MemoryStream inner_;
    int at_;
    std::function<void()> during_;
    int reads_ = 0;
};

// A conversion that finds the budget taken does not give way itself: the
// one holding the most stops, as at a failed read, and the asker completes.
// Only as many are stopped as the excess needs.
TEST(Convert, BudgetStopsTheLargestNotTheAsker) {
    const std::string large = records(8000);   // paused with some 10 MiB held
    const std::string middle = records(3000);  // paused with some 2.5 MiB held
    const std::string small = records(100);
    std::string middleGot, smallGot;
    std::size_t limit = 0;
    ASSERT_EQ(heldAtRest(), 0u);
    // Large pauses at its 1200th read of 4096 bytes; inside that, middle pauses at its 300th read;
    // inside that, small runs while both are held.
    PausingStream largeStream(large, 1200, [&] {
        PausingStream middleStream(middle, 300, [&] {
            // No room at all beside the two: the small one must make some.
            limit = Account::Total() + 1;
            Limits tight;
            tight.maxInFlightBytes = limit;
            smallGot = convert(small, 0, tight);
        });
        middleGot = Convert(middleStream);
    });
    const std::string largeGot = Convert(largeStream);
    // The two paused conversions must have held over 12 MiB, so the small one really had to take
    // room from them.
    ASSERT_GT(limit, std::size_t{12} << 20);
    EXPECT_EQ(smallGot, convert(small)) << "the asker is not cut short";
    EXPECT_EQ(middleGot, convert(middle)) << "stopping the largest made room enough";
    const std::size_t kept = countOf(largeGot, std::string(1024, 'x'));
    // More than 1000 kept shows the stop kept the elements large had completed before its pause.
    EXPECT_GT(kept, 1000u);
    EXPECT_LT(kept, 8000u) << "the largest was stopped";
    EXPECT_EQ(largeGot, convert(records(kept))) << "with the elements it completed";
    EXPECT_EQ(heldAtRest(), 0u);
}

// Conversions on many threads that together pass the budget: each answer is
// whole or the elements completed before its stop, and the small ones always
// complete (all the large ones at their fullest stay under the ceiling of
// limit + limit / 2, past which even a small one would stop).
TEST(Convert, BudgetUnderManyConversionsAtOnce) {
    const std::string large = records(3000);  // some 7.5 MiB at its fullest
    const std::string small = records(20);
    Limits shared;
    shared.maxInFlightBytes = std::size_t{24} << 20;  // the four large ones do not fit
    constexpr int kThreads = 8;
    std::vector<std::string> got(kThreads * 4);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                // The parity of t + i alternates the sizes, so each thread runs two large and two
                // small conversions, 16 of each in all.
                const bool isLarge = (t + i) % 2 == 0;
                // A distinct seed per conversion gives each one its own read sizes.
                RandomChunkStream s(isLarge ? large : small, static_cast<unsigned>(t * 4 + i));
                got[t * 4 + i] = Convert(s, shared);
            }
        });
    for (std::thread& t : threads) t.join();
    const std::string smallJson = convert(small);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < 4; ++i) {
            const std::string& g = got[t * 4 + i];
            if ((t + i) % 2 != 0) {
                EXPECT_EQ(g, smallJson) << t << " " << i;
            } else {
                // A large answer may have been cut, so it is compared with records rebuilt to its
                // own kept count; an uncut answer passes the same check.
                EXPECT_EQ(g, convert(records(countOf(g, std::string(1024, 'x'))))) << t << " " << i;
            }
        }
    EXPECT_EQ(heldAtRest(), 0u);
}

// The answer's bytes count until the caller drops them.
TEST(Convert, HeldAnswerCountsUntilDropped) {
    const std::string xml = records(2000);
    ASSERT_EQ(heldAtRest(), 0u);
    {
        MemoryStream s(xml);
        // ConvertHeld keeps the answer's bytes counted while a lives. The upper bound of twice the
        // JSON plus 8 MiB shows that the tree has been released.
        const Answer a = ConvertHeld(s);
        EXPECT_EQ(a.json, convert(xml));
        EXPECT_GE(Account::Total(), a.json.size());
        EXPECT_LT(Account::Total(), a.json.size() * 2 + (std::size_t{8} << 20)) << "the tree is gone";
    }
    // Dropping the answer at the end of the block must bring the total back to zero.
    EXPECT_EQ(heldAtRest(), 0u);
}

// The timer's release comes once per quiet spell, not at every tick.
TEST(Convert, ReleaseIfQuietOncePerQuietSpell) {
    for (int spell = 0; spell < 2; ++spell) {
        convert(records(10));
        // A conversion that has just ended makes the first tick decline. The second tick releases.
        // Later ticks in the same spell do nothing until another conversion ends, and the second
        // pass of the loop checks that this resets.
        EXPECT_FALSE(ReleaseIdleMemoryIfQuiet()) << "a conversion ended since the last tick";
        EXPECT_TRUE(ReleaseIdleMemoryIfQuiet()) << spell;
        EXPECT_FALSE(ReleaseIdleMemoryIfQuiet()) << "released already in this spell";
        EXPECT_FALSE(ReleaseIdleMemoryIfQuiet());
    }
}

TEST(Convert, ReleaseIdleMemoryKeepsConvertsWorking) {
    const std::string xml = records(100);
    const std::string before = convert(xml);
    // Releasing between conversions, and more than once in a row, must leave later conversions
    // giving the same bytes.
    ReleaseIdleMemory();
    EXPECT_EQ(convert(xml), before);
    ReleaseIdleMemory();
    ReleaseIdleMemory();
    EXPECT_EQ(convert(xml), before);
}

}  // namespace
}  // namespace converter
