// The snapshot's JSON writer and reader on a large record (about 1 MiB of text), against
// nlohmann/json's own DOM parse of the same text and its dump of the same record as an
// ordered_json. The last two lines are the ratios against those baselines.
#include "scanner/snapshot.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>

namespace {

using ostrilo::scanner::Snapshot;

// A record far larger than a usual one: 3000 applications, 2000 formulae, 300 casks, 200
// extensions, 20000 pip packages and a gitconfig of at least 200 KiB. The gitconfig holds
// non-ASCII text, quotes, backslashes and tabs, so the writer has to escape them.
Snapshot large_snapshot()
{
    Snapshot s;
    s.system = {.device_name = "Ana's MacBook Pro",
                .os = "macOS",
                .os_version = "14.4.1",
                .hostname = "anas-macbook-pro.local",
                .cpu = "Apple M2 Pro",
                .ram_gb = 32,
                .disk_gb = 926};
    for (int i = 0; i < 3'000; ++i) s.applications.push_back("Application Number " + std::to_string(i));
    for (int i = 0; i < 2'000; ++i) s.brew_packages.push_back("formula-" + std::to_string(i));
    for (int i = 0; i < 300; ++i) s.brew_casks.push_back("cask-" + std::to_string(i));
    for (int i = 0; i < 200; ++i) s.vscode_extensions.push_back("publisher.extension-" + std::to_string(i));
    std::string gitconfig;
    for (int i = 0; gitconfig.size() < 200 * 1024; ++i) {
        // Each pass adds two lines, and the loop stops once the text reaches 204800 bytes.
        gitconfig += "[alias \"größe-" + std::to_string(i) + "\"]\n\tcmd = log --format=\"%h – %s (日本語)\" \\\n";
        gitconfig += "\tpath = /Users/zoë/\tprojects\n";
    }
    s.git = {.version = "git version 2.44.0", .gitconfig = gitconfig};
    s.node = {.node_version = "v20.11.1", .npm_version = "10.2.4", .global_packages = {"npm", "pnpm", "typescript"}};
    s.python.python_version = "Python 3.12.2";
    s.python.pip_version = "pip 24.0 from /usr/lib/python3/dist-packages/pip (python 3.12)";
    for (int i = 0; i < 20'000; ++i)
        s.python.packages.push_back("py-benchmark-package-" + std::to_string(i) + "==1." + std::to_string(i % 17) + ".0");
    // A fixed creation time, so every serialization of the record is the same text.
    s.created_at = {1'714'557'600, 123'456'789};
    return s;
}

// An empty optional becomes JSON null and a present one becomes its string.
nlohmann::ordered_json optional_value(const std::optional<std::string>& text)
{
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Inserts the keys in the order the snapshot writer emits them, since `ordered_json` keeps
// insertion order. `nlohmann_ordered_dump` requires this dump to equal `text()` byte for byte, so
// a field added to the writer must be added here in the same place.
nlohmann::ordered_json ordered_record(const Snapshot& s)
{
    nlohmann::ordered_json j;
    j["device_name"] = s.system.device_name;
    j["os"] = s.system.os;
    j["os_version"] = s.system.os_version;
    j["hostname"] = s.system.hostname;
    j["cpu"] = s.system.cpu;
    j["ram_gb"] = s.system.ram_gb;
    j["disk_gb"] = s.system.disk_gb;
    j["applications"] = s.applications;
    j["brew_packages"] = s.brew_packages;
    j["brew_casks"] = s.brew_casks;
    j["vscode_extensions"] = s.vscode_extensions;
    j["git"]["version"] = optional_value(s.git.version);
    j["git"]["gitconfig"] = optional_value(s.git.gitconfig);
    j["node"]["node_version"] = optional_value(s.node.node_version);
    j["node"]["npm_version"] = optional_value(s.node.npm_version);
    j["node"]["global_packages"] = s.node.global_packages;
    j["python"]["python_version"] = optional_value(s.python.python_version);
    j["python"]["pip_version"] = optional_value(s.python.pip_version);
    j["python"]["packages"] = s.python.packages;
    j["docker"]["docker_version"] = optional_value(s.docker.docker_version);
    j["docker"]["compose_version"] = optional_value(s.docker.compose_version);
    j["configs"] = s.configs;
    j["created_at"] = ostrilo::scanner::format_rfc3339(s.created_at);
    return j;
}

// Built once on first use and shared by every benchmark. `main` calls `text()` before any
// benchmark runs, so building it is never timed.
const Snapshot& record()
{
    static const Snapshot snapshot = large_snapshot();
    return snapshot;
}

const std::string& text()
{
    static const std::string written = ostrilo::scanner::serialize_snapshot(record());
    return written;
}

// Every benchmark reports `text().size()` bytes per iteration, so all four throughputs count the
// same amount of text.
void snapshot_write(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(ostrilo::scanner::serialize_snapshot(record()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void snapshot_read(benchmark::State& state)
{
    for (auto _ : state) {
        auto snapshot = ostrilo::scanner::deserialize_snapshot(text());
        if (!snapshot) state.SkipWithError(snapshot.error().message().c_str());
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void nlohmann_dom_parse(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void nlohmann_ordered_dump(benchmark::State& state)
{
    // The ordered value is built outside the loop, so only `dump` is timed.
    const nlohmann::ordered_json value = ordered_record(record());
    // Skips the benchmark if the baseline's output is not the very text the snapshot writer
    // produces.
    if (value.dump() != text()) state.SkipWithError("the ordered_json dump differs from the snapshot text");
    for (auto _ : state) benchmark::DoNotOptimize(value.dump());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// The minimum over the repetitions; seven are requested, so the list is never empty.
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

// Each one several times; the ratios compare the fastest repetitions, which other work on a
// shared machine disturbs least.
void configure(benchmark::internal::Benchmark* benchmark)
{
    // Seven repetitions in microseconds, plus a custom "min" aggregate computed with `fastest`.
    benchmark->Unit(benchmark::kMicrosecond)->Repetitions(7)->ComputeStatistics("min", fastest);
}

BENCHMARK(snapshot_write)->Apply(configure);
BENCHMARK(nlohmann_ordered_dump)->Apply(configure);
BENCHMARK(snapshot_read)->Apply(configure);
BENCHMARK(nlohmann_dom_parse)->Apply(configure);

// Keeps each benchmark's fastest processor time per iteration for the ratios (processor time
// varies less than wall-clock time on a loaded machine).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Without colours, so that the ratio lines stay plain text for the scripts that read them.
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    // For each function the "min" aggregate's time wins, because it overwrites any earlier entry.
    // An iteration run fills an entry only if none exists yet, so the first repetition is kept
    // until an aggregate arrives. Errored runs are skipped, so a failed benchmark prints n/a.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min")
                times[run.run_name.function_name] = run.GetAdjustedCPUTime();
            else if (run.run_type == Run::RT_Iteration && !times.contains(run.run_name.function_name))
                times[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
        // The runs still go to the console table as usual.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// Prints `label: ratio (target ...)` with two decimals. A missing time on either side, or a
// non-positive denominator, prints n/a instead. For example, 300 µs over 200 µs prints 1.50.
void print_ratio(const RatioReporter& reporter, const char* label, const char* numerator, const char* denominator,
                 const char* target)
{
    const auto top = reporter.times.find(numerator);
    const auto bottom = reporter.times.find(denominator);
    std::cout << label << ": ";
    if (top == reporter.times.end() || bottom == reporter.times.end() || bottom->second <= 0)
        std::cout << "n/a";
    else
        std::cout << std::fixed << std::setprecision(2) << top->second / bottom->second;
    std::cout << " (target " << target << ")\n";
}

} // namespace

int main(int argc, char** argv)
{
    // Removes the flags the library recognizes from `argc`/`argv`; anything left is reported and
    // ends the run.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Builds the record and its text before any benchmark starts, and shows the text's size.
    std::cout << "snapshot text: " << text().size() << " bytes\n";
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Flushes the reporter's table so the two ratio lines come last.
    std::cout.flush();
    print_ratio(reporter, "snapshot_codec_read", "snapshot_read", "nlohmann_dom_parse", "<= 1.5");
    // The baseline goes on top here, so at least 2.0 means the snapshot writer is at least twice
    // as fast as the `ordered_json` dump.
    print_ratio(reporter, "snapshot_codec_write", "nlohmann_ordered_dump", "snapshot_write", ">= 2.0");
    return 0;
}
