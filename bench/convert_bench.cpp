// Convert's throughput against a floor: one memchr scan for '<' over the same
// bytes. Every document is built in code, deterministically.
//
//   convert_bench [benchmark flags]   the table, with vs_floor for each Convert row
//   convert_bench --peak-rss          one Convert of the large document and the
//                                     process's peak memory per input byte
//   convert_bench --dump NAME         writes the document NAME to stdout
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "converter/converter.h"

namespace {

// Records of a catalogue: attributes, short texts, entities, non-ASCII UTF-8,
// CDATA, comments, repeated siblings, nesting five to seven deep.
std::string catalogue(std::size_t atLeast) {
    std::string x;
    x.reserve(atLeast + (1 << 16));
    std::uint64_t s = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    static constexpr const char* kWords[] = {"alpha", "Café", "naïve", "東京", "river", "Straße", "déjà",
                                             "vu",    "😀",    "stone", "Ωmega", "light", "zone",   "x"};
    auto words = [&](int n) {
        std::string w;
        for (int i = 0; i < n; ++i) {
            if (i) w += ' ';
            w += kWords[next() % (sizeof kWords / sizeof *kWords)];
        }
        return w;
    };
    x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n";
    for (std::uint64_t sec = 0; x.size() < atLeast; ++sec) {
        x += "  <section id=\"s" + std::to_string(sec) + "\" kind=\"" + words(1) + "\">\n";
        x += "    <!-- section " + std::to_string(sec) + " -->\n";
        for (int r = 0; r < 500 && x.size() < atLeast; ++r) {
            const auto id = next() % 1000000;
            x += "    <record id=\"r" + std::to_string(id) + "\" type=\"book\" lang=\"fr\">\n";
            x += "      <dc:title>" + words(3) + " &amp; " + words(2) + "</dc:title>\n";
            x += "      <author role=\"main\">" + words(2) + "</author>\n";
            x += "      <price currency=\"EUR\">" + std::to_string(next() % 10000) + ".50</price>\n";
            x += "      <tags>";
            for (int t = 0, n = 1 + int(next() % 4); t < n; ++t) x += "<tag>" + words(1) + "</tag>";
            x += "</tags>\n";
            x += "      <note><![CDATA[x < y && y > " + std::to_string(id) + "]]></note>\n";
            x += "      <desc>Fish &amp; chips &lt;hot&gt; " + words(6) + " &#x263A;</desc>\n";
            x += "      <!-- record comment -->\n";
            x += "      <meta><created>2024-01-0" + std::to_string(1 + next() % 9) +
                 "</created><flags><flag on=\"1\"/><flag on=\"0\"/></flags></meta>\n";
            x += "    </record>\n";
        }
        x += "  </section>\n";
    }
    x += "</catalog>\n";
    return x;
}

std::string siblings(std::size_t n) {
    std::string x = "<r>";
    for (std::size_t i = 0; i < n; ++i) x += "<b>x</b>";
    return x + "</r>";
}

std::string deep(std::size_t n) {
    std::string x;
    for (std::size_t i = 0; i < n; ++i) x += "<a>";
    x += "x";
    for (std::size_t i = 0; i < n; ++i) x += "</a>";
    return x;
}

// Each document is built on first use, so a filtered run builds only its own.
using Builder = std::string (*)();
const std::map<std::string, Builder> kDocuments = {
    {"catalogue100MB", [] { return catalogue(100u << 20); }},
    {"siblings1M", [] { return siblings(1000000); }},
    {"deep100k", [] { return deep(100000); }},
    {"small", [] { return std::string("<a b=\"1\"><c>2</c><c>3</c>text &amp; more</a>"); }},
    {"record", [] { return catalogue(2000); }},
    {"feed16KB", [] { return catalogue(16 << 10); }},
};

const std::string& document(const std::string& name) {
    static std::map<std::string, std::string> built;
    auto it = built.find(name);
    if (it == built.end()) it = built.emplace(name, kDocuments.at(name)()).first;
    return it->second;
}

void floorScan(benchmark::State& state, const std::string& name) {
    const std::string* doc = &document(name);
    for (auto _ : state) {
        std::size_t count = 0;
        const char* p = doc->data();
        const char* const end = p + doc->size();
        while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)))) != nullptr) {
            ++count;
            ++p;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc->size()));
}

void convert(benchmark::State& state, const std::string& name) {
    const std::string* doc = &document(name);
    for (auto _ : state) {
        converter::MemoryStream in(*doc);
        std::string json = converter::Convert(in);
        benchmark::DoNotOptimize(json.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc->size()));
}

// Adds vs_floor to every Convert row: its bytes/s over the floor's for the same document.
struct VsFloor : benchmark::ConsoleReporter {
    std::map<std::string, double> floor;
    void ReportRuns(const std::vector<Run>& runs) override {
        auto out = runs;
        for (auto& r : out) {
            const std::string name = r.benchmark_name();
            const auto slash = name.find('/');
            const std::string kind = name.substr(0, slash), doc = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
            const double bps = r.counters["bytes_per_second"];
            if (kind == "floor") floor[doc] = bps;
            // Every row gets the column, so the table keeps one header.
            r.counters["vs_floor"] = benchmark::Counter(floor[doc] > 0 ? bps / floor[doc] : 0);
        }
        ConsoleReporter::ReportRuns(out);
    }
};

long maxRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

int peakRss() {
    const long before = maxRssKiB();
    const std::string doc = catalogue(100u << 20);
    converter::MemoryStream in(doc);
    const std::string json = converter::Convert(in);
    const long after = maxRssKiB();
    std::printf("input %zu bytes, json %zu bytes\n", doc.size(), json.size());
    std::printf("peak RSS %.1f MiB (%.1f MiB before the input); %.2f bytes per input byte\n", after / 1024.0,
                before / 1024.0, double(after - before) * 1024.0 / double(doc.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--peak-rss") return peakRss();
    if (argc > 2 && std::string_view(argv[1]) == "--dump") {  // the named document, to stdout
        const std::string& doc = document(argv[2]);
        return std::fwrite(doc.data(), 1, doc.size(), stdout) == doc.size() ? 0 : 1;
    }
    for (const auto& [name, build] : kDocuments) {
        benchmark::RegisterBenchmark(("floor/" + name).c_str(), floorScan, name)->Unit(benchmark::kMillisecond);
        auto* b = benchmark::RegisterBenchmark(("convert/" + name).c_str(), convert, name);
        b->Unit(benchmark::kMillisecond);
        // Several runs, so the figure is the steady state with the thread's
        // arena warm, not the first conversion's fresh pages alone.
        if (name == "catalogue100MB") b->MinTime(5);
    }
    benchmark::Initialize(&argc, argv);
    VsFloor reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
