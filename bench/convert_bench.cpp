// Convert's throughput against a floor: one memchr scan for '<' over the same
// bytes. Every document is built in code, deterministically.
//
//   convert_bench [benchmark flags]   the table, with vs_floor for each Convert row
//   convert_bench --peak-rss          one Convert of the large document and the
//                                     process's peak memory per input byte
//   convert_bench --dump NAME         writes the document NAME to stdout
//   convert_bench --hostile NAME [N]  N (default 1) concurrent conversions of the
//                                     hostile input NAME (--hostile list names them):
//                                     CPU time of each, the process's peak memory,
//                                     and the answer's size and hash
//   convert_bench --trickle N SECONDS N concurrent conversions of a 2 KB document
//                                     handed over in 50 pieces across SECONDS:
//                                     resident memory while they are in flight,
//                                     after they end, and after ReleaseIdleMemory
//   convert_bench --idle-after-load   resident memory of 8 threads idle after converting
//                                     (SMAPS=1 also lists the mappings still holding > 1 MiB)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "converter/converter.h"

namespace {

// Records of a catalogue: attributes, short texts, entities, non-ASCII UTF-8,
// CDATA, comments, repeated siblings, nesting five to seven deep.
std::string catalogue(std::size_t atLeast) {
    // Reserves 64 KiB beyond the target because the loops check the size only before each record
    // or section, so the last record and the closing tags can run past atLeast.
    std::string x;
    x.reserve(atLeast + (1 << 16));
    std::uint64_t s = 0x9E3779B97F4A7C15ULL;
    // A fixed start value and three shift-xor steps give the same sequence on every run, so every
    // document built from it is byte-identical between runs.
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
            // The sizeof ratio is the entry count, 14, so each word is chosen by the next value
            // modulo 14.
            w += kWords[next() % (sizeof kWords / sizeof *kWords)];
        }
        return w;
    };
    x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n";
    // Sections repeat until the size reaches atLeast, each holding at most 500 records, and the
    // inner loop checks the size too; catalogue(2000) ends after a handful of records inside the
    // first section.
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
            // The day digit is 1 + next() % 9, so it always lies between 1 and 9.
            x += "      <meta><created>2024-01-0" + std::to_string(1 + next() % 9) +
                 "</created><flags><flag on=\"1\"/><flag on=\"0\"/></flags></meta>\n";
            x += "    </record>\n";
        }
        x += "  </section>\n";
    }
    x += "</catalog>\n";
    return x;
}

// Each sibling is 8 bytes, so siblings(1000000) is 8,000,007 bytes with the 7 bytes of the root
// tags.
std::string siblings(std::size_t n) {
    std::string x = "<r>";
    for (std::size_t i = 0; i < n; ++i) x += "<b>x</b>";
    return x + "</r>";
}

// n levels of nesting, 7 bytes per level plus the one text byte: deep(100000) is 700,001 bytes.
std::string deep(std::size_t n) {
    std::string x;
    for (std::size_t i = 0; i < n; ++i) x += "<a>";
    x += "x";
    for (std::size_t i = 0; i < n; ++i) x += "</a>";
    return x;
}

// Each document is built on first use, so a filtered run builds only its own.
using Builder = std::string (*)();
// The lambdas capture nothing, so they convert to the plain function pointer Builder.
const std::map<std::string, Builder> kDocuments = {
    {"catalogue100MB", [] { return catalogue(100u << 20); }},
    {"siblings1M", [] { return siblings(1000000); }},
    {"deep100k", [] { return deep(100000); }},
    {"small", [] { return std::string("<a b=\"1\"><c>2</c><c>3</c>text &amp; more</a>"); }},
    {"record", [] { return catalogue(2000); }},
    {"feed16KB", [] { return catalogue(16 << 10); }},
};

// Builds a document on its first request and keeps it in a static map; std::map never moves its
// nodes, so a returned reference stays valid for the rest of the process.
const std::string& document(const std::string& name) {
    static std::map<std::string, std::string> built;
    auto it = built.find(name);
    if (it == built.end()) it = built.emplace(name, kDocuments.at(name)()).first;
    return it->second;
}

// Counts every '<' by calling memchr from one past the previous hit until none is left;
// DoNotOptimize keeps the count from being discarded, and the bytes processed are computed the
// same way as in convert, so the two bytes/s figures compare directly.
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

// Each iteration wraps the cached document in a fresh MemoryStream, so each conversion starts
// reading from the first byte.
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
    // The floor rate per document name, filled in by the floor rows as they are reported and read
    // by the convert rows that follow.
    std::map<std::string, double> floor;
    void ReportRuns(const std::vector<Run>& runs) override {
        auto out = runs;
        for (auto& r : out) {
            const std::string name = r.benchmark_name();
            const auto slash = name.find('/');
            // Names look like "convert/catalogue100MB", and the library may append
            // "/min_time:..."; doc is the part between the first and second slash, or everything
            // after the first slash when there is no second one.
            const std::string kind = name.substr(0, slash), doc = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
            // This is the bytes_per_second counter produced by SetBytesProcessed; a convert row
            // whose floor was not seen gets a floor of 0 inserted and a ratio of 0.
            const double bps = r.counters["bytes_per_second"];
            if (kind == "floor") floor[doc] = bps;
            // Every row gets the column, so the table keeps one header.
            r.counters["vs_floor"] = benchmark::Counter(floor[doc] > 0 ? bps / floor[doc] : 0);
        }
        ConsoleReporter::ReportRuns(out);
    }
};

// ru_maxrss is a peak, in KiB on Linux; it never falls, so a difference of two readings shows only
// growth past the earlier peak.
long maxRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// before is read before the input is built, so the growth includes the input's own 100 MiB: a
// process that grows by 300 MiB on a 100 MiB input reports 3.00 bytes per input byte.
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

// ---- Hostile inputs ----------------------------------------------------------
// The same bytes the fault target serves, produced as they are read, in reads
// of 16 to 64 KiB as the service hands over a body (0 for one read of all).

// head, then unit repeated until `body` bytes, then tail.
class PatternStream final : public converter::InputStream {
public:
    // The enlarged unit_ holds only whole copies of the original, so an offset modulo its size
    // still lands on the same pattern byte; body_ counts bytes rather than units, so the body may
    // end partway through a unit.
    PatternStream(std::string head, std::string unit, std::uint64_t body, std::string tail, bool oneRead = false)
        : head_(std::move(head)), unit_(std::move(unit)), tail_(std::move(tail)), body_(body), oneRead_(oneRead) {
        // Whole units to at least 64 KiB, so a read is a few copies.
        const std::string one = unit_;
        while (unit_.size() < (64u << 10)) unit_ += one;
    }
    converter::ReadResult Read(char* buf, std::size_t n) override {
        // Without oneRead_, each read asks for 16 KiB plus 0 to 48 KiB - 1, capped at the caller's
        // n; with it, the request is all of n.
        std::size_t want = oneRead_ ? n : std::min<std::size_t>(n, (16u << 10) + rng_() % (48u << 10));
        std::size_t got = 0;
        // Each pass copies from only one of head, body or tail and never past its end, so a read
        // that crosses a boundary takes several passes.
        while (got < want) {
            const std::uint64_t total = head_.size() + body_ + tail_.size();
            if (at_ >= total) break;
            std::size_t take;
            if (at_ < head_.size()) {
                take = std::min<std::uint64_t>(want - got, head_.size() - at_);
                std::memcpy(buf + got, head_.data() + at_, take);
            } else if (at_ < head_.size() + body_) {
                const std::uint64_t off = at_ - head_.size();
                // Example: "<b/>" enlarged to 65,536 bytes at body offset 70,000 gives inUnit
                // 4,464, and take stops at the end of that copy, at the end of the body or at
                // want.
                const std::size_t inUnit = off % unit_.size();
                take = std::min<std::uint64_t>({want - got, unit_.size() - inUnit, body_ - off});
                std::memcpy(buf + got, unit_.data() + inUnit, take);
            } else {
                const std::uint64_t off = at_ - head_.size() - body_;
                take = std::min<std::uint64_t>(want - got, tail_.size() - off);
                std::memcpy(buf + got, tail_.data() + off, take);
            }
            got += take;
            at_ += take;
        }
        // End is returned only when nothing at all is left; a read shorter than n before that
        // point is still Data.
        if (got == 0) return {converter::ReadResult::End, 0};
        return {converter::ReadResult::Data, got};
    }
    std::uint64_t BytesRead() const { return at_; }

private:
    std::string head_, unit_, tail_;
    std::uint64_t body_;
    std::uint64_t at_ = 0;
    bool oneRead_;
    // A fixed seed makes the sequence of read sizes the same on every run.
    std::minstd_rand rng_{42};
};

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

using StreamMaker = std::function<std::unique_ptr<PatternStream>()>;

// Each factory call returns a new stream at offset 0, so concurrent copies never share a read
// position.
const std::map<std::string, StreamMaker>& hostileInputs() {
    static const std::map<std::string, StreamMaker> inputs = {
        {"bomb-spaces",
         [] { return std::make_unique<PatternStream>("<?xml version=\"1.0\"?><bomb>", " ", kGiB, "</bomb>"); }},
        {"bomb-elements",
         [] { return std::make_unique<PatternStream>("<?xml version=\"1.0\"?><bomb>", "<b/>", kGiB, "</bomb>"); }},
        {"huge",
         [] {
             // The unit is 64 bytes: "<p>", 56 'h', "</p>" and a newline.
             return std::make_unique<PatternStream>("<?xml version=\"1.0\"?><huge>",
                                                    "<p>" + std::string(56, 'h') + "</p>\n", kGiB, "</huge>");
         }},
        {"deep-open",
         [] { return std::make_unique<PatternStream>("<?xml version=\"1.0\"?>", "<a>", 30'000'000, ""); }},
        {"long-name", [] { return std::make_unique<PatternStream>("<", "n", 64u << 20, "/>"); }},
        {"many-attributes",
         [] {
             // Built once, on the first call; the body is exactly tag.size(), so the stream sends
             // one copy of the attribute list between the head and the tail.
             static const std::string tag = [] {
                 std::string t;
                 for (int i = 0; i < 1'000'000; ++i) t += " a" + std::to_string(i) + "=\"\"";
                 return t;
             }();
             return std::make_unique<PatternStream>("<?xml version=\"1.0\"?><many", tag, tag.size(), "></many>");
         }},
        {"text-3MB-one-read",
         [] {
             // oneRead is true, so the text arrives in as few reads as the converter's buffer size
             // allows.
             return std::make_unique<PatternStream>("<a>", "lorem ipsum dolor sit amet ", 3u << 20, "</a>", true);
         }},
        {"catalogue100MB",
         [] {
             // The whole catalogue is one unit with a body of exactly its size, so it is sent once
             // in 16 to 64 KiB reads.
             static const std::string doc = catalogue(100u << 20);
             return std::make_unique<PatternStream>("", doc, doc.size(), "");
         }},
    };
    return inputs;
}

// RUSAGE_THREAD, which is Linux-specific, gives user plus system time of the calling thread only,
// so each conversion's figure excludes the other threads.
double threadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// VmRSS is the current resident size in kB, unlike the peak from maxRssKiB; 0 is returned if the
// line is missing.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Folds each byte into the hash with xor then multiply, so identical answers print identical
// hashes across runs without printing the JSON.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return h;
}

// Streams are made before before is read and before any thread starts, so the static inputs built
// by the first factory call count in the baseline rather than in the peak.
int hostile(const std::string& name, int copies) {
    if (name == "list") {
        for (const auto& [n, make] : hostileInputs()) std::printf("%s\n", n.c_str());
        return 0;
    }
    const auto it = hostileInputs().find(name);
    if (it == hostileInputs().end()) return 2;
    std::vector<std::unique_ptr<PatternStream>> streams;
    for (int i = 0; i < copies; ++i) streams.push_back(it->second());
    const long before = maxRssKiB();
    std::vector<double> cpu(copies), wall(copies);
    std::vector<std::string> out(copies);
    std::vector<std::thread> threads;
    for (int i = 0; i < copies; ++i)
        threads.emplace_back([&, i] {
            const double c0 = threadCpuSeconds();
            const auto w0 = std::chrono::steady_clock::now();
            out[i] = converter::Convert(*streams[i]);
            cpu[i] = threadCpuSeconds() - c0;
            wall[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        });
    for (auto& t : threads) t.join();
    // The report gives the CPU range over all copies, but the wall time, size, hash and bytes read
    // of copy 0 only.
    double cpuMin = 1e9, cpuMax = 0;
    for (const double c : cpu) cpuMin = std::min(cpuMin, c), cpuMax = std::max(cpuMax, c);
    std::printf("%s x%d: cpu %.3f..%.3f s, wall(first) %.3f s, peak RSS %.1f MiB (%.1f before), json %zu bytes hash %016llx, read %.1f MiB\n",
                name.c_str(), copies, cpuMin, cpuMax, wall[0], maxRssKiB() / 1024.0, before / 1024.0, out[0].size(),
                static_cast<unsigned long long>(fnv1a(out[0])), double(streams[0]->BytesRead()) / (1 << 20));
    return 0;
}

// A 2 KB document handed over in 50 pieces across `seconds`.
class TrickleStream final : public converter::InputStream {
public:
    // Each read sleeps for seconds / 50 and then hands over at most 41 bytes, so a document of a
    // little over 2,000 bytes takes about 50 reads.
    TrickleStream(std::string_view doc, double seconds) : doc_(doc), pause_(seconds / 50) {}
    converter::ReadResult Read(char* buf, std::size_t n) override {
        // Once everything is handed over, End comes back without a further sleep.
        if (doc_.empty()) return {converter::ReadResult::End, 0};
        std::this_thread::sleep_for(std::chrono::duration<double>(pause_));
        const std::size_t piece = std::min({n, doc_.size(), std::size_t{41}});
        std::memcpy(buf, doc_.data(), piece);
        doc_.remove_prefix(piece);
        return {converter::ReadResult::Data, piece};
    }

private:
    std::string_view doc_;
    double pause_;
};

// With convert false the threads only sleep for the same time, showing what the threads alone
// cost; all threads share one Job, which lives in this frame until every thread is joined.
int trickle(int n, double seconds, bool convert) {
    const std::string doc = catalogue(2000);
    const long idle = residentKiB();
    std::atomic<int> finished{0};
    std::vector<pthread_t> threads(n);
    struct Job {
        const std::string* doc;
        double seconds;
        bool convert;
        std::atomic<int>* finished;
    } job{&doc, seconds, convert, &finished};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 << 10);  // a service coroutine's stack
    for (auto& t : threads)
        pthread_create(
            &t, &attr,
            [](void* p) -> void* {
                auto& j = *static_cast<Job*>(p);
                if (j.convert) {
                    TrickleStream s(*j.doc, j.seconds);
                    benchmark::DoNotOptimize(converter::Convert(s));
                } else {
                    std::this_thread::sleep_for(std::chrono::duration<double>(j.seconds));
                }
                ++*j.finished;
                return nullptr;
            },
            &job);
    // Sampled at 70% of the window, while the trickled conversions are still waiting for input.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.7));
    const long during = residentKiB();
    for (auto& t : threads) pthread_join(t, nullptr);
    const long after = residentKiB();
    std::printf("%d conversions%s over %.1f s: idle %.1f MiB, in flight %.1f MiB, after %.1f MiB",
                n, convert ? "" : " (threads only)", seconds, idle / 1024.0, during / 1024.0, after / 1024.0);
    // Called only after every thread has joined, so the last figure shows what it returns once
    // nothing is in flight.
    converter::ReleaseIdleMemory();
    std::printf(", after ReleaseIdleMemory %.1f MiB", residentKiB() / 1024.0);
    std::printf("\n");
    return 0;
}

// As the service's io threads do: 8 threads convert documents of several
// sizes, then stay alive and idle while resident memory is read.
int idleAfterLoad() {
    // idle is read after the three documents exist, so the baseline already includes them.
    const std::string docs[] = {catalogue(40u << 20), catalogue(4u << 20), catalogue(64u << 10)};
    const long idle = residentKiB();
    std::atomic<int> finished{0};
    std::atomic<bool> quit{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // The index (t + i) % 3 staggers the sizes, so at any moment the threads are
            // converting different documents.
            for (int i = 0; i < 6; ++i) {
                converter::MemoryStream in(docs[(t + i) % 3], 48u << 10);
                benchmark::DoNotOptimize(converter::Convert(in));
            }
            ++finished;
            while (!quit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
    while (finished < 8) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read while all 8 threads are still alive but idle, before quit releases them.
    const long after = residentKiB();
    converter::ReleaseIdleMemory();
    const long released = residentKiB();
    if (std::getenv("SMAPS")) {
        std::ifstream smaps("/proc/self/smaps");
        std::string line, head;
        while (std::getline(smaps, line)) {
            // A mapping header starts with a hex range "start-end perms", so its '-' comes before
            // the first space; a field line such as "Anonymous:" also starts with a hex letter but
            // has no '-', and npos is never less.
            if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' '))
                head = line;
            // More than 1024 kB resident, i.e. over 1 MiB.
            if (line.rfind("Rss:", 0) == 0 && std::strtol(line.c_str() + 4, nullptr, 10) > 1024)
                std::printf("%s | %s\n", head.c_str(), line.c_str());
        }
    }
    // Set only after both readings, so the threads and their per-thread state stay alive while
    // memory is measured.
    quit = true;
    for (auto& t : threads) t.join();
    std::printf("idle with documents %.1f MiB, after load (threads idle) %.1f MiB, after ReleaseIdleMemory %.1f MiB\n",
                idle / 1024.0, after / 1024.0, released / 1024.0);
    return 0;
}

}  // namespace

// Dispatches on argv[1]; for --trickle, any fifth argument makes the run threads-only (convert is
// argc <= 4), as in "--trickle 100 10 x".
int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--idle-after-load") return idleAfterLoad();
    if (argc > 1 && std::string_view(argv[1]) == "--peak-rss") return peakRss();
    if (argc > 2 && std::string_view(argv[1]) == "--hostile")
        return hostile(argv[2], argc > 3 ? std::atoi(argv[3]) : 1);
    if (argc > 3 && std::string_view(argv[1]) == "--trickle")
        return trickle(std::atoi(argv[2]), std::atof(argv[3]), argc <= 4);
    if (argc > 2 && std::string_view(argv[1]) == "--dump") {  // the named document, to stdout
        const std::string& doc = document(argv[2]);
        return std::fwrite(doc.data(), 1, doc.size(), stdout) == doc.size() ? 0 : 1;
    }
    // Runs follow registration order, so each floor row is reported before its convert row and
    // VsFloor already holds the floor rate when the ratio is computed.
    for (const auto& [name, build] : kDocuments) {
        benchmark::RegisterBenchmark(("floor/" + name).c_str(), floorScan, name)->Unit(benchmark::kMillisecond);
        auto* b = benchmark::RegisterBenchmark(("convert/" + name).c_str(), convert, name);
        b->Unit(benchmark::kMillisecond);
        // Several runs, so the figure is the steady state with the thread's
        // arena warm, not the first conversion's fresh pages alone.
        if (name == "catalogue100MB") b->MinTime(5);
    }
    // Parses benchmark flags such as filters after registration; a document is built only when a
    // benchmark that uses it runs.
    benchmark::Initialize(&argc, argv);
    VsFloor reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
