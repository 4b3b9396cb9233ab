/*
 * Checks that the Tokenizer turns a byte stream into tokens, stops with None at the first fault,
 * and gives the same result however the stream splits its reads. TestStream hands out the input in
 * fixed or random read sizes. tokens() renders each token compactly and confirms that None
 * repeats. checkRows runs every row whole, in 1-byte reads and with three random seeds. The rows
 * cover pairing of tags, names, attributes, markup, references, line ends, character checks,
 * declarations that switch the character set, and the caps in Limits.
 */
#include "converter/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using converter::InputStream;
using converter::Limits;
using converter::ReadResult;
using converter::TokenKind;

// Hands the bytes out in reads of a fixed size (0: as much as asked), or of
// random sizes from 1 to 17 when `seed` is set; fails instead of ending when
// `fail` is set. Reading again after End or Failed is a test failure.
class TestStream final : public InputStream {
public:
    // A seed of 0 turns off random read sizes. With chunk 0 as well, each read gives as much as
    // was asked for.
    TestStream(std::string_view bytes, std::size_t chunk, unsigned seed = 0, bool fail = false)
        : bytes_(bytes), chunk_(chunk), rng_(seed), random_(seed != 0), fail_(fail) {}

    ReadResult Read(char* buf, std::size_t n) override {
        EXPECT_FALSE(over_) << "read after the end";
        EXPECT_GT(n, 0u);
        // Once the bytes run out, the stream reports End, or Failed when fail is set, and any
        // later Read is reported as a test failure.
        if (bytes_.empty()) {
            over_ = true;
            return {fail_ ? ReadResult::Failed : ReadResult::End, 0};
        }
        // The read size is the smallest of the request, the bytes left, a random draw from 1 to 17
        // and the fixed chunk. For example, a request of 4096 with 30 bytes left and a draw of 5
        // hands out 5 bytes.
        std::size_t take = std::min(n, bytes_.size());
        if (random_) take = std::min(take, std::size_t{1} + rng_() % 17);
        if (chunk_ != 0) take = std::min(take, chunk_);
        std::memcpy(buf, bytes_.data(), take);
        bytes_.remove_prefix(take);
        return {ReadResult::Data, take};
    }

private:
    // A view only, so the caller's bytes must outlive the stream.
    std::string_view bytes_;
    std::size_t chunk_;
    std::minstd_rand rng_;
    bool random_;
    bool fail_;
    bool over_ = false;
};

// Escapes tab, newline, carriage return and other bytes below 0x20, the last as uppercase \xNN.
// Bytes from 0x20 up, including DEL and UTF-8 sequences, pass unchanged, so expected rows can hold
// readable text.
std::string show(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The token sequence in compact form: S(a,[b=1]) E(a) C(x) Com PI Dir None.
std::string tokens(InputStream& in, const Limits& limits = {}) {
    // Built fresh on each call, so no state carries over between the runs of one row.
    converter::Tokenizer t(in, limits);
    std::string out;
    // The cap of 100000 tokens stops a tokenizer that never returns None, and the result then ends
    // in " ...".
    for (int i = 0; i < 100000; ++i) {
        // The token is read in full before the next call to Next.
        const auto& tok = t.Next();
        if (!out.empty()) out += ' ';
        switch (tok.kind) {
            case TokenKind::None:
                out += "None";
                // None stays None.
                for (int k = 0; k < 3; ++k)
                    if (t.Next().kind != TokenKind::None) out += " NOT-NONE";
                return out;
            case TokenKind::StartElement:
                // Only the local part is shown. The pairing and attribute rows show that prefixes
                // are dropped from what is delivered.
                out += "S(" + show(tok.local);
                if (!tok.attributes.empty()) {
                    out += ",[";
                    for (std::size_t a = 0; a < tok.attributes.size(); ++a) {
                        if (a > 0) out += ',';
                        out += show(tok.attributes[a].local) + "=" + show(tok.attributes[a].value);
                    }
                    out += ']';
                }
                out += ')';
                break;
            case TokenKind::EndElement:
                out += "E(" + show(tok.local) + ")";
                break;
            case TokenKind::CharData:
                out += "C(" + show(tok.text) + ")";
                break;
            case TokenKind::Comment:
                out += "Com";
                break;
            case TokenKind::ProcInst:
                out += "PI";
                break;
            case TokenKind::Directive:
                out += "Dir";
                break;
        }
    }
    return out + " ...";
}

// With seed 0 the reads come in fixed chunks, and with chunk 0 as well they are as large as asked.
std::string tokens(std::string_view xml, std::size_t chunk, unsigned seed = 0,
                   const Limits& limits = {}) {
    TestStream s(xml, chunk, seed);
    return tokens(s, limits);
}

struct Row {
    std::string_view xml;
    std::string_view want;
};

// Every row must give the same tokens however the input is split.
void checkRows(std::initializer_list<Row> rows, const Limits& limits = {}) {
    for (const Row& r : rows) {
        SCOPED_TRACE("input: " + show(r.xml));
        EXPECT_EQ(tokens(r.xml, 0, 0, limits), r.want) << "whole";
        // Reading one byte at a time splits every token, reference and multi-byte sequence, so any
        // state lost at a read boundary shows up here.
        EXPECT_EQ(tokens(r.xml, 1, 0, limits), r.want) << "1-byte reads";
        for (unsigned seed = 1; seed <= 3; ++seed)
            EXPECT_EQ(tokens(r.xml, 0, seed, limits), r.want) << "random reads, seed " << seed;
    }
}

// An end tag must repeat the start tag's qualified name exactly, prefix included, or the sequence
// ends. Input that ends with elements still open ends quietly after the last token. Several
// top-level elements and top-level text are accepted.
TEST(Tokenizer, Pairing) {
    checkRows({
        {"", "None"},
        {"<a>x</a>", "S(a) C(x) E(a) None"},
        {"<a/>", "S(a) E(a) None"},
        {"<a></a >", "S(a) E(a) None"},
        {"<a>\n<b></b>\n</a>", "S(a) C(\\n) S(b) E(b) C(\\n) E(a) None"},
        {"<p:a></p:a>", "S(a) E(a) None"},
        {"<p:a></a>", "S(a) None"},  // the end tag repeats the prefix
        {"<a></p:a>", "S(a) None"},
        {"<a><b></a>", "S(a) S(b) None"},
        {"</a>", "None"},
        {"<a>1</a></b>", "S(a) C(1) E(a) None"},
        {"<a><b>1</b>", "S(a) S(b) C(1) E(b) None"},
        {"<a></a b>", "S(a) None"},
        {"<a></a", "S(a) None"},
        {"<a>1</a><a>2</a>t", "S(a) C(1) E(a) S(a) C(2) E(a) C(t) None"},
        {"<a><a><a/></a></a>", "S(a) S(a) S(a) E(a) E(a) E(a) None"},
        {"<ab></a>", "S(ab) None"},
        {"<a></ab>", "S(a) None"},
    });
}

// A single colon between two name parts marks a prefix, while a colon first or last is part of the
// name and two colons fail. Names are checked against fixed character tables, and anything above
// U+FFFF is rejected.
TEST(Tokenizer, Names) {
    checkRows({
        {"<_a-1.b/>", "S(_a-1.b) E(_a-1.b) None"},
        {"<x:a/>", "S(a) E(a) None"},
        {"<:a/>", "S(:a) E(:a) None"},  // a colon first or last: no prefix
        {"<a:/>", "S(a:) E(a:) None"},
        {"<a:b:c/>", "None"},
        {"<a::/>", "None"},
        {"< a/>", "None"},
        {"<1a/>", "None"},
        {"<-a/>", "None"},
        {"<>", "None"},
        {"<", "None"},
        {"x<", "C(x) None"},
        {"<é/>", "S(é) E(é) None"},
        {"<中文/>", "S(中文) E(中文) None"},           // ideographs
        {"<한/>", "S(한) E(한) None"},                 // Hangul syllables are base characters
        {"<a·b/>", "S(a·b) E(a·b) None"},              // U+00B7 is an extender
        {"<·a/>", "None"},                             // ... that cannot start a name
        {"<a\u0301/>", "S(a\u0301) E(a\u0301) None"},  // a combining mark
        {"<\u0301a/>", "None"},
        {"<a٣/>", "S(a٣) E(a٣) None"},  // an Arabic-Indic digit
        {"<\u0220/>", "None"},          // a letter that came after the name tables
        {"<a\U0001D49C/>", "None"},     // nothing above U+FFFF
        {"<a\xC3/>", "None"},
    });
}

// Attribute values keep tabs and newlines and only turn CR LF and lone CR into LF. Duplicate names
// and namespace declarations are delivered as ordinary attributes under their local part (xmlns:p
// as p, xml:lang as lang). A value without quotes, or with <, an unknown entity, a control byte or
// a bad byte, ends the sequence.
TEST(Tokenizer, Attributes) {
    checkRows({
        {"<a b='1' c=\"2\"/>", "S(a,[b=1,c=2]) E(a) None"},
        {"<a b = \n'1'\t>", "S(a,[b=1]) None"},
        {"<a b='1'c='2'/>", "S(a,[b=1,c=2]) E(a) None"},  // no white space needed
        {"<a b=\" 1 \"/>", "S(a,[b= 1 ]) E(a) None"},
        {"<a b='1' b='2'/>", "S(a,[b=1,b=2]) E(a) None"},
        {"<a x:b='1' y:b='2'/>", "S(a,[b=1,b=2]) E(a) None"},
        {"<p:a xmlns:p='urn:x' p:b='1'></p:a>", "S(a,[p=urn:x,b=1]) E(a) None"},
        {"<a xmlns='urn:y' xml:lang='en'/>", "S(a,[xmlns=urn:y,lang=en]) E(a) None"},
        {"<a xmlns:='1'/>", "S(a,[xmlns:=1]) E(a) None"},
        {"<a b:c:d='1'/>", "None"},
        {"<a b='x\"y' c=\"x'y\"/>", "S(a,[b=x\"y,c=x'y]) E(a) None"},
        {"<a b='x>y'/>", "S(a,[b=x>y]) E(a) None"},
        {"<a b='&lt;&#x9;&#10;'/>", "S(a,[b=<\\t\\n]) E(a) None"},
        {"<a b='x\r\ny\rz\tw\n'/>", "S(a,[b=x\\ny\\nz\\tw\\n]) E(a) None"},
        {"<a b=''/>", "S(a,[b=]) E(a) None"},
        {"<a b>", "None"},
        {"<a b=1>", "None"},
        {"<a b='<'/>", "None"},
        {"<a b='1'", "None"},
        {"<a b='1", "None"},
        {"<a b='&nbsp;'/>", "None"},
        {"<a b='\x01'/>", "None"},
        {"<a b='\xFF'/>", "None"},
        {"<a b='1'/ >", "None"},
        {"<a b='1'x>", "None"},
        {"<a/", "None"},
        {"<a =\"1\"/>", "None"},
        {"<a b=\"1\" =\"2\"/>", "None"},
        {"<a\"x\"/>", "None"},
    });
}

// CDATA gives a token of its own even next to text, and an empty one gives C(). ]]> in text is a
// fault, but ]] alone is not. A comment may not contain -- or end in --->. A DOCTYPE is skipped as
// one Dir, quotes and comments inside it included, but its entities are not expanded.
TEST(Tokenizer, TextAndMarkup) {
    checkRows({
        {"hello", "C(hello) None"},
        {" \n\t", "C( \\n\\t) None"},
        {"<a>x<b/>y</a>", "S(a) C(x) S(b) E(b) C(y) E(a) None"},
        {"<a>x<!--c-->y</a>", "S(a) C(x) Com C(y) E(a) None"},
        {"<a>x<![CDATA[y]]>z</a>", "S(a) C(x) C(y) C(z) E(a) None"},
        {"<a><![CDATA[]]></a>", "S(a) C() E(a) None"},
        {"<![CDATA[x<&amp;]]]>", "C(x<&amp;]) None"},
        {"<![CDATA[]]]]><![CDATA[>]]>", "C(]]) C(>) None"},
        {"<a>x]]>y</a>", "S(a) None"},
        {"t]]>", "None"},
        {"a]]b]>c]", "C(a]]b]>c]) None"},
        {"x]]", "C(x]]) None"},
        {"<a>1</a><b>", "S(a) C(1) E(a) S(b) None"},
        {"<!-- a - b -->", "Com None"},
        {"<!---->", "Com None"},
        {"<!-- a -- b -->", "None"},
        {"<!--->", "None"},
        {"<!-- a --->", "None"},
        {"<!-x-->", "None"},
        {"<!--x", "None"},
        {"<!--x--", "None"},
        {"<![CDAT[x]]>", "None"},
        {"<![CDATA[x", "None"},
        {"<![CDATA[x]]", "None"},
        {"<!DOCTYPE a [<!ENTITY e \"x>\"><!-- > ' --><!ELEMENT a (#PCDATA)>]><a/>",
         "Dir S(a) E(a) None"},
        {"<!DOCTYPE a SYSTEM 'x>y'>t", "Dir C(t) None"},
        {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "Dir S(a) None"},
        {"<!DOCTYPE a [<x>]", "None"},
        {"<!a<>>", "Dir None"},
        {"<?pi some data?>", "PI None"},
        {"<?pi?>x", "PI C(x) None"},
        {"<?a:b:c x?>", "PI None"},
        {"<?pi ? > ?>", "PI None"},
        {"<?"
         "?>",
         "None"},
        {"<? pi?>", "None"},
        {"<?pi!?>", "None"},
        {"<?pi x", "None"},
        {"<?pi x?", "None"},
    });
}

// Only the five predefined entities and numeric references with a lowercase x are accepted. A
// reference to a surrogate becomes U+FFFD, while 0, a control such as 0x1F, U+FFFE, anything above
// U+10FFFF and numbers too large all fail.
TEST(Tokenizer, References) {
    checkRows({
        {"<a>&lt;&gt;&amp;&apos;&quot;</a>", "S(a) C(<>&'\") E(a) None"},
        {"&#65;&#x42;&#x6a;&#x6A;", "C(ABjj) None"},
        {"&#0000065;", "C(A) None"},
        {"&#xe9;&#233;", "C(éé) None"},
        {"&#x10FFFF;", "C(\U0010FFFF) None"},
        {"&#xD800;&#xdfff;", "C(\uFFFD\uFFFD) None"},  // surrogates
        {"&#13;&#xD;", "C(\\r\\r) None"},              // given by a reference: kept
        {"&#X41;", "None"},
        {"&#0;", "None"},
        {"&#x110000;", "None"},
        {"&#99999999999999999999;", "None"},
        {"&#xFFFE;", "None"},
        {"&#x1F;", "None"},
        {"&#;", "None"},
        {"&#x;", "None"},
        {"&#65", "None"},
        {"&#65 ;", "None"},
        {"&amp", "None"},
        {"&amp x", "None"},
        {"&nbsp;", "None"},
        {"&quote;", "None"},
        {"&LT;", "None"},
        {"&;", "None"},
        {"a & b", "None"},
        {"t<a>&lt;</a>u&v", "C(t) S(a) C(<) E(a) None"},
    });
}

// CR LF and lone CR become LF even when CR and LF come in separate reads, and a final CR still
// becomes LF. A CR given by &#xD; is kept, and the LF after it is not merged with it.
TEST(Tokenizer, LineEnds) {
    checkRows({
        {"<a>x\r\ny\rz\n</a>", "S(a) C(x\\ny\\nz\\n) E(a) None"},
        {"x\r", "C(x\\n) None"},
        {"\r\r\n\n\r", "C(\\n\\n\\n\\n) None"},
        {"x\r<a/>", "C(x\\n) S(a) E(a) None"},
        {"<![CDATA[a\r\nb\rc\r]]>", "C(a\\nb\\nc\\n) None"},
        {"&#xD;\n", "C(\\r\\n) None"},
    });
}

// Controls other than tab, LF and CR fail, but DEL and C1 characters such as U+0085 pass. U+FFFE
// and U+FFFF fail while U+FDD0 and U+FFFD pass. A leading byte order mark is delivered as text,
// and input in UTF-16 without a declaration fails at its first NUL.
TEST(Tokenizer, Characters) {
    checkRows({
        {"t<a>1</a>u\xFF", "C(t) S(a) C(1) E(a) None"},  // a faulty run is not delivered
        {"<a>\xE9</a>", "S(a) None"},
        {"a\x01"
         "b",
         "None"},
        {"a\0b"sv, "None"},
        {"\0"sv, "None"},
        {"a\x7F"
         "b",
         "C(a\x7F"
         "b) None"},
        {"\xC2\x85\xC2\xA0", "C(\xC2\x85\xC2\xA0) None"},
        {"\xEF\xBF\xBD\xEF\xB7\x90", "C(\uFFFD\uFDD0) None"},
        {"\xEF\xBF\xBE", "None"},      // U+FFFE
        {"\xEF\xBF\xBF", "None"},      // U+FFFF
        {"\xED\xA0\x80", "None"},      // a surrogate
        {"\xC0\x80", "None"},          // overlong
        {"\xE0\x9F\xBF", "None"},      // overlong
        {"\xF4\x90\x80\x80", "None"},  // above U+10FFFF
        {"\xF0\x9F\x98\x80!", "C(\xF0\x9F\x98\x80!) None"},
        {"x\xE2\x82", "None"},  // cut short at the end
        {"x\xE2\x82<a/>", "None"},
        {"\x80", "None"},
        {"\xEF\xBB\xBF<a>1</a>", "C(\uFEFF) S(a) C(1) E(a) None"},  // no BOM detection
        {"\xFF\xFE<\0a\0/\0>\0"sv, "None"},                         // UTF-16 with a BOM
        {"<\0a\0/\0>\0"sv, "None"},                                 // and without
        {"\0<\0a\0/\0>"sv, "None"},
    });
}

// Only a lowercase xml target at top level is read as a declaration, and it is checked wherever
// version= with a quote appears. For example, xversion='1.1' fails but version = "1.1" is ignored.
// In these rows a utf-8 label in any case keeps faulting on \xE9, while utf8 or a label with
// spaces turns it into U+FFFD. A second latin1 declaration decodes the first one's output again,
// so E9 becomes C3 A9 and then C3 83 C2 A9.
TEST(Tokenizer, XmlDeclaration) {
    checkRows({
        {"<?xml version=\"1.0\"?><a/>", "PI S(a) E(a) None"},
        {"<?xml version='1.0' encoding='UTF-8' standalone='yes'?>\n<a/>",
         "PI C(\\n) S(a) E(a) None"},
        {"<?xml version=\"1.1\"?><a/>", "None"},
        {"<?xml version=\"\"?><a/>", "None"},
        {"<?xml version = \"1.1\"?><a/>", "PI S(a) E(a) None"},  // not seen
        {"<?xml version=\"1.1?><a/>", "PI S(a) E(a) None"},      // no closing quote
        {"<?xml version=1.1?><a/>", "PI S(a) E(a) None"},
        {"<?xml xversion='1.1'?>", "None"},  // "version=" wherever it stands
        {"<?xml?><a/>", "PI S(a) E(a) None"},
        {"<a><?xml version=\"2.0\"?></a>", "S(a) None"},
        {"<?XML version='2.0'?>", "PI None"},
        {"<?xml-stylesheet version='2.0'?>", "PI None"},
        {"<?xml encoding='uTf-8'?><a>\xE9</a>", "PI S(a) None"},
        {"<?xml encoding='nonsense'?><a/>", "None"},
        {"<?xml encoding=''?><a/>", "None"},
        {"<?xml encoding = 'nonsense'?><a/>", "PI S(a) E(a) None"},
        {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\xE9</a>", "PI S(a) C(é) E(a) None"},
        {"<?xml encoding='latin1' version='1.0'?>\xE9\x80", "PI C(é€) None"},
        {"<?xml version=\"1.0\" encoding=\"utf8\"?><a>\xE9</a>", "PI S(a) C(\uFFFD) E(a) None"},
        {"<?xml encoding=\" UTF-8 \"?><a>\xE9</a>", "PI S(a) C(\uFFFD) E(a) None"},
        // The decoder's output obeys every rule, and a later declaration
        // decodes it again.
        {"<?xml encoding='latin1'?><a>\x01</a>", "PI S(a) None"},
        {"<?xml encoding='latin1'?><?xml encoding='latin1'?>\xE9",
         "PI PI C(\xC3\x83\xC2\xA9) None"},
        {"<?xml encoding='latin1'?><?xml version='1.1'?>", "PI None"},
        {"<?xml encoding='latin1'?>", "PI None"},
        {"<?xml encoding='latin1'?", "None"},
    });
}

TEST(Tokenizer, Encodings) {
    // Wraps a body in a version 1.0 declaration that names the given encoding.
    auto decl = [](std::string_view label, std::string_view body) {
        return "<?xml version=\"1.0\" encoding=\"" + std::string(label) + "\"?>" +
               std::string(body);
    };
    struct Enc {
        std::string_view label, body, want;
    };
    const Enc encs[] = {
        {"windows-1252", "<a>\x80\xE9</a>", "PI S(a) C(€é) E(a) None"},
        {"latin1", "<a b='\xE9'/>", "PI S(a,[b=é]) E(a) None"},
        {"us-ascii", "<a>\xE9</a>", "PI S(a) C(é) E(a) None"},
        {"utf-16", "<\0a\0>\0\xE9\0<\0/\0a\0>\0"sv, "PI S(a) C(é) E(a) None"},
        {"UTF-16BE", "\0<\0a\0/\0>"sv, "PI S(a) E(a) None"},
        {"Shift_JIS", "<a>\x93\xFA\x96\x7B</a>", "PI S(a) C(日本) E(a) None"},
        {"EUC-JP", "<a>\xC6\xFC\xCB\xDC</a>", "PI S(a) C(日本) E(a) None"},
        {"ISO-2022-JP", "<a>\x1B$BF|K\\\x1B(B</a>", "PI S(a) C(日本) E(a) None"},
        {"gb18030", "<a>\xD6\xD0\xCE\xC4\xA8\xA6</a>", "PI S(a) C(中文é) E(a) None"},
        {"gbk", "<a>\xD6\xD0\xCE\xC4</a>", "PI S(a) C(中文) E(a) None"},
        {"Big5", "<a>\xA4\xA4\xA4\xE5</a>", "PI S(a) C(中文) E(a) None"},
        {"EUC-KR", "<a>\xC7\xD1\xB1\xB9</a>", "PI S(a) C(한국) E(a) None"},
        {"x-user-defined", "<a>\x80\xFF</a>", "PI S(a) C(\uF780\uF7FF) E(a) None"},
        // The replacement encoding: all that follows reads as one U+FFFD.
        {"iso-2022-kr", "<a>x</a>", "PI C(\uFFFD) None"},
        {"replacement", "<a>x</a>", "PI C(\uFFFD) None"},
        {"iso-2022-kr", "", "PI None"},
        // Malformed input becomes U+FFFD, never a fault.
        {"Shift_JIS", "<a>\x93</a>", "PI S(a) C(\uFFFD) E(a) None"},
        {"EUC-KR", "<a>\xC7</a>", "PI S(a) C(\uFFFD) E(a) None"},
    };
    for (const Enc& e : encs) {
        SCOPED_TRACE(std::string(e.label));
        const std::string xml = decl(e.label, e.body);
        // Each encoding goes through checkRows, so multi-byte and shifted sequences split across
        // reads must still decode the same. In these rows us-ascii reads \xE9 as é, and utf-16
        // reads the body as little-endian without a byte order mark.
        checkRows({{xml, e.want}});
    }
}

// Long tokens cross every read and the tokenizer's own buffer.
TEST(Tokenizer, LongTokens) {
    std::string text, want;
    for (int i = 0; i < 30000; ++i) {
        // Each repetition becomes ab&\né: the reference is resolved and CR LF becomes LF. It is
        // shown as \n.
        text += "ab&amp;\r\né";
        want += "ab&\\né";
    }
    std::string value(200000, 'v');
    std::string comment(200000, '-');
    // The comment alternates c and -, so no two hyphens touch. The last byte, at odd index 199999,
    // is a hyphen and is set to c so the comment does not end in --->.
    for (std::size_t i = 0; i < comment.size(); i += 2) comment[i] = 'c';
    comment.back() = 'c';
    std::string name(60000, 'n');  // under maxNameBytes
    // One document holds every kind of token at 200,000 bytes or more, the second PI being a
    // declaration with a long extra attribute.
    const std::string xml = "<" + name + " b='" + value + "'>" + text + "<!--" + comment +
                            "--><![CDATA[" + value + "]]><!DOCTYPE x [" + value + "]><?pi " +
                            value + "?><?xml version='1.0' x='" + value + "'?></" + name + ">" +
                            text;
    const std::string expect = "S(" + name + ",[b=" + value + "]) C(" + want + ") Com C(" + value +
                               ") Dir PI PI E(" + name + ") C(" + want + ") None";
    // A chunk of 1 uses plain 1-byte reads with seed 0. The other sizes take random reads from
    // seed 7.
    for (std::size_t chunk : {0u, 1u, 4095u}) {
        const std::string got = tokens(xml, chunk, chunk == 1 ? 0 : 7);
        // The strings run to megabytes, so the first differing byte and the 60 bytes after it are
        // printed instead of both strings.
        const auto diff = std::mismatch(got.begin(), got.end(), expect.begin(), expect.end());
        EXPECT_TRUE(got == expect)
            << "chunk " << chunk << ": first difference at byte " << (diff.first - got.begin())
            << ": " << got.substr(diff.first - got.begin(), 60);
    }
}

TEST(Tokenizer, DeepNestingNeedsNoStack) {
    const int depth = 1000000;
    std::string xml;
    for (int i = 0; i < depth; ++i) xml += "<a:b>";
    for (int i = 0; i < depth; ++i) xml += "</a:b>";
    TestStream s(xml, 0);
    converter::Tokenizer t(s, Limits{});
    int starts = 0, ends = 0;
    for (;;) {
        const auto& tok = t.Next();
        if (tok.kind == TokenKind::None) break;
        // Each comparison adds 1 when true and 0 when false.
        starts += tok.kind == TokenKind::StartElement;
        ends += tok.kind == TokenKind::EndElement;
    }
    EXPECT_EQ(starts, depth);
    EXPECT_EQ(ends, depth);
}

// The cap counts bytes: éb is 3 bytes and passes, while éé is 4 bytes and fails. It applies to
// element names, attribute names and PI targets.
TEST(Tokenizer, NameCap) {
    Limits l;
    l.maxNameBytes = 3;
    checkRows(
        {
            {"<abc d='1'/>", "S(abc,[d=1]) E(abc) None"},
            {"<abcd/>", "None"},
            {"<a bcde='1'/>", "None"},
            {"<éb/>", "S(éb) E(éb) None"},  // bytes, not characters
            {"<éé/>", "None"},
            {"<?abcd?>", "None"},
        },
        l);
}

// The cap counts delivered bytes after references and line ends are resolved. Four &amp; take 20
// input bytes but deliver 4. a\r\nb\r\nc delivers 5 and fails. In the attribute, U+10000 takes 4
// UTF-8 bytes and with A makes 5.
TEST(Tokenizer, TextCap) {
    Limits l;
    l.maxTextBytes = 4;
    checkRows(
        {
            {"abcd<a/>", "C(abcd) S(a) E(a) None"},
            {"abcde<a/>", "None"},
            {"abcde", "None"},
            {"&amp;&amp;&amp;&amp;", "C(&&&&) None"},  // counted as delivered
            {"a\r\nb\r\nc", "None"},
            {"a\r\nb\r\n", "C(a\\nb\\n) None"},
            {"<a b='abcd'/>", "S(a,[b=abcd]) E(a) None"},
            {"<a b='abcde'/>", "None"},
            {"<a b='&#x10000;&#x41;'/>", "None"},
            {"<![CDATA[abcd]]>", "C(abcd) None"},
            {"<![CDATA[a\r\nb\r\n]]>", "C(a\\nb\\n) None"},
            {"<![CDATA[abcde]]>", "None"},
        },
        l);
}

TEST(Tokenizer, InputCap) {
    Limits l;
    l.maxInputBytes = 8;
    // Reading stops after 8 bytes, as if the stream had failed there.
    checkRows(
        {
            {"<a>1</a>", "S(a) C(1) E(a) None"},
            {"<a>1</a>x", "S(a) C(1) E(a) None"},
            {"<a>12</a>", "S(a) C(12) None"},
            {"abcdefghij", "C(abcdefgh) None"},
        },
        l);
    // After a switch of character set the cap still counts the stream's bytes.
    l.maxInputBytes = 35;
    // The declaration is 25 bytes, so the cap of 35 leaves 10 raw UTF-16 bytes: the start tag, x
    // and y.
    const std::string xml = "<?xml encoding='utf-16'?><\0a\0>\0x\0y\0z\0<\0/\0a\0>\0"s;
    checkRows({{xml, "PI S(a) C(xy) None"}}, l);
}

// A stream that fails after its last byte ends the tokens like End, and the text 2 read before the
// failure is still delivered.
TEST(Tokenizer, FailingStream) {
    const std::string_view xml = "<a>1</a><b>2";
    for (std::size_t chunk : {0u, 1u, 3u}) {
        TestStream s(xml, chunk, 0, /*fail=*/true);
        EXPECT_EQ(tokens(s), "S(a) C(1) E(a) S(b) C(2) None");
    }
    TestStream empty("", 0, 0, true);
    EXPECT_EQ(tokens(empty), "None");
}

// The stream is read no further once reading has stopped.
TEST(Tokenizer, StopsReadingAtAFault) {
    // A megabyte of text follows the unknown entity, so reading it all would mean the tokenizer
    // kept reading past the fault.
    std::string xml = "<a>&bad;</a>" + std::string(1 << 20, 'x');
    struct Counting final : InputStream {
        std::string_view bytes;
        std::size_t read = 0;
        ReadResult Read(char* buf, std::size_t n) override {
            if (bytes.empty()) return {ReadResult::End, 0};
            const std::size_t take = std::min(n, bytes.size());
            std::memcpy(buf, bytes.data(), take);
            bytes.remove_prefix(take);
            read += take;
            return {ReadResult::Data, take};
        }
    } s;
    s.bytes = xml;
    EXPECT_EQ(tokens(s), "S(a) None");
    // Fewer bytes read than the input holds shows that reading stopped at the fault.
    EXPECT_LT(s.read, xml.size());
}

}  // namespace
