/*
 * Checks that charset labels map to canonical encoding names, that CharsetStream decodes to the
 * same UTF-8 however the upstream and the caller split the bytes, and that pending bytes are
 * decoded before the upstream is read.
 */
#include "converter/charset.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

using converter::CharsetDecoder;
using converter::CharsetStream;
using converter::MemoryStream;
using converter::ReadResult;

TEST(CharsetDecoder, LabelsOfTheEncodingStandard) {
    struct Row {
        std::string_view label, name;  // name empty: unknown
    };
    const Row rows[] = {
        {"latin1", "windows-1252"},
        {"iso-8859-1", "windows-1252"},
        {"ISO_8859-1", "windows-1252"},
        {"us-ascii", "windows-1252"},
        {"ascii", "windows-1252"},
        {"utf-16", "UTF-16LE"},
        {"utf-16be", "UTF-16BE"},
        {"utf8", "UTF-8"},
        {"unicode-1-1-utf-8", "UTF-8"},
        {" \t\nUTF-8\f\r ", "UTF-8"},  // surrounding ASCII white space goes
        {"sjis", "Shift_JIS"},
        {"x-euc-jp", "EUC-JP"},
        {"csiso2022jp", "ISO-2022-JP"},
        {"GB2312", "GBK"},
        {"gb18030", "gb18030"},
        {"big5-hkscs", "Big5"},
        {"korean", "EUC-KR"},
        {"x-user-defined", "x-user-defined"},
        {"koi8-u", "KOI8-U"},
        {"replacement", "replacement"},
        {"iso-2022-kr", "replacement"},
        {"hz-gb-2312", "replacement"},
        {"x-mac-cyrillic", "x-mac-cyrillic"},
        {"nonsense", ""},
        {"", ""},
        {"utf-7", ""},
        {"utf-32", ""},
        {"latin 1", ""},
        {"latin1\v", ""},  // a vertical tab is not white space here
        {"l\xC3\xA4tin1", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.label));
        // Known labels must report the canonical name rather than the label itself (latin1 must
        // name windows-1252), and unknown labels must give a decoder that tests false, so both
        // checks run on every row.
        const CharsetDecoder d = CharsetDecoder::ForLabel(r.label);
        EXPECT_EQ(static_cast<bool>(d), !r.name.empty());
        EXPECT_EQ(d.Name(), r.name);
    }
}

// Runs the bytes through a CharsetStream over a MemoryStream that gives at most chunk bytes per
// read, with no pending bytes and the upstream not yet ended.
std::string decodeAll(std::string_view label, std::string_view bytes, std::size_t chunk) {
    MemoryStream in(bytes, chunk);
    CharsetStream s(CharsetDecoder::ForLabel(label), in, {}, false);
    std::string out;
    char buf[5];  // small reads exercise the carry of a whole character
    for (;;) {
        // With chunk 1 the caller also reads one byte at a time, so every multi-byte UTF-8
        // character in the output has to be carried across calls.
        const ReadResult r = s.Read(buf, chunk == 1 ? 1 : sizeof buf);
        // Any status other than Data ends the output, so End and a failure are treated the same.
        if (r.status != ReadResult::Data) break;
        out.append(buf, r.count);
    }
    return out;
}

TEST(CharsetStream, DecodesAcrossReads) {
    struct Row {
        std::string_view label, bytes, utf8;
    };
    const Row rows[] = {
        {"windows-1252", "\x80\xE9\x81", "€é\xC2\x81"},
        {"utf-16", "a\0\xE9\0\x3D\xD8\x00\xDE"sv, "aé\U0001F600"},
        {"utf-16", "a\0b"sv, "a\uFFFD"},  // a lone last byte
        {"Shift_JIS", "\x93\xFA\x96\x7B", "日本"},
        {"ISO-2022-JP", "\x1B$BF|K\\\x1B(B", "日本"},
        {"gb18030", "\xD6\xD0\x81\x30\x81\x30", "中\u0080"},
        {"utf-8",
         "a\xFF"
         "b\xE2\x82",
         "a\uFFFD"
         "b\uFFFD"},
        {"replacement", "anything", "\uFFFD"},
        {"replacement", "", ""},
    };
    for (const Row& r : rows) {
        // Each row must give the same UTF-8 at every chunk size, so sequences split at different
        // offsets must still decode.
        for (std::size_t chunk : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(r.label) + " chunk " + std::to_string(chunk));
            EXPECT_EQ(decodeAll(r.label, r.bytes, chunk), r.utf8);
        }
    }
}

TEST(CharsetStream, PendingBytesComeFirst) {
    MemoryStream in(
        "\xE9"
        "c");
    // The pending bytes are decoded before the upstream's, and false says the upstream still has
    // more, so the output is a, é, é, c.
    CharsetStream s(CharsetDecoder::ForLabel("latin1"), in, "a\xE9", false);
    std::string out;
    char buf[64];
    for (ReadResult r; (r = s.Read(buf, sizeof buf)).status == ReadResult::Data;)
        out.append(buf, r.count);
    EXPECT_EQ(out, "aééc");

    // An upstream that has already ended is not read again.
    MemoryStream never("x");
    // With true the upstream counts as ended: the first read gives only the pending é, and the
    // next read reports End without reading x.
    CharsetStream done(CharsetDecoder::ForLabel("latin1"), never, "\xE9", true);
    ReadResult r = done.Read(buf, sizeof buf);
    ASSERT_EQ(r.status, ReadResult::Data);
    EXPECT_EQ(std::string(buf, r.count), "é");
    EXPECT_EQ(done.Read(buf, sizeof buf).status, ReadResult::End);
}

}  // namespace
