// End-to-end benchmark: reader-sim streams tag reports to a receiver whose
// standard output is a pipe that this program drains and counts. The
// receiver is tag-monitor or one of the reference receivers built in here;
// they run alternately for several rounds on the same stream, and the
// figures are medians. A second part paces the stream at a real reader's
// rate and measures the monitor's CPU share and each report's delay.
//
// It makes its own network namespace first, so that reader-sim can listen on
// the monitor's built-in port without meeting anything else on the machine.
#include "private_network.h"
#include "process.h"
#include "reference_receivers.h"
#include "stamp.h"

#include "option_grammar.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr const char *PROGRAM = "e2e_bench";
// Exit 2 means the command line was refused before any run; exit 1 means a run was given up or the
// receivers' outputs differed.
constexpr int EXIT_BAD_USAGE = 2;
constexpr int EXIT_FAILED = 1;
constexpr int START_MS = 10000;
// Longest silence of a receiver's output before a run is given up.
constexpr int SILENCE_MS = 30000;
constexpr long long NS_PER_SECOND = 1000000000;

// The order of the runs within a round. "monitor" is the built tag-monitor; the other names are
// handed back to this program with --receiver, so reference_from_name must know them. The reports
// look up their baseline by the literal "monitor".
constexpr std::array<const char *, 4> RECEIVERS = {"monitor", "literal", "floor", "ceiling"};

struct Options {
    std::string bin_dir;
    std::string out_dir;
    long reports = 100000;
    int rounds = 5;
    int paced_rate = 1500;
    int paced_seconds = 20;
    bool all_paced = true; // the references too, not only the monitor
    bool private_network = true;
};

// Ends the run: main reports why, and the children stop as they go out of
// scope.
struct GiveUp {
    std::string why;
};

// Throws because std::exit would skip the destructors of the Child objects still on the stack.
[[noreturn]] void give_up(const std::string &why) {
    throw GiveUp{why};
}

// Call it straight after the failing operation: errno is read here, and a library call in between
// may change it.
[[noreturn]] void fail(const std::string &what) {
    give_up(what + ": " + std::strerror(errno));
}

// ---- Child processes ----

using harness::Child;

// Turns the std::system_error of a failed launch into a GiveUp, the exception that main catches.
Child spawn(const std::vector<std::string> &argv) {
    try {
        return Child::exec(argv, harness::benchmark_child_options());
    } catch (const std::system_error &error) {
        give_up(error.what());
    }
}

// Uses a fixed seed and three tags, so that receivers given the same extra arguments can be
// compared by a hash of their output. It returns after the simulator has said that it listens, so
// a receiver started next finds the port open.
Child start_simulator(const Options &options, const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {options.bin_dir + "/reader-sim",
                                     "--bind",
                                     READER_HOST,
                                     "--port",
                                     std::to_string(READER_PORT),
                                     "--seed",
                                     "1",
                                     "--tags",
                                     "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child sim = spawn(argv);
    bool listening = false;
    // The callback returns false at once, so the first line alone decides. If no line comes within
    // START_MS, listening stays false and the run is given up.
    sim.out().each(START_MS, [&](std::string_view line, long long) {
        listening = line.starts_with("listening on");
        return false;
    });
    if (!listening) {
        give_up("reader-sim did not start listening on " + std::string(READER_HOST) + ":" +
                std::to_string(READER_PORT));
    }
    return sim;
}

// self is a path to this very program, which main turns into the named reference. A reference runs
// as a process of its own, like the monitor, so that its CPU time is kept apart from what this
// program spends draining the pipe.
Child start_receiver(const Options &options, const std::string &name, const char *self) {
    if (name == "monitor") {
        return spawn({options.bin_dir + "/tag-monitor"});
    }
    return spawn({self, "--receiver", name});
}

// FNV-1a, to tell whether every receiver printed the very same lines.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view text) {
    constexpr std::uint64_t PRIME = 1099511628211u;
    for (const char c : text) {
        // The cast keeps bytes from 0x80 upwards from being sign-extended where char is signed,
        // which would flip the upper bits of the hash.
        hash = (hash ^ static_cast<unsigned char>(c)) * PRIME;
    }
    return hash ^ '\n';
}
// The state before the first line. run_throughput feeds each result into the next call, so the
// final value depends on the order of the lines as well as their text.
constexpr std::uint64_t FNV_OFFSET = 14695981039346656037u;

// ---- As fast as the socket takes them ----

struct Throughput {
    double reports_per_s = 0;
    double cpu_per_report_s = 0;
    double sim_cpu_per_report_s = 0;
    std::uint64_t output_hash = 0;
};

// Streams a fixed count of reports at --rate 0 and reads until that many PRESENT lines have come.
// The simulator starts first because start_simulator waits for its port to be open. A short or
// broken run gives up rather than returning a figure.
Throughput run_throughput(const Options &options, const std::string &receiver, const char *self) {
    Child sim =
        start_simulator(options, {"--rate", "0", "--count", std::to_string(options.reports)});
    Child rx = start_receiver(options, receiver, self);
    const long long rx_started_ns = rx.started_ns();
    long presents = 0;
    long with_the_first = 0; // PRESENT lines that came in the first one's read
    long long first_ns = 0;
    long long last_ns = 0;
    std::uint64_t hash = FNV_OFFSET;
    bool lost = false;
    // A complete run also ends by the callback returning false, at the last report. The lost flag
    // tells that apart from stopping early at a line of an unexpected kind.
    const bool whole = rx.out().each(SILENCE_MS, [&](std::string_view line, long long at_ns) {
        // Hashed before its kind is looked at, so a difference in SEND or RECV lines counts too.
        hash = fnv1a(hash, line);
        if (line.starts_with("PRESENT")) {
            // first_ns is set before the comparison below, so the first line counts itself and
            // with_the_first is at least 1. Equal times mark lines that one read brought.
            if (presents++ == 0) {
                first_ns = at_ns;
            }
            with_the_first += at_ns == first_ns ? 1 : 0;
            last_ns = at_ns;
        } else if (!line.starts_with("SEND") && !line.starts_with("RECV")) {
            lost = true;
            return false;
        }
        return presents < options.reports;
    });
    const harness::Ended rx_end = rx.stop();
    const harness::Ended sim_end = sim.stop();
    if (!whole || lost || presents < options.reports) {
        give_up(receiver + ": printed " + std::to_string(presents) + " of " +
                std::to_string(options.reports) + " PRESENT lines");
    }
    // The lines that came after the first read, over the time they took; a
    // run so short that one read brought every line is timed from the start.
    Throughput result;
    // Example: of 100000 lines, 40 come with the first read and the last arrives 2 s later, which
    // gives 99960 / 2 = 49980 reports/s. Counting the 40 would credit lines whose own time lies
    // before first_ns. When one read brings them all, last_ns - first_ns is zero and could not be
    // the divisor, hence the start time.
    const bool one_read = last_ns == first_ns;
    const long timed = one_read ? presents : presents - with_the_first;
    const long long since = one_read ? rx_started_ns : first_ns;
    result.reports_per_s =
        static_cast<double>(timed) * NS_PER_SECOND / static_cast<double>(last_ns - since);
    // CPU time is shared over all the PRESENT lines, including those of the first read that the
    // rate leaves out.
    result.cpu_per_report_s = rx_end.cpu_s / static_cast<double>(presents);
    result.sim_cpu_per_report_s = sim_end.cpu_s / static_cast<double>(presents);
    result.output_hash = hash;
    return result;
}

// ---- At a real reader's pace ----

struct Paced {
    double delivered_per_s = 0;
    double cpu_share = 0; // CPU seconds per wall second
    double cpu_per_report_s = 0;
    double p50_us = 0, p99_us = 0, max_us = 0;
    long reports = 0;
    long missing = 0; // report numbers that never printed
};

double percentile(std::vector<double> &sorted, double fraction) {
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

// Reads a stream sent at the set rate for a fixed time rather than a fixed count. With --stamp the
// EPC carries the send time and the report's number, from which the delays and the gaps are worked
// out. These lines differ from run to run, so they are not hashed.
Paced run_paced(const Options &options, const std::string &receiver, const char *self) {
    Child sim = start_simulator(options, {"--rate", std::to_string(options.paced_rate), "--stamp"});
    Child rx = start_receiver(options, receiver, self);
    std::vector<double> delays_us;
    long long first_ns = 0;
    long long last_ns = 0;
    std::uint64_t first_number = 0;
    std::uint64_t last_number = 0;
    bool bad = false;
    // NS_PER_SECOND is a long long, so the product is 64 bits wide; 20 s is already 20000000000
    // ns, beyond a 32-bit int.
    const long long window_ns = options.paced_seconds * NS_PER_SECOND;
    rx.out().each(SILENCE_MS, [&](std::string_view line, long long at_ns) {
        if (!line.starts_with("PRESENT")) {
            return true;
        }
        const std::size_t epc = line.find("EPC:");
        const std::string_view digits = epc == std::string_view::npos ? "" : line.substr(epc + 4);
        // Checked before the substr calls below: an EPC too short for both fields, or a PRESENT
        // line with none, ends the run as bad.
        if (digits.size() < stamp::TIME_DIGITS + stamp::NUMBER_DIGITS) {
            bad = true;
            return false;
        }
        // The stamp is hexadecimal: the send time in nanoseconds first, then the report number
        // straight after it.
        const auto sent = stamp::hex_value(digits.substr(0, stamp::TIME_DIGITS));
        const auto number = stamp::hex_value(digits.substr(stamp::TIME_DIGITS, stamp::NUMBER_DIGITS));
        if (!sent || !number) {
            bad = true;
            return false;
        }
        // The window opens at the first PRESENT line, so the receiver's start-up does not shorten
        // it.
        if (delays_us.empty()) {
            first_ns = at_ns;
            first_number = *number;
        }
        last_ns = at_ns;
        last_number = *number;
        // Send and receipt must be read from the same clock for this difference to mean anything.
        // It goes from nanoseconds to microseconds: 250000 ns becomes 250.
        delays_us.push_back(static_cast<double>(at_ns - static_cast<long long>(*sent)) / 1e3);
        // The line that reaches the end of the window is still counted, because it was stored
        // before this test.
        return at_ns - first_ns < window_ns;
    });
    const harness::Ended rx_end = rx.stop();
    sim.stop();
    // Two lines are the least that give a rate, as one alone spans no time.
    if (bad || delays_us.size() < 2) {
        give_up(receiver + ": no stamped PRESENT lines at --rate " +
                std::to_string(options.paced_rate));
    }
    Paced result;
    result.reports = static_cast<long>(delays_us.size());
    // Numbers 10 to 19 span ten reports; if nine lines came, one is missing. Reports lost before
    // the first line or after the last do not show here.
    result.missing = static_cast<long>(last_number - first_number + 1) - result.reports;
    // N lines have N - 1 gaps between them: 11 lines over one second are 10 per second.
    result.delivered_per_s = static_cast<double>(result.reports - 1) * NS_PER_SECOND /
                             static_cast<double>(last_ns - first_ns);
    result.cpu_share = rx_end.cpu_s / rx_end.wall_s;
    result.cpu_per_report_s = rx_end.cpu_s / static_cast<double>(result.reports);
    // Both percentile and the back() used for the maximum rely on this order.
    std::sort(delays_us.begin(), delays_us.end());
    result.p50_us = percentile(delays_us, 0.50);
    result.p99_us = percentile(delays_us, 0.99);
    result.max_us = delays_us.back();
    return result;
}

// ---- Results ----

double median(std::vector<double> values) {
    // Sorts its own copy, so the caller's values stay in round order. Five values give the third,
    // four the mean of the second and third. An empty vector is not allowed; --rounds is at least
    // 1, which keeps the series filled.
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One receiver's figures, one entry per round in each vector. Index i stands for the same round in
// every receiver's Series, which the round-by-round ratios depend on.
struct Series {
    std::vector<double> rate, cpu, sim_cpu;
};

// Replaces a table left by an earlier run. The folder is not created here, so a missing one ends
// the program through fail.
std::ofstream open_out(const Options &options, const std::string &name) {
    std::ofstream out(options.out_dir + "/" + name);
    if (!out) {
        fail("open " + options.out_dir + "/" + name);
    }
    return out;
}

void report_throughput(const Options &options, const std::map<std::string, Series> &series) {
    std::printf("\nThroughput: %ld reports per run, %d rounds, medians\n", options.reports,
                options.rounds);
    std::printf("  %-8s %14s %16s %16s\n", "receiver", "reports/s", "CPU us/report",
                "sim CPU us/rep");
    std::ofstream tsv = open_out(options, "throughput.tsv");
    tsv << "receiver\treports_per_s\tcpu_us_per_report\n";
    // Per receiver, the median rate and then the median CPU time in microseconds, kept for the
    // ratios below.
    std::map<std::string, std::pair<double, double>> medians;
    for (const std::string name : RECEIVERS) {
        const Series &s = series.at(name);
        const double rate = median(s.rate);
        const double cpu_us = median(s.cpu) * 1e6;
        medians[name] = {rate, cpu_us};
        std::printf("  %-8s %14.0f %16.2f %16.2f\n", name.c_str(), rate, cpu_us,
                    median(s.sim_cpu) * 1e6);
        tsv << name << '\t' << rate << '\t' << cpu_us << '\n';
    }
    std::printf("\nThe monitor against each reference (ratio of medians; median of the "
                "rounds' ratios):\n");
    std::printf("  %-8s %22s %22s\n", "against", "reports/s", "CPU per report");
    std::ofstream ratios = open_out(options, "ratios.tsv");
    ratios << "reference\trate_ratio\tcpu_ratio\trate_ratio_rounds\tcpu_ratio_rounds\n";
    const Series &monitor = series.at("monitor");
    for (const std::string name : RECEIVERS) {
        if (name == "monitor") {
            continue;
        }
        const Series &ref = series.at(name);
        std::vector<double> rate_rounds, cpu_rounds;
        // Pairs runs of the same round, so a slow spell of the machine that hits both largely
        // cancels out. The two kinds of ratio can differ: monitor rates 100, 200, 300 against 100,
        // 100, 400 give 200 / 100 = 2 by medians, but rounds of 1, 2 and 0.75 have the median 1.
        for (std::size_t i = 0; i < ref.rate.size(); ++i) {
            rate_rounds.push_back(monitor.rate[i] / ref.rate[i]);
            cpu_rounds.push_back(monitor.cpu[i] / ref.cpu[i]);
        }
        // Above 1 the monitor delivers more reports per second. For the CPU ratio below, it is a
        // value under 1 that favours the monitor.
        const double rate_ratio = medians["monitor"].first / medians[name].first;
        const double cpu_ratio = medians["monitor"].second / medians[name].second;
        std::printf("  %-8s %10.3f ; %9.3f %10.3f ; %9.3f\n", name.c_str(), rate_ratio,
                    median(rate_rounds), cpu_ratio, median(cpu_rounds));
        ratios << name << '\t' << rate_ratio << '\t' << cpu_ratio << '\t' << median(rate_rounds)
               << '\t' << median(cpu_rounds) << '\n';
    }
}

// Prints one row per paced run and writes the same figures to paced.tsv, except the missing count,
// which goes to standard output alone.
void report_paced(const Options &options, const std::vector<std::pair<std::string, Paced>> &runs) {
    std::printf("\nAt --rate %d for %d s:\n", options.paced_rate, options.paced_seconds);
    std::printf("  %-8s %10s %9s %10s %14s %9s %9s %9s %8s\n", "receiver", "reports", "missing",
                "reports/s", "CPU s/wall s", "us/rep", "p50 us", "p99 us", "max us");
    std::ofstream tsv = open_out(options, "paced.tsv");
    tsv << "receiver\treports\tdelivered_per_s\tcpu_share\tcpu_us_per_report\tp50_us\tp99_us\t"
           "max_us\n";
    for (const auto &[name, p] : runs) {
        std::printf("  %-8s %10ld %9ld %10.1f %14.4f %9.2f %9.1f %9.1f %8.0f\n", name.c_str(),
                    p.reports, p.missing, p.delivered_per_s, p.cpu_share, p.cpu_per_report_s * 1e6,
                    p.p50_us, p.p99_us, p.max_us);
        tsv << name << '\t' << p.reports << '\t' << p.delivered_per_s << '\t' << p.cpu_share << '\t'
            << p.cpu_per_report_s * 1e6 << '\t' << p.p50_us << '\t' << p.p99_us << '\t' << p.max_us
            << '\n';
    }
}

// ---- The command line ----

const char *const USAGE = R"(usage: e2e_bench --bin DIR --out DIR [OPTION]...
Runs reader-sim against tag-monitor and three reference receivers, in a
network namespace of its own, and prints medians and ratios. Writes
throughput.tsv, ratios.tsv and paced.tsv into the --out folder.

  --bin DIR          folder of the built tag-monitor and reader-sim
  --out DIR          folder for the result tables (must exist)
  --reports N        tag reports per throughput run (default 100000)
  --rounds N         rounds of the four receivers, alternately (default 5)
  --rate R           the paced part's reports per second (default 1500)
  --seconds S        how long each paced run lasts (default 20; 0 skips it)
  --paced-monitor-only   pace the monitor alone, not the references
  --shared-network   stay in the caller's network namespace
)";

// Returns nothing when the command line is refused, after printing why or the usage; main turns
// that into EXIT_BAD_USAGE.
std::optional<Options> parse(int argc, char **argv) {
    Options options;
    bool help = false;
    // The row keeps a pointer into options, which is valid because the rows are parsed before this
    // function returns.
    const auto text = [](const char *name, std::string *out) {
        return common::OptionRow{name, "DIR", [out](const std::string &v) -> common::Outcome {
                                     *out = v;
                                     return common::Ok{};
                                 }};
    };
    // For switches that take no value and turn off something that is on by default.
    const auto off = [](const char *name, bool *out) {
        return common::OptionRow{name, {}, [out](const std::string &) -> common::Outcome {
                                     *out = false;
                                     return common::Ok{};
                                 }};
    };
    const std::vector<common::OptionRow> rows = {
        text("--bin", &options.bin_dir),
        text("--out", &options.out_dir),
        {"--reports", "N",
         [&](const std::string &v) { return common::set_number("--reports", v, 2, INT64_MAX, &options.reports); }},
        {"--rounds", "N",
         [&](const std::string &v) { return common::set_number("--rounds", v, 1, INT32_MAX, &options.rounds); }},
        {"--rate", "R",
         [&](const std::string &v) { return common::set_number("--rate", v, 1, INT32_MAX, &options.paced_rate); }},
        {"--seconds", "S",
         [&](const std::string &v) {
             return common::set_number("--seconds", v, 0, INT32_MAX, &options.paced_seconds);
         }},
        off("--paced-monitor-only", &options.all_paced),
        off("--shared-network", &options.private_network),
        common::switch_row("--help", &help),
        common::switch_row("-h", &help),
    };
    if (const auto parsed = common::parse_options(rows, std::vector<std::string>(argv + 1, argv + argc)); !parsed) {
        std::fprintf(stderr, "%s: %s\n%s", PROGRAM, parsed.error().text.c_str(), USAGE);
        return std::nullopt;
    }
    // Comes before the check for the two folders, so that --help works on its own.
    if (help) {
        std::fputs(USAGE, stdout);
        std::exit(0);
    }
    if (options.bin_dir.empty() || options.out_dir.empty()) {
        std::fputs(USAGE, stderr);
        return std::nullopt;
    }
    return options;
}

// The throughput rounds, then the paced runs; the figures go to options.out_dir.
int run(const Options &options) {
    // Has to happen before the first child is started: children inherit the network namespace, and
    // the simulator and the receivers must share one to meet on the reader's port.
    if (options.private_network) {
        if (const auto why = harness::enter_private_network()) {
            give_up("no private network: " + *why);
        }
    }
    // Names the running executable whatever the working directory is and however the program was
    // called.
    const char *self = "/proc/self/exe";
    std::printf("e2e_bench: %ld reports per run, %d rounds; receivers in turn: monitor literal "
                "floor ceiling\n",
                options.reports, options.rounds);

    std::map<std::string, Series> series;
    std::map<std::string, std::uint64_t> hashes;
    // Taking the receivers in turn within a round, rather than all runs of one and then the next,
    // spreads slow changes in the machine's speed over all of them.
    for (int round = 1; round <= options.rounds; ++round) {
        std::printf("round %d:", round);
        for (const std::string name : RECEIVERS) {
            const Throughput t = run_throughput(options, name, self);
            series[name].rate.push_back(t.reports_per_s);
            series[name].cpu.push_back(t.cpu_per_report_s);
            series[name].sim_cpu.push_back(t.sim_cpu_per_report_s);
            // Overwritten in each round, so the comparison below is between the outputs of the
            // last round.
            hashes[name] = t.output_hash;
            std::printf("  %s %.0f/s %.2fus", name.c_str(), t.reports_per_s,
                        t.cpu_per_report_s * 1e6);
            // The line has no newline yet, so without a flush the progress could stay in the
            // buffer until the round ends.
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    bool same = true;
    for (const std::string name : RECEIVERS) {
        same = same && hashes[name] == hashes["monitor"];
    }
    std::printf("every receiver printed the same lines: %s\n", same ? "yes" : "NO");
    report_throughput(options, series);

    if (options.paced_seconds > 0) {
        std::vector<std::pair<std::string, Paced>> runs;
        for (const std::string name : RECEIVERS) {
            if (name == "monitor" || options.all_paced) {
                runs.emplace_back(name, run_paced(options, name, self));
            }
        }
        report_paced(options, runs);
    }
    // Differing output still gets its tables written; it shows in the exit status, for scripts
    // that don't read the text.
    return same ? 0 : EXIT_FAILED;
}

} // namespace

int main(int argc, char **argv) {
    // The way back in for the children that start_receiver launches. It is handled before the
    // options are parsed, as --receiver is not among them and doesn't appear in the usage text.
    if (argc == 3 && std::string(argv[1]) == "--receiver") {
        const auto kind = reference_from_name(argv[2]);
        return kind ? run_reference(*kind, READER_HOST, READER_PORT) : EXIT_BAD_USAGE;
    }
    const auto options = parse(argc, argv);
    if (!options) {
        return EXIT_BAD_USAGE;
    }
    // With SIGPIPE ignored, writing to a closed pipe returns an error instead of killing the
    // program, which would leave no chance to stop the children.
    std::signal(SIGPIPE, SIG_IGN);
    // By the time the handler runs, unwinding has destroyed the Child objects of the run that was
    // given up.
    try {
        return run(*options);
    } catch (const GiveUp &failure) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, failure.why.c_str());
        return EXIT_FAILED;
    }
}
