// Gunzip alone: every input fed in pieces of several sizes into output
// buffers of several sizes must give the same bytes and the same verdict.
#include <gtest/gtest.h>
#include <zlib.h>

#include <tuple>

#include "service/fetch/gunzip.h"
#include "tests/support/target_server.h"

namespace {

using service::fetch::Gunzip;
using testing_support::ReadFile;
using testing_support::TestDataPath;

enum class Verdict { Clean, Failed };  // Clean: ends at a member boundary

struct Outcome {
    std::string out;
    Verdict verdict;
};

// Feeds `in` `chunk` bytes at a time (0: all at once), reading `room` bytes
// at most per call, as Body::Read does.
Outcome inflateAll(const std::string& in, std::size_t chunk, std::size_t room) {
    Gunzip g;
    Outcome o;
    std::string buf(room, '\0');
    std::size_t at = 0;
    while (!g.Failed()) {
        const std::size_t end = chunk == 0 ? in.size() : std::min(in.size(), at + chunk);
        const auto step = g.Inflate(std::string_view(in).substr(at, end - at), buf.data(), room);
        o.out.append(buf, 0, step.produced);
        at += step.consumed;
        if (step.consumed == 0 && step.produced == 0 && at == in.size()) break;
    }
    o.verdict = g.AtBoundary() ? Verdict::Clean : Verdict::Failed;
    return o;
}

std::string gzipOf(const std::string& text) {  // a whole member by zlib's own writer
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

struct Case {
    const char* name;
    std::string in, out;  // out: for a failure, the bytes before it at least
    Verdict verdict;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
    const std::string doc = ReadFile(TestDataPath("fetch/doc.xml"));
    const std::string gz = ReadFile(TestDataPath("fetch/doc.xml.gz"));
    const std::string big(300'000, 'x');  // more than zlib's window: output waits in zlib
    return {
        {"Member", gz, doc, Verdict::Clean},
        {"ThreeMembers", gz + gzipOf(big) + gzipOf(""), doc + big, Verdict::Clean},
        {"Nothing", "", "", Verdict::Clean},
        {"JunkAfterMember", gz + "x", doc, Verdict::Failed},
        {"HeaderOnlyAfterMember", gz + gz.substr(0, 10), doc, Verdict::Failed},
        {"CutBeforeTrailer", gz.substr(0, gz.size() - 4), "", Verdict::Failed},
        {"CutInHeader", gz.substr(0, 5), "", Verdict::Failed},
        {"BadCrc", gz.substr(0, gz.size() - 8) + std::string(4, '\0') + gz.substr(gz.size() - 4),
         "", Verdict::Failed},
        {"ZlibNotGzip", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8), "", Verdict::Failed},
    };
}

class GunzipTest : public testing::TestWithParam<std::tuple<Case, std::size_t, std::size_t>> {};

TEST_P(GunzipTest, SameBytesAndVerdictInAnyPieces) {
    const auto& [c, chunk, room] = GetParam();
    const auto o = inflateAll(c.in, chunk, room);
    EXPECT_EQ(o.verdict, c.verdict);
    if (c.verdict == Verdict::Clean) {
        EXPECT_EQ(o.out, c.out);
    } else {
        EXPECT_TRUE(o.out.starts_with(c.out)) << o.out.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Gunzip, GunzipTest,
                         testing::Combine(testing::ValuesIn(cases()), testing::Values(0u, 1u, 7u),
                                          testing::Values(1u, 5u, 65536u)),
                         [](const auto& i) {
                             return std::string(std::get<0>(i.param).name) + "Chunk" +
                                    std::to_string(std::get<1>(i.param)) + "Room" +
                                    std::to_string(std::get<2>(i.param));
                         });

}  // namespace
