// Where a run's time goes: bcrypt's cost steps, the bare library call at the
// command's cost, and the whole command started as a process. The summary at
// the end sets the medians against the targets: a whole run within 3% of the
// bare call, and at most 1 MiB of peak resident memory.
//
// With TARNWICK_PACKAGED naming the packaged command (bench/packaged.sh), one
// benchmark more sets its runs beside mkpasswd's (the whois package's: the
// same libcrypt, also linked dynamically) at the same cost: within 1% of its
// time, and no more peak resident memory.

#include <benchmark/benchmark.h>
#include <crypt.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/run_report.hpp"
#include "platform/bcrypt.hpp"

namespace {

constexpr int command_cost = 10;
constexpr std::string_view password = "correct horse battery staple";

// platform::bcrypt::hash as the command calls it: length check, a salt from
// the random source, libcrypt, the relabelled result.
void hash_at_cost(benchmark::State& state) {
    const int cost = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto hashed = platform::bcrypt::hash(password, cost);
        if (!hashed) {
            state.SkipWithError(std::string(hashed.error().view()).c_str());
            break;
        }
        benchmark::DoNotOptimize(hashed->text);
    }
}
BENCHMARK(hash_at_cost)->ArgName("cost")->DenseRange(4, 12)->Unit(benchmark::kMillisecond);

// The floor for a run: libcrypt alone, a fresh salt of its own making and
// the hash, with nothing checked and nothing written.
class bare_call {
public:
    void operator()() {
        const char* made = crypt_gensalt_rn("$2b$", command_cost, nullptr, 0, setting_, sizeof setting_);
        const char* out = crypt_rn(password.data(), made, data_.get(), sizeof *data_);
        benchmark::DoNotOptimize(out);
    }

private:
    std::unique_ptr<crypt_data> data_ = std::make_unique<crypt_data>();
    char setting_[CRYPT_GENSALT_OUTPUT_SIZE]{};
};

void bare_crypt_rn(benchmark::State& state) {
    bare_call bare;
    for (auto _ : state) {
        bare();
    }
}
BENCHMARK(bare_crypt_rn)->Unit(benchmark::kMillisecond);

// A run reported as failed: the Run field that says so is error_occurred in
// Google Benchmark 1.7 and skipped from 1.8 on.
template <typename R>
bool failed(const R& run) {
    if constexpr (requires { run.skipped; }) {
        return static_cast<int>(run.skipped) != 0;
    } else {
        return run.error_occurred;
    }
}

// The spawner, started for one benchmark run and ended with it, starting the
// command `argv` (argv[0] the program's path) on each run.
class spawner {
public:
    explicit spawner(std::vector<const char*> argv) {
        int to[2];
        int from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
            error_ = std::string("pipe2: ") + std::strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ < 0) {
            error_ = std::string("fork: ") + std::strerror(errno);
            return;
        }
        if (pid_ == 0) {
            if (dup2(to[0], STDIN_FILENO) < 0 || dup2(from[1], STDOUT_FILENO) < 0) {
                _exit(126);
            }
            argv.insert(argv.begin(), TARNWICK_SPAWNER);
            argv.push_back(nullptr);
            execv(argv[0], const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        request_ = to[1];
        reply_ = from[0];
    }
    spawner(const spawner&) = delete;
    spawner& operator=(const spawner&) = delete;
    ~spawner() {
        if (request_ >= 0) {
            close(request_);  // end of input ends the spawner
        }
        if (reply_ >= 0) {
            close(reply_);
        }
        if (pid_ > 0) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    const std::string& error() const { return error_; }

    // One run of the command, or false with error() saying why.
    bool run(run_report& report) {
        char go = 'r';
        ssize_t n = -1;
        do {
            n = write(request_, &go, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) {
            error_ = "the spawner is gone";
            return false;
        }
        auto* p = reinterpret_cast<char*>(&report);
        std::size_t left = sizeof report;
        while (left > 0) {
            n = read(reply_, p, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                error_ = "the spawner stopped answering";
                return false;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int request_ = -1;
    int reply_ = -1;
    std::string error_;
};

// One run of a spawner's command, which must exit with status 0.
bool run_once(benchmark::State& state, spawner& helper, run_report& report) {
    if (!helper.run(report)) {
        state.SkipWithError(helper.error().c_str());
        return false;
    }
    if (!WIFEXITED(report.wait_status) || WEXITSTATUS(report.wait_status) != 0) {
        state.SkipWithError("the command did not exit with status 0");
        return false;
    }
    return true;
}

// The command as a user starts it: fork, exec, wait, output to /dev/null.
// Timed by the spawner from fork to reaped. Each run is paired with a bare
// call just before it, so that the ratio is not moved by whatever else the
// machine is doing over the seconds between two benchmarks.
void whole_run(benchmark::State& state) {
    spawner helper({TARNWICK_EXE, password.data()});
    if (!helper.error().empty()) {
        state.SkipWithError(helper.error().c_str());
        return;
    }
    bare_call bare;
    double whole_sum = 0;
    double bare_sum = 0;
    double rss_sum = 0;
    double faults_sum = 0;
    long rss_peak = 0;
    for (auto _ : state) {
        const auto bare_start = std::chrono::steady_clock::now();
        bare();
        bare_sum += std::chrono::duration<double>(std::chrono::steady_clock::now() - bare_start).count();
        run_report report{};
        if (!run_once(state, helper, report)) {
            break;
        }
        const double elapsed = static_cast<double>(report.elapsed_ns) * 1e-9;
        state.SetIterationTime(elapsed);
        whole_sum += elapsed;
        rss_sum += static_cast<double>(report.max_rss_kib);
        faults_sum += static_cast<double>(report.minor_faults);
        rss_peak = std::max(rss_peak, report.max_rss_kib);
    }
    const auto runs = static_cast<double>(state.iterations());
    if (runs > 0) {
        state.counters["rss_KiB"] = rss_sum / runs;
        state.counters["rss_peak_KiB"] = static_cast<double>(rss_peak);
        state.counters["minflt"] = faults_sum / runs;
        state.counters["bare_ms"] = bare_sum * 1e3 / runs;
        state.counters["ratio"] = whole_sum / bare_sum;
    }
}
BENCHMARK(whole_run)->UseManualTime()->Unit(benchmark::kMillisecond);

// The packaged command against mkpasswd -m bcrypt, run by run in turns, each
// first every other time, so that neither gains from the other's order.
void packaged_beside_mkpasswd(benchmark::State& state, const char* packaged) {
    spawner ours({packaged, password.data()});
    spawner theirs({"/usr/bin/mkpasswd", "-m", "bcrypt", "-R", "10", password.data()});
    for (const spawner* helper : {&ours, &theirs}) {
        if (!helper->error().empty()) {
            state.SkipWithError(helper->error().c_str());
            return;
        }
    }
    double ours_sum = 0;
    double theirs_sum = 0;
    long ours_peak = 0;
    long theirs_peak = 0;
    bool ours_first = true;
    for (auto _ : state) {
        run_report mine{};
        run_report other{};
        bool ok = ours_first ? run_once(state, ours, mine) && run_once(state, theirs, other)
                             : run_once(state, theirs, other) && run_once(state, ours, mine);
        if (!ok) {
            break;
        }
        ours_first = !ours_first;
        const double elapsed = static_cast<double>(mine.elapsed_ns) * 1e-9;
        state.SetIterationTime(elapsed);
        ours_sum += elapsed;
        theirs_sum += static_cast<double>(other.elapsed_ns) * 1e-9;
        ours_peak = std::max(ours_peak, mine.max_rss_kib);
        theirs_peak = std::max(theirs_peak, other.max_rss_kib);
    }
    const auto runs = static_cast<double>(state.iterations());
    if (runs > 0 && theirs_sum > 0) {
        state.counters["mkpasswd_ms"] = theirs_sum * 1e3 / runs;
        state.counters["ratio"] = ours_sum / theirs_sum;
        state.counters["rss_peak_KiB"] = static_cast<double>(ours_peak);
        state.counters["mkpasswd_rss_peak_KiB"] = static_cast<double>(theirs_peak);
    }
}

// The console table, then the medians set against each other and the targets.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that a saved table reads cleanly.
    summary_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (failed(run)) {
                continue;
            }
            const std::string key = run.run_name.function_name + "/" + run.run_name.args;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median) {
                medians_[key] = run;
            } else if (run.run_type == Run::RT_Iteration && !medians_.contains(key)) {
                singles_[key] = run;  // used when there are no repetitions
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        auto& out = GetOutputStream();
        auto find = [this](const std::string& key) -> const Run* {
            if (auto it = medians_.find(key); it != medians_.end()) {
                return &it->second;
            }
            if (auto it = singles_.find(key); it != singles_.end()) {
                return &it->second;
            }
            return nullptr;
        };
        auto ms = [](const Run& run) {
            return run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                   benchmark::GetTimeUnitMultiplier(run.time_unit);
        };
        out << "\nSummary (" << (medians_.empty() ? "single runs" : "medians of the repetitions") << ")\n";
        const Run* previous = nullptr;
        for (int cost = 4; cost <= 12; ++cost) {
            const Run* run = find("hash_at_cost/cost:" + std::to_string(cost));
            if (run == nullptr) {
                previous = nullptr;
                continue;
            }
            char line[128];
            if (previous != nullptr) {
                std::snprintf(line, sizeof line, "  cost %2d: %9.3f ms  x%.3f of cost %d\n", cost, ms(*run),
                              ms(*run) / ms(*previous), cost - 1);
            } else {
                std::snprintf(line, sizeof line, "  cost %2d: %9.3f ms\n", cost, ms(*run));
            }
            out << line;
            previous = run;
        }
        const Run* bare = find("bare_crypt_rn/");
        const Run* whole = find("whole_run/");
        if (bare != nullptr && whole != nullptr) {
            char line[256];
            std::snprintf(line, sizeof line, "  whole run %.3f ms, bare crypt_rn %.3f ms: x%.4f apart\n", ms(*whole),
                          ms(*bare), ms(*whole) / ms(*bare));
            out << line;
        }
        if (whole != nullptr) {
            auto ratio = whole->counters.find("ratio");
            auto paired = whole->counters.find("bare_ms");
            if (ratio != whole->counters.end() && paired != whole->counters.end()) {
                const double r = ratio->second.value;
                char line[256];
                std::snprintf(line, sizeof line,
                              "  whole run / bare call paired run by run: x%.4f (bare %.3f ms) (target <= 1.03): %s\n",
                              r, paired->second.value, r <= 1.03 ? "met" : "MISSED");
                out << line;
                missed_ = missed_ || r > 1.03;
            }
        }
        if (const Run* packaged = find("packaged_beside_mkpasswd/"); packaged != nullptr) {
            report_packaged(out, *packaged);
        }
        if (whole != nullptr) {
            if (auto it = whole->counters.find("rss_KiB"); it != whole->counters.end()) {
                const double kib = it->second.value;
                char line[160];
                std::snprintf(line, sizeof line, "  peak resident memory of a run: %.0f KiB (target <= 1024 KiB): %s\n",
                              kib, kib <= 1024 ? "met" : "MISSED");
                out << line;
                missed_ = missed_ || kib > 1024;
            }
        }
    }

    bool missed() const { return missed_; }

private:
    void report_packaged(std::ostream& out, const Run& run) {
        const auto counter = [&](const char* name) {
            auto it = run.counters.find(name);
            return it == run.counters.end() ? -1.0 : it->second.value;
        };
        const double ratio = counter("ratio");
        const double ours = counter("rss_peak_KiB");
        const double theirs = counter("mkpasswd_rss_peak_KiB");
        if (ratio < 0 || ours < 0 || theirs < 0) {
            return;
        }
        char line[256];
        std::snprintf(line, sizeof line,
                      "  packaged run / mkpasswd -m bcrypt -R 10, paired run by run: x%.4f (mkpasswd %.3f ms) "
                      "(target <= 1.01): %s\n",
                      ratio, counter("mkpasswd_ms"), ratio <= 1.01 ? "met" : "MISSED");
        out << line;
        std::snprintf(line, sizeof line,
                      "  peak resident memory: packaged %.0f KiB, mkpasswd %.0f KiB (target: no more): %s\n", ours,
                      theirs, ours <= theirs ? "met" : "MISSED");
        out << line;
        missed_ = missed_ || ratio > 1.01 || ours > theirs;
    }

    std::map<std::string, Run> medians_;
    std::map<std::string, Run> singles_;
    bool missed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (const char* packaged = std::getenv("TARNWICK_PACKAGED"); packaged != nullptr && *packaged != '\0') {
        benchmark::RegisterBenchmark("packaged_beside_mkpasswd", packaged_beside_mkpasswd, packaged)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.missed() ? 1 : 0;
}
