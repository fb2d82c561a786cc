// The inventory's store at a site's size (BENCHMARKS.md, "The inventory's
// store"): loads N stays (100 readers in 20 zones, 200,000 tags, 90 days)
// into a store through Store::commit (SQLite, beside the floor of a bare
// batched SQLite insert of the same rows; or PostgreSQL, --db
// postgresql://..., whose database must be empty: bench/pg_cluster.sh makes
// one); then times the questions as the command line asks them (where,
// history of one tag, at ZONE --time T over random T) and says the store's
// size per stay.
//
//   inventory_store_bench [--stays N] [--queries Q] [--db PATH|URI] [--keep] [--days D] [--keep-days K]
//                         [--loaded]
//
// --days spreads the stays over D days up to the same end (90 by default);
// --keep-days then runs retention as the service does (stays that ended more
// than K days before the end go, in small transactions; PostgreSQL drops the
// months wholly before the cutoff at once) and says what is left, what the
// store holds, and what a stay forgotten cost by a month dropped and by a
// row deleted. --loaded: the store holds this run's stays already (a run
// before with --keep, or a PostgreSQL database): the questions only.
#include "bare_insert.h"
#include "open_store.h"
#include "questions.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int READERS = 100;
constexpr int ZONES = 20;
constexpr std::uint64_t TAGS = 200'000;
constexpr std::uint64_t STAYS_PER_TAG = 50; // 10 million stays of 200,000 tags
constexpr std::int64_t DAYS = 90; // by default
constexpr std::int64_t DAY_MS = 86'400'000;
constexpr std::int64_t END_MS = 1'797'552'000'000; // 2026-12-18
constexpr std::size_t FORGET_BATCH = 1'000;
constexpr std::size_t BATCH = 10'000;

struct Options {
    std::uint64_t stays = 10'000'000;
    std::size_t queries = 1'000;
    std::string db = "inventory-bench.db";
    bool keep = false;
    std::int64_t days = DAYS;
    std::int64_t keep_days = 0; // no retention
    bool loaded = false;
};

double cpu_seconds() { return bench::process_cpu_seconds(); }

std::string hex(std::uint64_t value, int digits) {
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && value != 0; --i, value >>= 4) {
        text[static_cast<std::size_t>(i)] = "0123456789ABCDEF"[value & 0xf];
    }
    return text;
}

// A smaller run keeps the site's stays per tag: fewer tags.
std::uint64_t tags_for(std::uint64_t stays) { return std::clamp<std::uint64_t>(stays / STAYS_PER_TAG, 1, TAGS); }

std::string tid_of(std::uint64_t tag) { return "E2801170" + hex(tag, 16); }
std::string reader_name(int reader) { return "reader-" + std::to_string(reader); }
std::string zone_name(int zone) { return "zone-" + std::to_string(zone); }

// The stays in order of arrival: round k gives every tag its k-th stay, in
// a slot of its own, its last one open.
class Site {
  public:
    Site(std::uint64_t stays, std::int64_t days)
        : tags_(tags_for(stays)), per_tag_(std::max<std::uint64_t>(1, stays / tags_)), total_(stays),
          days_(days) {}

    bool next(inventory::Stay &stay) {
        if (made_ == total_) {
            return false;
        }
        const std::uint64_t round = made_ / tags_;
        const std::uint64_t tag = made_ % tags_;
        const std::int64_t slot = days_ * DAY_MS / static_cast<std::int64_t>(per_tag_);
        std::uniform_int_distribution<std::int64_t> start(0, slot / 4);
        std::uniform_int_distribution<std::int64_t> length(slot / 5, slot / 2);
        std::uniform_int_distribution<int> reader(0, READERS - 1);
        std::uniform_int_distribution<int> rssi(-80, -30);
        const int r = reader(random_);
        stay.tid = tid_of(tag);
        stay.epc = "3000" + hex(tag * 7919, 20);
        stay.reader = reader_name(r);
        stay.zone = zone_name(r % ZONES);
        stay.arrived_ms = END_MS - days_ * DAY_MS + static_cast<std::int64_t>(round) * slot + start(random_);
        const bool last = round + 1 >= per_tag_ || made_ + tags_ >= total_;
        stay.left_ms.reset();
        stay.end = inventory::StayEnd::open;
        if (!last) {
            stay.left_ms = stay.arrived_ms + length(random_);
            stay.end = inventory::StayEnd::departed;
        }
        stay.count = static_cast<std::uint64_t>(length(random_) % 5000);
        stay.rssi_max = rssi(random_);
        ++made_;
        return true;
    }

  private:
    std::uint64_t tags_;
    std::uint64_t per_tag_;
    std::uint64_t total_;
    std::uint64_t made_ = 0;
    std::int64_t days_;
    std::mt19937_64 random_{42}; // NOLINT(cert-msc32-c,cert-msc51-cpp): the same site on every run
};

// The least a batched insert of the same rows costs (bare_insert.h), the
// generation of the rows not counted.
double floor_cpu_per_row(const std::string &path, std::uint64_t stays, std::int64_t days) {
    bench::BareInsert bare(path);
    Site site(stays, days);
    inventory::Stay stay;
    double cpu = 0;
    bool more = true;
    std::vector<inventory::Stay> batch;
    while (more) {
        batch.clear();
        while (batch.size() < BATCH && (more = site.next(stay))) {
            batch.push_back(stay);
        }
        cpu += bare.insert(batch);
    }
    return cpu / static_cast<double>(stays);
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Each call's wall time, and its CPU time: on a shared machine the wall
// time's tail is mostly other processes' turns.
struct Timings {
    std::vector<double> wall;
    std::vector<double> cpu;

    template <typename Call>
    void time(Call call) {
        const double cpu_before = thread_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        call();
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpu.push_back(thread_cpu_ms() - cpu_before);
    }
    void report(const char *what) {
        for (auto *list : {&wall, &cpu}) {
            std::sort(list->begin(), list->end());
        }
        const auto at = [](const std::vector<double> &ms, double q) {
            return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
        };
        std::printf("%-24s wall p50 %8.3f ms p99 %8.3f ms | CPU p50 %8.3f ms p99 %8.3f ms (%zu calls)\n", what,
                    at(wall, 0.5), at(wall, 0.99), at(cpu, 0.5), at(cpu, 0.99), wall.size());
    }
};

bool is_postgres(const std::string &db) { return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0; }

// What the store's tables and indexes take in PostgreSQL, and its stays.
void report_postgres_size(const std::string &uri) {
    const std::unique_ptr<PGconn, void (*)(PGconn *)> connection(PQconnectdb(uri.c_str()), PQfinish);
    const auto value = [&](const char *sql) -> double {
        const std::unique_ptr<PGresult, void (*)(PGresult *)> result(PQexec(connection.get(), sql), PQclear);
        return PQresultStatus(result.get()) == PGRES_TUPLES_OK && PQntuples(result.get()) == 1
                   ? std::strtod(PQgetvalue(result.get(), 0, 0), nullptr)
                   : -1;
    };
    const double bytes = value("SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c JOIN pg_namespace n "
                               "ON n.oid = c.relnamespace WHERE n.nspname = 'tag_monitor_inventory' "
                               "AND c.relkind = 'r'");
    const double rows = value("SELECT count(*) FROM tag_monitor_inventory.stays");
    std::printf("store: %.1f MB in tables and indexes, %.0f stays, %.1f bytes per stay\n", bytes / 1e6, rows,
                bytes / std::max(rows, 1.0));
}

bool parse(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--stays" && has_value) {
            options.stays = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--queries" && has_value) {
            options.queries = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--db" && has_value) {
            options.db = argv[++i];
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--loaded") {
            options.loaded = true;
            options.keep = true;
        } else if (arg == "--days" && has_value) {
            options.days = std::strtoll(argv[++i], nullptr, 10);
        } else if (arg == "--keep-days" && has_value) {
            options.keep_days = std::strtoll(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: inventory_store_bench [--stays N] [--queries Q] [--db PATH] [--keep] [--days D] "
                         "[--keep-days K] [--loaded]\n");
            return false;
        }
    }
    return options.stays > 0 && options.queries > 0 && options.days > 0 && options.keep_days >= 0;
}

} // namespace

int main(int argc, char **argv) try {
    Options options;
    if (!parse(argc, argv, options)) {
        return 2;
    }
    const bool postgres = is_postgres(options.db);
    if (!postgres && !options.loaded) {
        for (const char *suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(options.db + suffix);
        }
    }
    auto opened = inventory::open_store(options.db);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().text.c_str());
        return 1;
    }
    inventory::Store &store = *opened.value();
    std::printf("stays %" PRIu64 ", %d readers in %d zones, %" PRIu64 " tags, %" PRId64 " days, batches of %zu\n",
                options.stays, READERS, ZONES, tags_for(options.stays), options.days, BATCH);

    Site site(options.stays, options.days);
    inventory::Batch batch;
    inventory::Stay stay;
    double commit_cpu = 0;
    const auto load_start = std::chrono::steady_clock::now();
    for (bool more = !options.loaded; more;) {
        batch.stays.clear();
        while (batch.stays.size() < BATCH && (more = site.next(stay))) {
            batch.stays.push_back(stay);
        }
        const double before = cpu_seconds();
        if (auto committed = store.commit(batch); !committed) {
            std::fprintf(stderr, "%s\n", committed.error().text.c_str());
            return 1;
        }
        commit_cpu += cpu_seconds() - before;
    }
    const double load_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
    if (options.loaded) {
        std::printf("load: none (--loaded)\n");
    } else if (postgres) {
        // The server's work is another process's: the wall time is the measure.
        std::printf("load: %.1f s wall, %.2f us wall per row; this process's CPU per row %.2f us\n", load_s,
                    load_s / static_cast<double>(options.stays) * 1e6,
                    commit_cpu / static_cast<double>(options.stays) * 1e6);
    } else {
        const double floor = floor_cpu_per_row(options.db + ".floor", options.stays, options.days);
        std::printf("load: %.1f s wall; CPU per row: Store::commit %.2f us, bare batched insert %.2f us\n", load_s,
                    commit_cpu / static_cast<double>(options.stays) * 1e6, floor * 1e6);
    }

    // Retention as the service runs it: small transactions until none is left.
    std::int64_t from_ms = END_MS - options.days * DAY_MS;
    if (options.keep_days > 0) {
        from_ms = std::max(from_ms, END_MS - options.keep_days * DAY_MS);
        std::uint64_t forgotten = 0;
        // A call that forgot more than a batch dropped a month; the others deleted rows.
        struct Way {
            std::uint64_t stays = 0;
            double wall_s = 0;
            double cpu_s = 0;
        };
        Way dropped;
        Way deleted;
        const auto retention_start = std::chrono::steady_clock::now();
        for (;;) {
            const double cpu_before = cpu_seconds();
            const auto wall_before = std::chrono::steady_clock::now();
            auto went = store.forget_before(from_ms, FORGET_BATCH);
            if (!went) {
                std::fprintf(stderr, "%s\n", went.error().text.c_str());
                return 1;
            }
            Way &way = went.value() > FORGET_BATCH ? dropped : deleted;
            way.stays += went.value();
            way.wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
            way.cpu_s += cpu_seconds() - cpu_before;
            forgotten += went.value();
            if (went.value() == 0) {
                break;
            }
        }
        std::printf("retention (%" PRId64 " days kept): %" PRIu64 " stays forgotten, %" PRIu64 " kept, %.1f s wall\n",
                    options.keep_days, forgotten, options.stays - forgotten,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - retention_start).count());
        for (const auto &[name, way] : {std::pair<const char *, const Way &>{"months dropped", dropped},
                                        std::pair<const char *, const Way &>{"rows deleted", deleted}}) {
            if (way.stays > 0) {
                std::printf("  by %s: %" PRIu64 " stays, %.3f us wall and %.3f us CPU (this process) per stay\n",
                            name, way.stays, way.wall_s / static_cast<double>(way.stays) * 1e6,
                            way.cpu_s / static_cast<double>(way.stays) * 1e6);
            }
        }
    }

    std::mt19937_64 random(7); // NOLINT(cert-msc32-c,cert-msc51-cpp): the same questions on every run
    std::uniform_int_distribution<std::uint64_t> tag(0, tags_for(options.stays) - 1);
    std::uniform_int_distribution<int> zone(0, ZONES - 1);
    std::uniform_int_distribution<std::int64_t> time(from_ms, END_MS);
    Timings where;
    Timings history;
    Timings at;
    std::uint64_t at_rows = 0;
    for (std::size_t i = 0; i < options.queries; ++i) {
        const std::string tid = tid_of(tag(random));
        where.time([&] { (void)inventory::where(store, tid, inventory::Format::table); });
        history.time([&] {
            (void)inventory::history(store, tid, from_ms, END_MS, inventory::Format::table);
        });
        const std::string z = zone_name(zone(random));
        const std::int64_t t = time(random);
        at.time([&] {
            const auto answer = inventory::at(store, z, t, inventory::Format::table);
            if (answer) {
                at_rows += static_cast<std::uint64_t>(std::count(answer.value().text.begin(),
                                                                 answer.value().text.end(), '\n') - 1);
            }
        });
    }
    where.report("where TID");
    history.report("history TID (all days)");
    at.report("at ZONE --time T");
    std::printf("at: %.1f tags on average\n", static_cast<double>(at_rows) / static_cast<double>(options.queries));

    if (postgres) {
        opened.value().reset();
        report_postgres_size(options.db);
        return 0;
    }
    std::uintmax_t bytes = 0;
    for (const char *suffix : {"", "-wal"}) {
        std::error_code ignored;
        const auto size = std::filesystem::file_size(options.db + suffix, ignored);
        bytes += ignored ? 0 : size;
    }
    std::printf("store: %.1f MB, %.1f bytes per stay loaded\n", static_cast<double>(bytes) / 1e6,
                static_cast<double>(bytes) / static_cast<double>(options.stays));
    // After retention the file keeps its size and reuses the free pages:
    // what its pages in use hold is what a site of that many days needs.
    sqlite3 *raw = nullptr;
    if (sqlite3_open_v2(options.db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        const auto pragma = [raw](const char *sql) {
            sqlite3_stmt *statement = nullptr;
            std::int64_t value = 0;
            if (sqlite3_prepare_v2(raw, sql, -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW) {
                value = sqlite3_column_int64(statement, 0);
            }
            sqlite3_finalize(statement);
            return value;
        };
        const std::int64_t used =
            (pragma("PRAGMA page_count") - pragma("PRAGMA freelist_count")) * pragma("PRAGMA page_size");
        const std::int64_t rows = pragma("SELECT count(*) FROM stays");
        std::printf("pages in use: %.1f MB, %" PRId64 " stays, %.1f bytes per stay\n", static_cast<double>(used) / 1e6,
                    rows, static_cast<double>(used) / static_cast<double>(std::max<std::int64_t>(rows, 1)));
    }
    sqlite3_close(raw);
    opened.value().reset();
    if (!options.keep) {
        for (const char *suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(options.db + suffix);
        }
    }
    return 0;
} catch (const std::exception &error) {
    std::fprintf(stderr, "inventory_store_bench: %s\n", error.what());
    return 1;
}
