// The stays in a PostgreSQL database: the store of a site that outgrows one
// box, or runs PostgreSQL already. The same rows as the SQLite store's, in a
// schema of their own (the database may hold other things), the stays
// partitioned by the month they began in, so that retention drops a month
// whole. A server that goes away is told by is_unavailable (store_error.h);
// the next call connects again.
#pragma once

#include "store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

namespace inventory {

struct PgFinish {
    void operator()(pg_conn *connection) const;
};
struct PgClear {
    void operator()(pg_result *result) const;
};
using PgResult = std::unique_ptr<pg_result, PgClear>;

class PgStore final : public Store {
  public:
    // The version of the schema this program writes; a newer one is refused.
    static constexpr int SCHEMA_VERSION = 1;
    // The schema (namespace) that holds the inventory's tables.
    static constexpr std::string_view SCHEMA = "tag_monitor_inventory";

    // Whether --db names a PostgreSQL database (a URI) rather than a file.
    static bool is_uri(std::string_view db);

    // Connects to the database at uri (postgresql://…), and makes the
    // schema when missing (read_write). A URI that carries a password is
    // refused: the password goes in a passfile (libpq's passfile parameter
    // or PGPASSFILE), never on a command line. Errors name the URI.
    static common::Result<std::unique_ptr<PgStore>> open(const std::string &uri,
                                                         Access access = Access::read_write);

    ~PgStore() override;
    PgStore(const PgStore &) = delete;
    PgStore &operator=(const PgStore &) = delete;

    common::Outcome commit(const Batch &batch) override;
    common::Result<std::vector<Stay>> open_stays() override;
    common::Result<std::vector<Cursor>> cursors() override;
    common::Result<std::vector<KeptEvent>> unpublished_events() override;
    common::Result<std::vector<Tag>> find_tags(std::string_view prefix, std::size_t limit) override;
    common::Result<std::optional<Stay>> latest_stay(const std::string &tid) override;
    common::Result<std::vector<Stay>> history(const std::string &tid, std::int64_t since_ms,
                                              std::int64_t until_ms) override;
    common::Result<std::vector<Stay>> at(const Place &place, std::int64_t time_ms) override;
    common::Result<std::vector<ZoneCount>> zones() override;
    common::Result<std::optional<Place>> find_place(const std::string &name) override;
    common::Result<StayPage> stays_page(const std::optional<StayPosition> &after, std::size_t limit) override;
    common::Result<std::uint64_t> forget_before(std::int64_t before_ms, std::size_t batch) override;

    const std::string &uri() const { return uri_; }

    // The first millisecond of the UTC month of time_ms, and of the next:
    // the bounds of the stays' partition that holds a stay begun then.
    struct Month {
        std::int64_t begin_ms = 0;
        std::int64_t end_ms = 0;
        std::string name; // stays_YYYYMM
    };
    static Month month_of(std::int64_t time_ms);

  private:
    using Params = std::vector<std::optional<std::string>>;

    PgStore(std::string uri, Access access) : uri_(std::move(uri)), access_(access) {}
    common::Outcome connect();
    common::Outcome ready();
    common::Outcome setup();
    common::Outcome create_schema();
    common::Outcome prepare_statements();
    common::Error error(const char *what, const pg_result *result) const;
    common::Result<PgResult> run(const char *statement, const Params &params, const char *what);
    common::Result<PgResult> exec(const std::string &sql, const char *what);
    common::Result<std::vector<Stay>> stays(const char *statement, const Params &params);
    common::Outcome write(const Batch &batch);
    common::Outcome make_partition(std::int64_t time_ms);
    common::Result<std::int64_t> name_id(const std::string &name, int kind);
    common::Result<std::int64_t> tag_id(const Stay &stay);
    common::Result<std::optional<std::uint64_t>> drop_old_month(std::int64_t before_ms);
    void forget_caches();

    struct NameRow {
        std::int64_t id = 0;
        int kinds = 0;
    };
    struct TagRow {
        std::int64_t id = 0;
        std::string epc;
        std::int64_t epc_arrived_ms = 0;
        bool changed = false; // its EPC is to be written with the batch
    };

    std::string uri_;
    Access access_;
    std::unique_ptr<pg_conn, PgFinish> connection_;
    // What the writes have learnt, so that a batch asks the server only for
    // new names, tags and months; forgotten with a transaction that fails.
    std::unordered_map<std::string, NameRow> names_;
    std::unordered_map<std::string, TagRow> tags_;
    std::vector<std::string> changed_tags_; // in this batch, each once
    std::set<std::int64_t> months_;
};

} // namespace inventory
