// Tokenizer throughput against a memchr('<') pass over the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "converter/stream.h"
#include "converter/tokenizer.h"

namespace {

// A record-style document: indentation, attributes, short texts, some
// references and non-ASCII text, as exports and feeds tend to look.
const std::string& corpus() {
    // Built on the first call and kept for the process, so both benchmarks time the same bytes and
    // the build is never inside a timed loop.
    static const std::string doc = [] {
        std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog xmlns:x=\"urn:x\">\n";
        // Appends whole records until the text reaches 64 MiB (64 << 20), so the last record and
        // the closing tag leave it slightly larger.
        for (int i = 0; d.size() < (std::size_t{64} << 20); ++i) {
            const std::string n = std::to_string(i);
            d += "  <item id=\"" + n + "\" x:kind=\"book\" available='yes'>\n";
            d += "    <title>The Art of Tokenizing, volume " + n + "</title>\n";
            d += "    <author>Zoë Ångström &amp; J. Müller</author>\n";
            d += "    <price currency=\"EUR\">" + std::to_string(i % 97) + ".50</price>\n";
            d += "    <description>A long and winding description of item " + n +
                 ", with &lt;markup&gt; written as text, and a few more words to make "
                 "the paragraph about as long as real ones are.</description>\n";
            d += "    <!-- reviewed -->\n    <tags><tag>a</tag><tag>b</tag></tags>\n  </item>\n";
        }
        return d + "</catalog>\n";
    }();
    return doc;
}

// Counts every '<' with memchr, restarting one byte past each hit; passing n to DoNotOptimize
// keeps the scan from being optimized away.
void memchrScan(benchmark::State& s) {
    const std::string& x = corpus();
    for (auto _ : s) {
        std::size_t n = 0;
        for (const char *p = x.data(), *e = p + x.size();
             (p = static_cast<const char*>(std::memchr(p, '<', e - p))) != nullptr; ++p)
            ++n;
        benchmark::DoNotOptimize(n);
    }
    // Bytes per iteration times iterations, so both benchmarks report throughput over the same
    // corpus size.
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(x.size()));
}

// Each iteration builds a fresh MemoryStream and Tokenizer with default Limits, so their setup is
// timed too; tokens are counted until Next returns kind None.
void tokenize(benchmark::State& s) {
    const std::string& x = corpus();
    for (auto _ : s) {
        converter::MemoryStream in(x);
        converter::Tokenizer t(in, converter::Limits{});
        std::size_t n = 0;
        while (t.Next().kind != converter::TokenKind::None) ++n;
        benchmark::DoNotOptimize(n);
    }
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(x.size()));
}

BENCHMARK(memchrScan)->Unit(benchmark::kMillisecond);
BENCHMARK(tokenize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
