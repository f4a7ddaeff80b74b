// loads against nlohmann's plain json::parse (comments ignored, no trailing commas), edit against
// loads, and dumps with indent 4 (plain and with comment annotations) against nlohmann's dump(4),
// on a generated document of about 10 MB: nested objects and arrays, strings with escapes and
// non-ASCII characters, line and block comments, trailing commas. And loads of one flat object
// of 10,000, 100,000 and 1,000,000 members, whose time per member must stay flat.
//
// Prints the usual table (median of the repetitions, MB/s as bytes_per_second) and then the
// ratios of the medians and the time per member.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "commented_json/commented_json.hpp"

namespace {

using commented_json::json;

struct Document {
    std::string with_trailing_commas;     // what loads reads
    std::string without_trailing_commas;  // the same with comments, for nlohmann
    json value;
    commented_json::Comments comments{commented_json::CommentsDict{}};
};

// Appends a document element; `tc` is "," when trailing commas are written, else "".
void element(std::string& s, int k, const char* tc) {
    const std::string n = std::to_string(k);
    s += "  // element " + n + "\n  {\n";
    s += "    \"id\": " + n + ",\n";
    s += "    \"name\": \"na\\u00efve \\\"quoted\\\" C:\\\\path\\\\" + n +
         " caf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80 tab\\tend\",  /* inline */\n";
    s += "    \"ratio\": " + std::to_string(k * 0.001 + 0.5) + ",\n";
    s += "    \"tags\": [\"alpha\", \"beta // not a comment\", \"gamma, ]\"" + std::string(tc) +
         "],\n";
    s += "    /* a block comment\n       over two lines */\n";
    s += "    \"values\": [1, -2, 3.25, 1e10, true, false, null" + std::string(tc) + "],\n";
    s += "    \"nested\": {\n";
    s += "      \"flag\": true,\n";
    s += "      \"empty\": {},\n";
    s += "      \"list\": [],\n";
    s += "      \"deep\": [{\"x\": " + n + ", \"y\": \"deep value\"" + tc + "}, [1, [2, [3" + tc +
         "]]]" + tc + "]" + tc + "\n";
    s += "    }" + std::string(tc) + "\n  }";
}

const Document& document() {
    static const Document doc = [] {
        Document d;
        for (int pass = 0; pass < 2; ++pass) {
            const char* tc = pass == 0 ? "," : "";
            std::string& s = pass == 0 ? d.with_trailing_commas : d.without_trailing_commas;
            s = "// A generated document\n[\n";
            for (int k = 0; s.size() < 10'000'000; ++k) {
                if (k > 0) {
                    s += ",\n";
                }
                element(s, k, tc);
            }
            s += std::string(tc) + "\n]\n";
        }
        d.value = commented_json::loads(d.with_trailing_commas);
        commented_json::CommentsDict top;
        for (std::size_t k = 0; k < d.value.size(); k += 4) {
            top.set(static_cast<std::int64_t>(k),
                    commented_json::Comments(
                        "element " + std::to_string(k) + "\nsecond line",
                        commented_json::CommentsDict{
                            {"name", "the name"},
                            {"values", commented_json::CommentsDict{{std::int64_t{2}, "third"}}}}));
        }
        d.comments = commented_json::Comments("header of the document", std::move(top));
        return d;
    }();
    return doc;
}

commented_json::DumpOptions indent4(bool with_comments) {
    commented_json::DumpOptions options;
    options.indent = 4;
    options.ensure_ascii = false;  // as nlohmann's dump(4)
    if (with_comments) {
        options.comments = document().comments;
    }
    return options;
}

void BM_loads(benchmark::State& state) {
    const std::string& text = document().with_trailing_commas;
    for (auto _ : state) {
        benchmark::DoNotOptimize(commented_json::loads(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// nlohmann's plain json (std::map objects), the fastest reading that nlohmann offers.
void BM_nlohmann_parse_ignore_comments(benchmark::State& state) {
    const std::string& text = document().without_trailing_commas;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlohmann::json::parse(text, nullptr, true, true));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// One edit in the middle of the document: a member of an element half-way down is replaced.
void BM_edit(benchmark::State& state) {
    const std::string& text = document().with_trailing_commas;
    const commented_json::Path path{document().value.size() / 2, "nested", "flag"};
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string edited = commented_json::edit(text, path, json(false));
        size = edited.size();
        benchmark::DoNotOptimize(edited.data());
    }
    if (size != text.size() + 1) {  // "true" became "false"
        state.SkipWithError("the edit did not give the expected text");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A flat object of state.range(0) members.
void BM_loads_flat_object(benchmark::State& state) {
    const auto members = static_cast<std::size_t>(state.range(0));
    std::string text = "{\n";
    for (std::size_t k = 0; k < members; ++k) {
        text += "  \"member_" + std::to_string(k * 7919 % members) + "_" + std::to_string(k) +
                "\": " + std::to_string(k) + (k + 1 < members ? ",\n" : "\n");
    }
    text += "}\n";
    std::size_t read = 0;
    for (auto _ : state) {
        const json value = commented_json::loads(text);
        read = value.size();
        benchmark::DoNotOptimize(value);
    }
    if (read != members) {
        state.SkipWithError("the object did not read whole");
    }
    state.counters["per_member"] = benchmark::Counter(
        static_cast<double>(members) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void dumps_bench(benchmark::State& state, bool with_comments) {
    const json& value = document().value;
    const commented_json::DumpOptions options = indent4(with_comments);
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string text = commented_json::dumps(value, options);
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_dumps_indent4(benchmark::State& state) {
    dumps_bench(state, false);
}
void BM_dumps_indent4_comments(benchmark::State& state) {
    dumps_bench(state, true);
}

void BM_nlohmann_dump4(benchmark::State& state) {
    const json& value = document().value;
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string text = value.dump(4);
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

constexpr int REPETITIONS = 7;
BENCHMARK(BM_loads)->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);
BENCHMARK(BM_nlohmann_parse_ignore_comments)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(REPETITIONS);
BENCHMARK(BM_edit)->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);
BENCHMARK(BM_loads_flat_object)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(REPETITIONS);
BENCHMARK(BM_dumps_indent4)->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);
BENCHMARK(BM_dumps_indent4_comments)->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);
BENCHMARK(BM_nlohmann_dump4)->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);

// Keeps the median real time of each benchmark while the console reporter prints.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> medians;
    std::map<std::string, double> per_member;  // flat objects: seconds per member, by size

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.aggregate_name == "median") {
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
                const auto it = run.counters.find("per_member");
                if (it != run.counters.end()) {
                    per_member[run.run_name.args] = it->second.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Every benchmark allocates and frees buffers of 10 to 25 MB per iteration. By default glibc
    // maps such blocks afresh (or trims them back to the system) each time, and what is then
    // measured is mostly the page faults of touching new memory, which differ with the
    // allocation history of the process. Keeping freed memory in the heap makes every side
    // measure its own work. COMMENTED_JSON_BENCH_DEFAULT_MALLOC=1 keeps glibc's defaults.
    if (std::getenv("COMMENTED_JSON_BENCH_DEFAULT_MALLOC") == nullptr) {
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
        std::printf("malloc: freed memory kept in the heap (mmap threshold 32 MB, no trimming)\n");
    }
    const Document& doc = document();
    std::printf("document: %.1f MB with trailing commas, %.1f MB without, %zu elements\n",
                static_cast<double>(doc.with_trailing_commas.size()) / 1e6,
                static_cast<double>(doc.without_trailing_commas.size()) / 1e6, doc.value.size());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* theirs, double target) {
        const auto a = reporter.medians.find(ours);
        const auto b = reporter.medians.find(theirs);
        if (a != reporter.medians.end() && b != reporter.medians.end()) {
            std::printf("ratio %s / %s = %.2f (target <= %.1f)\n", ours, theirs,
                        a->second / b->second, target);
        }
    };
    std::printf("\nratios of median times:\n");
    ratio("BM_loads", "BM_nlohmann_parse_ignore_comments", 1.0);
    ratio("BM_edit", "BM_loads", 1.5);
    ratio("BM_dumps_indent4", "BM_nlohmann_dump4", 2.0);
    ratio("BM_dumps_indent4_comments", "BM_nlohmann_dump4", 2.0);
    if (!reporter.per_member.empty()) {
        std::printf("\nloads of a flat object, median time per member:\n");
        for (const auto& [members, seconds] : reporter.per_member) {
            std::printf("  %9s members: %.0f ns\n", members.c_str(), seconds * 1e9);
        }
    }
    benchmark::Shutdown();
    return 0;
}
