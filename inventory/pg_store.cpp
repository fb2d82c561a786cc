#include "pg_store.h"

#include "stay_codes.h"
#include "store_error.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

namespace inventory {

void PgFinish::operator()(pg_conn *connection) const { PQfinish(connection); }
void PgClear::operator()(pg_result *result) const { PQclear(result); }

namespace {

// A server that does not answer the connection within this long is
// unavailable, so that the caller's back-off runs rather than a hang.
constexpr const char *CONNECT_TIMEOUT_S = "10";

// Stays written by one statement: a row at a time, the server's work for
// each statement was four fifths of a stay's cost.
constexpr std::size_t STAYS_A_STATEMENT = 1000;

// The bits of names.kinds: what a name has been in the stays.
constexpr int ZONE = 1;
constexpr int READER = 2;

// A name is kept once (names), a tag once (tags); a stay refers to them.
// Texts compare as bytes (COLLATE "C"), as in the SQLite store, whatever
// the database's locale. The stays are partitioned by the month they began
// in (arrived_ms, UTC); their key (tag, arrived_ms) holds the partition
// key, so it is unique over the whole table. Open stays have small partial
// indexes; closed ones a GiST index each of (place, [arrived, left]) as a
// box (doubles hold milliseconds exactly), so that "at" finds a point in
// time in O(log n) whatever the time; retention walks them by end.
//
// An open stay in an old month: retention never drops a month that holds
// an open stay or one that ends after the cutoff; it deletes that month's
// forgettable rows one batch at a time instead, and drops the month once
// nothing in it is left to keep. Partitioning on the end time would keep
// open stays apart, but an upsert that closes a stay would then move its
// row between partitions, which ON CONFLICT DO UPDATE refuses, and the key
// (tag, arrived_ms) could no longer be unique over the table.
constexpr const char *SCHEMA_SQL = R"sql(
CREATE TABLE schema_version (version integer NOT NULL);
CREATE TABLE names (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name text COLLATE "C" NOT NULL UNIQUE,
  kinds integer NOT NULL);
CREATE TABLE tags (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  tid text COLLATE "C" NOT NULL UNIQUE,
  epc text COLLATE "C" NOT NULL,
  epc_arrived_ms bigint NOT NULL);
CREATE INDEX tags_by_tid ON tags (upper(tid));
CREATE INDEX tags_by_epc ON tags (upper(epc));
CREATE TABLE stays (
  tag bigint NOT NULL REFERENCES tags (id),
  arrived_ms bigint NOT NULL,
  left_ms bigint,
  zone bigint NOT NULL REFERENCES names (id),
  reader bigint NOT NULL REFERENCES names (id),
  epc text COLLATE "C" NOT NULL,
  count bigint NOT NULL,
  rssi_max integer NOT NULL,
  ending smallint NOT NULL,
  PRIMARY KEY (tag, arrived_ms)) PARTITION BY RANGE (arrived_ms);
CREATE INDEX stays_open_by_zone ON stays (zone, arrived_ms) WHERE left_ms IS NULL;
CREATE INDEX stays_open_by_reader ON stays (reader, arrived_ms) WHERE left_ms IS NULL;
CREATE INDEX stays_closed_by_left ON stays (left_ms) WHERE left_ms IS NOT NULL;
CREATE INDEX stays_span_by_zone ON stays USING gist (box(point(zone, arrived_ms), point(zone, left_ms)))
  WHERE left_ms IS NOT NULL;
CREATE INDEX stays_span_by_reader ON stays USING gist (box(point(reader, arrived_ms), point(reader, left_ms)))
  WHERE left_ms IS NOT NULL;
CREATE TABLE cursors (
  reader text COLLATE "C" NOT NULL,
  run text COLLATE "C" NOT NULL,
  last_event bigint NOT NULL,
  missed bigint NOT NULL,
  PRIMARY KEY (reader, run));
)sql";

struct Statement {
    const char *name;
    const char *sql;
};

// The columns of a Stay, in the order stays() reads them.
#define PG_STAY_COLUMNS                                                                                           \
    "SELECT t.tid, s.epc, z.name, r.name, s.arrived_ms, s.left_ms, s.count, s.rssi_max, s.ending "               \
    "FROM stays s JOIN tags t ON t.id = s.tag JOIN names z ON z.id = s.zone JOIN names r ON r.id = s.reader "

// "At" a place: its open stays begun by then, and its closed stays whose
// box holds the point (place, time), checked exactly after the index. The
// end's check is written left_ms + 0 so that the planner cannot walk the
// index of the ends instead of the boxes: for a time late in a month it
// took every stay of the month that ended after it (250 ms at 10 million
// stays, against 6 through the boxes). arrived_ms stays as it is: it prunes
// the months begun after the time.
#define PG_AT(column)                                                                                             \
    PG_STAY_COLUMNS "WHERE s." column " = $1::bigint AND s.left_ms IS NULL AND s.arrived_ms <= $2::bigint "     \
                    "UNION ALL " PG_STAY_COLUMNS "WHERE box(point(s." column ", s.arrived_ms), point(s." column \
                    ", s.left_ms)) && box(point($1::bigint, $2::bigint), point($1::bigint, $2::bigint)) "       \
                    "AND s.left_ms IS NOT NULL AND s." column " = $1::bigint AND s.arrived_ms <= $2::bigint "   \
                    "AND s.left_ms + 0 > $2::bigint ORDER BY 5, 1"

constexpr Statement NAME_SELECT{"name_select", "SELECT id, kinds FROM names WHERE name = $1"};
constexpr Statement NAME_INSERT{"name_insert", "INSERT INTO names (name, kinds) VALUES ($1, $2::integer) RETURNING id"};
constexpr Statement NAME_KINDS{"name_kinds", "UPDATE names SET kinds = kinds | $2::integer WHERE id = $1::bigint"};
constexpr Statement TAG_SELECT{"tag_select", "SELECT id, epc, epc_arrived_ms FROM tags WHERE tid = $1"};
constexpr Statement TAG_INSERT{"tag_insert",
                               "INSERT INTO tags (tid, epc, epc_arrived_ms) VALUES ($1, $2, $3::bigint) RETURNING id"};
// Tags' latest EPCs, many at once, as STAYS_UPSERT's arrays.
constexpr Statement TAGS_UPDATE{"tags_update", "UPDATE tags SET epc = v.epc, epc_arrived_ms = v.arrived_ms "
                                               "FROM unnest($1::bigint[], $2::text[], $3::bigint[]) "
                                               "AS v (id, epc, arrived_ms) WHERE tags.id = v.id"};
// Stays, many at once: each parameter an array literal (ArrayLiteral) of
// one column, at most one version of a stay in a statement.
constexpr Statement STAYS_UPSERT{
    "stays_upsert",
    "INSERT INTO stays (tag, arrived_ms, left_ms, zone, reader, epc, count, rssi_max, ending) "
    "SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::bigint[], $4::bigint[], $5::bigint[], $6::text[], "
    "$7::bigint[], $8::integer[], $9::smallint[]) "
    "ON CONFLICT (tag, arrived_ms) DO UPDATE SET left_ms = excluded.left_ms, zone = excluded.zone, "
    "reader = excluded.reader, epc = excluded.epc, count = excluded.count, rssi_max = excluded.rssi_max, "
    "ending = excluded.ending"};
// A batch's cursors at once, as STAYS_UPSERT's arrays, each (reader, run)
// once.
constexpr Statement CURSOR_UPSERT{
    "cursor_upsert", "INSERT INTO cursors (reader, run, last_event, missed) "
                     "SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[], $4::bigint[]) "
                     "ON CONFLICT (reader, run) DO UPDATE SET last_event = excluded.last_event, "
                     "missed = excluded.missed"};
constexpr Statement OPEN_STAYS{"open_stays", PG_STAY_COLUMNS "WHERE s.left_ms IS NULL ORDER BY s.arrived_ms, t.tid"};
// Every stay by its key (tag, arrived_ms); the page's last key apart.
constexpr Statement PAGE{"page", PG_STAY_COLUMNS "WHERE (s.tag, s.arrived_ms) > ($1::bigint, $2::bigint) "
                                                 "ORDER BY s.tag, s.arrived_ms LIMIT $3::bigint"};
constexpr Statement PAGE_END{"page_end", "SELECT tag, arrived_ms FROM (SELECT tag, arrived_ms FROM stays "
                                         "WHERE (tag, arrived_ms) > ($1::bigint, $2::bigint) ORDER BY tag, arrived_ms "
                                         "LIMIT $3::bigint) p ORDER BY tag DESC, arrived_ms DESC LIMIT 1"};
constexpr Statement CURSORS{"cursors", "SELECT reader, run, last_event, missed FROM cursors ORDER BY reader, run"};
// A prefix is a range of the upper-case text, never a pattern: the user's
// '%', '_' or quote is a character like any other.
constexpr Statement FIND_TAGS{
    "find_tags", "SELECT tid, epc FROM tags WHERE upper(tid) >= $1 AND upper(tid) < $2 "
                 "UNION SELECT tid, epc FROM tags WHERE upper(epc) >= $1 AND upper(epc) < $2 ORDER BY 1 LIMIT $3::bigint"};
// A prefix beyond ASCII has no range end that is a text: compared whole.
constexpr Statement FIND_TAGS_WIDE{
    "find_tags_wide", "SELECT tid, epc FROM tags WHERE starts_with(upper(tid), $1) "
                      "UNION SELECT tid, epc FROM tags WHERE starts_with(upper(epc), $1) ORDER BY 1 LIMIT $2::bigint"};
constexpr Statement LATEST{"latest", PG_STAY_COLUMNS "WHERE s.tag = (SELECT id FROM tags WHERE tid = $1) "
                                                     "ORDER BY s.left_ms IS NOT NULL, s.arrived_ms DESC LIMIT 1"};
constexpr Statement HISTORY{"history", PG_STAY_COLUMNS
                            "WHERE s.tag = (SELECT id FROM tags WHERE tid = $1) AND s.arrived_ms <= $3::bigint "
                            "AND (s.left_ms IS NULL OR s.left_ms > $2::bigint) ORDER BY s.arrived_ms"};
constexpr Statement AT_ZONE{"at_zone", PG_AT("zone")};
constexpr Statement AT_READER{"at_reader", PG_AT("reader")};
constexpr Statement ZONES{"zones", "SELECT n.name, (SELECT count(*) FROM stays s WHERE s.zone = n.id AND s.left_ms IS NULL) "
                                   "FROM names n WHERE n.kinds & $1::integer <> 0 ORDER BY n.name"};
constexpr Statement PLACE{"place", "SELECT id, kinds FROM names WHERE name = $1"};
constexpr Statement FORGET{"forget", "DELETE FROM stays WHERE (tag, arrived_ms) IN (SELECT tag, arrived_ms FROM stays "
                                     "WHERE left_ms IS NOT NULL AND left_ms < $1::bigint ORDER BY left_ms "
                                     "LIMIT $2::bigint)"};
constexpr Statement MONTHS{"months", "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                                     "WHERE i.inhparent = 'stays'::regclass ORDER BY c.relname"};

// The kept site events (store.h's KeptEvent): a table added after the
// first schema, made when missing by a writer, whose statements only a
// writer prepares.
constexpr const char *EVENTS_SQL = "CREATE TABLE IF NOT EXISTS site_events (seq bigserial PRIMARY KEY, "
                                   "id text COLLATE \"C\" NOT NULL UNIQUE, body text NOT NULL)";
// A batch's events at once, kept in the order decided.
constexpr Statement EVENT_KEEP{"event_keep", "INSERT INTO site_events (id, body) SELECT id, body FROM "
                                             "unnest($1::text[], $2::text[]) WITH ORDINALITY AS e (id, body, n) "
                                             "ORDER BY n "
                                             "ON CONFLICT (id) DO NOTHING"};
constexpr Statement EVENT_FORGET{"event_forget", "DELETE FROM site_events WHERE id = ANY ($1::text[])"};
constexpr Statement EVENTS_KEPT{"events_kept", "SELECT id, body FROM site_events ORDER BY seq"};
constexpr std::array<const Statement *, 3> EVENT_STATEMENTS{&EVENT_KEEP, &EVENT_FORGET, &EVENTS_KEPT};

constexpr std::array<const Statement *, 22> STATEMENTS{
    &NAME_SELECT, &NAME_INSERT, &NAME_KINDS, &TAG_SELECT,     &TAGS_UPDATE, &TAG_INSERT, &STAYS_UPSERT,
    &CURSOR_UPSERT, &OPEN_STAYS, &CURSORS,  &FIND_TAGS,      &FIND_TAGS_WIDE, &LATEST, &HISTORY,
    &AT_ZONE,     &AT_READER,   &ZONES,      &PLACE,          &FORGET,     &MONTHS, &PAGE, &PAGE_END};

std::string text_of(const PGresult *result, int row, int column) {
    return {PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column))};
}

std::int64_t number_of(const PGresult *result, int row, int column) {
    const char *text = PQgetvalue(result, row, column);
    std::int64_t value = 0;
    std::from_chars(text, text + PQgetlength(result, row, column), value);
    return value;
}

std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char &c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Whether text is whole UTF-8 characters: a database holds no other text,
// so that a prefix that is not starts none of its texts.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t more = 0;
        if (lead < 0x80) {
            more = 0;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            more = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            more = 2;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            more = 3;
        } else {
            return false;
        }
        if (more > 0 && i + more >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
                return false;
            }
        }
        i += more + 1;
    }
    return true;
}

// Rolls back unless committed, so that every way out of a batch leaves the
// database as it was.
class Transaction {
  public:
    explicit Transaction(PGconn *connection) : connection_(connection) {}
    ~Transaction() {
        if (!done_ && PQstatus(connection_) == CONNECTION_OK) {
            PQclear(PQexec(connection_, "ROLLBACK"));
        }
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void done() { done_ = true; }

  private:
    PGconn *connection_;
    bool done_ = false;
};

void ignore_notice(void * /*arg*/, const char * /*message*/) {}

// Which items are the last of their key in the list: a batch may name a
// stay or a cursor twice, and one statement may write a key once only (the
// last wins, as one statement after another would).
template <typename Item, typename KeyOf>
std::vector<bool> last_of_each(const std::vector<Item> &items, KeyOf key_of) {
    std::unordered_map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < items.size(); ++i) {
        last[key_of(items[i])] = i;
    }
    std::vector<bool> kept(items.size(), false);
    for (const auto &[key, i] : last) {
        kept[i] = true;
    }
    return kept;
}

// A column of values as a PostgreSQL array literal: each element quoted,
// '"' and '\\' escaped, a missing one NULL; so that no text, whatever it
// holds, changes the array's shape.
class ArrayLiteral {
  public:
    void add(const std::optional<std::string> &value) {
        text_ += text_.empty() ? "{" : ",";
        if (!value) {
            text_ += "NULL";
            return;
        }
        text_ += '"';
        for (const char c : *value) {
            if (c == '"' || c == '\\') {
                text_ += '\\';
            }
            text_ += c;
        }
        text_ += '"';
    }
    std::string done() const { return text_.empty() ? "{}" : text_ + "}"; }

  private:
    std::string text_;
};

} // namespace

bool PgStore::is_uri(std::string_view db) {
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

PgStore::Month PgStore::month_of(std::int64_t time_ms) {
    using namespace std::chrono;
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(time_ms)));
    const year_month_day date(day);
    const year_month first = date.year() / date.month();
    const year_month next = first + months(1);
    Month month;
    month.begin_ms = duration_cast<milliseconds>(sys_days(first / 1).time_since_epoch()).count();
    month.end_ms = duration_cast<milliseconds>(sys_days(next / 1).time_since_epoch()).count();
    std::array<char, 32> name{};
    std::snprintf(name.data(), name.size(), "stays_%04d%02u", static_cast<int>(first.year()),
                  static_cast<unsigned>(first.month()));
    month.name = name.data();
    return month;
}

common::Result<std::unique_ptr<PgStore>> PgStore::open(const std::string &uri, Access access) {
    char *message = nullptr;
    PQconninfoOption *options = PQconninfoParse(uri.c_str(), &message);
    if (options == nullptr) {
        std::string why = message != nullptr ? message : "out of memory";
        PQfreemem(message);
        while (!why.empty() && why.back() == '\n') {
            why.pop_back();
        }
        return common::Error{"cannot use the store's PostgreSQL URI: " + why};
    }
    bool password = false;
    for (const PQconninfoOption *option = options; option->keyword != nullptr; ++option) {
        if (std::string_view(option->keyword) == "password" && option->val != nullptr && option->val[0] != '\0') {
            password = true;
        }
    }
    PQconninfoFree(options);
    if (password) {
        return common::Error{"the store's PostgreSQL URI carries a password: a password never goes on a command "
                             "line; put it in a passfile (libpq's passfile parameter or PGPASSFILE) and give the "
                             "URI without it"};
    }
    std::unique_ptr<PgStore> store(new PgStore(uri, access));
    if (auto connected = store->connect(); !connected) {
        return connected.error();
    }
    return store;
}

PgStore::~PgStore() = default;

void PgStore::forget_caches() {
    names_.clear();
    tags_.clear();
    changed_tags_.clear();
    months_.clear();
}

common::Error PgStore::error(const char *what, const pg_result *result) const {
    PGconn *connection = connection_.get();
    std::string why = result != nullptr ? PQresultErrorMessage(result) : "";
    if (why.empty() && connection != nullptr) {
        why = PQerrorMessage(connection);
    }
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) {
        why.pop_back();
    }
    const std::string text = std::string("cannot ") + what + " the store " + uri_ + ": " + why;
    const char *state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string_view code = state != nullptr ? state : "";
    // Class 08: the connection; 57P01..03: the server shutting down,
    // crashed or starting.
    if (connection == nullptr || PQstatus(connection) != CONNECTION_OK || code.rfind("08", 0) == 0 ||
        code == "57P01" || code == "57P02" || code == "57P03") {
        return unavailable_error(text);
    }
    if (code == "53100") { // disk_full
        return no_room_error(text);
    }
    return common::Error{text};
}

common::Outcome PgStore::connect() {
    const std::array<const char *, 4> keywords{"connect_timeout", "application_name", "dbname", nullptr};
    const std::array<const char *, 4> values{CONNECT_TIMEOUT_S, "tag-monitor-inventory", uri_.c_str(), nullptr};
    // The URI's own settings, later in the list, win.
    connection_.reset(PQconnectdbParams(keywords.data(), values.data(), 1));
    forget_caches();
    if (connection_ == nullptr || PQstatus(connection_.get()) != CONNECTION_OK) {
        return error("connect to", nullptr);
    }
    PQsetNoticeProcessor(connection_.get(), ignore_notice, nullptr);
    return setup();
}

// Connects again after the server went away; the caller's call goes on.
common::Outcome PgStore::ready() {
    if (connection_ != nullptr && PQstatus(connection_.get()) == CONNECTION_OK) {
        return common::Ok{};
    }
    return connect();
}

common::Result<PgResult> PgStore::exec(const std::string &sql, const char *what) {
    PgResult result(PQexec(connection_.get(), sql.c_str()));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        return error(what, result.get());
    }
    return result;
}

common::Result<PgResult> PgStore::run(const char *statement, const Params &params, const char *what) {
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const auto &param : params) {
        values.push_back(param ? param->c_str() : nullptr);
    }
    PgResult result(PQexecPrepared(connection_.get(), statement, static_cast<int>(values.size()), values.data(),
                                   nullptr, nullptr, 0));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        return error(what, result.get());
    }
    return result;
}

common::Outcome PgStore::setup() {
    const std::string schema(SCHEMA);
    if (auto path = exec("SET search_path TO " + schema, "set up"); !path) {
        return path.error();
    }
    // Every statement here reads or writes a few thousand rows at most
    // through an index: compiling one (JIT, above a plan's cost of 100,000)
    // or starting workers for it costs more than it saves. At 10 million
    // stays an `at` of 3,656 rows spent 165 ms compiling and 40 ms starting
    // workers, for 30 ms of work.
    if (auto small = exec("SET jit = off; SET max_parallel_workers_per_gather = 0", "set up"); !small) {
        return small.error();
    }
    auto found = exec("SELECT to_regclass('schema_version') IS NOT NULL", "read");
    if (!found) {
        return found.error();
    }
    if (text_of(found.value().get(), 0, 0) != "t") {
        if (access_ == Access::read_only) {
            return common::Error{"cannot use the store " + uri_ + ": it holds no inventory yet"};
        }
        if (auto made = create_schema(); !made) {
            return made;
        }
    }
    auto version = exec("SELECT max(version) FROM schema_version", "read");
    if (!version) {
        return version.error();
    }
    const std::int64_t number = number_of(version.value().get(), 0, 0);
    if (number > SCHEMA_VERSION) {
        return common::Error{"cannot use the store " + uri_ + ": its schema version " + std::to_string(number) +
                             " is newer than this program's " + std::to_string(SCHEMA_VERSION) +
                             " (a newer tag-monitor-inventory wrote it)"};
    }
    if (access_ == Access::read_only) {
        if (auto reading = exec("SET default_transaction_read_only = on", "set up"); !reading) {
            return reading.error();
        }
    } else if (auto events = exec(EVENTS_SQL, "make the tables of"); !events) {
        return events.error();
    }
    return prepare_statements();
}

common::Outcome PgStore::create_schema() {
    if (auto begin = exec("BEGIN", "write"); !begin) {
        return begin.error();
    }
    Transaction transaction(connection_.get());
    const std::string schema(SCHEMA);
    if (auto made = exec("CREATE SCHEMA IF NOT EXISTS " + schema, "make the schema of"); !made) {
        return made.error();
    }
    if (auto made = exec(SCHEMA_SQL, "make the tables of"); !made) {
        return made.error();
    }
    if (auto set = exec("INSERT INTO schema_version VALUES (" + std::to_string(SCHEMA_VERSION) + ")", "write");
        !set) {
        return set.error();
    }
    if (auto done = exec("COMMIT", "write"); !done) {
        return done.error();
    }
    transaction.done();
    return common::Ok{};
}

common::Outcome PgStore::prepare_statements() {
    std::vector<const Statement *> statements(STATEMENTS.begin(), STATEMENTS.end());
    if (access_ == Access::read_write) {
        statements.insert(statements.end(), EVENT_STATEMENTS.begin(), EVENT_STATEMENTS.end());
    }
    for (const Statement *statement : statements) {
        PgResult result(PQprepare(connection_.get(), statement->name, statement->sql, 0, nullptr));
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK) {
            return error("prepare the queries of", result.get());
        }
    }
    return common::Ok{};
}

// The month's partition, and the next one ahead, so that the first stays
// of a month seldom wait for a table to be made. DDL takes no parameters:
// the name and the bounds are made here from numbers, never from input.
common::Outcome PgStore::make_partition(std::int64_t time_ms) {
    const Month month = month_of(time_ms);
    if (months_.count(month.begin_ms) != 0) {
        return common::Ok{};
    }
    for (const Month &m : {month, month_of(month.end_ms)}) {
        const std::string sql = "CREATE TABLE IF NOT EXISTS " + m.name + " PARTITION OF stays FOR VALUES FROM (" +
                                std::to_string(m.begin_ms) + ") TO (" + std::to_string(m.end_ms) + ")";
        if (auto made = exec(sql, "make a month of"); !made) {
            return made.error();
        }
    }
    months_.insert(month.begin_ms);
    return common::Ok{};
}

common::Result<std::int64_t> PgStore::name_id(const std::string &name, int kind) {
    auto known = names_.find(name);
    if (known == names_.end()) {
        NameRow row;
        auto select = run(NAME_SELECT.name, {name}, "read");
        if (!select) {
            return select.error();
        }
        if (PQntuples(select.value().get()) == 1) {
            row.id = number_of(select.value().get(), 0, 0);
            row.kinds = static_cast<int>(number_of(select.value().get(), 0, 1));
        } else {
            auto insert = run(NAME_INSERT.name, {name, std::to_string(kind)}, "write");
            if (!insert) {
                return insert.error();
            }
            row.id = number_of(insert.value().get(), 0, 0);
            row.kinds = kind;
        }
        known = names_.emplace(name, row).first;
    }
    if ((known->second.kinds & kind) == 0) {
        if (auto update = run(NAME_KINDS.name, {std::to_string(known->second.id), std::to_string(kind)}, "write");
            !update) {
            return update.error();
        }
        known->second.kinds |= kind;
    }
    return known->second.id;
}

// The tag's row, its EPC the one of its latest stay.
common::Result<std::int64_t> PgStore::tag_id(const Stay &stay) {
    auto known = tags_.find(stay.tid);
    if (known == tags_.end()) {
        TagRow row;
        auto select = run(TAG_SELECT.name, {stay.tid}, "read");
        if (!select) {
            return select.error();
        }
        if (PQntuples(select.value().get()) == 1) {
            row.id = number_of(select.value().get(), 0, 0);
            row.epc = text_of(select.value().get(), 0, 1);
            row.epc_arrived_ms = number_of(select.value().get(), 0, 2);
        } else {
            auto insert = run(TAG_INSERT.name, {stay.tid, stay.epc, std::to_string(stay.arrived_ms)}, "write");
            if (!insert) {
                return insert.error();
            }
            row.id = number_of(insert.value().get(), 0, 0);
            row.epc = stay.epc;
            row.epc_arrived_ms = stay.arrived_ms;
        }
        known = tags_.emplace(stay.tid, std::move(row)).first;
    }
    TagRow &row = known->second;
    if (stay.arrived_ms >= row.epc_arrived_ms && (stay.epc != row.epc || stay.arrived_ms != row.epc_arrived_ms)) {
        // Written with the batch's stays (write), once per tag.
        row.epc = stay.epc;
        row.epc_arrived_ms = stay.arrived_ms;
        if (!row.changed) {
            row.changed = true;
            changed_tags_.push_back(stay.tid);
        }
    }
    return row.id;
}

common::Outcome PgStore::write(const Batch &batch) {
    // The ids first (new names and tags are few, each a round trip), then
    // the stays STAYS_A_STATEMENT at a time; a stay twice in the batch is
    // written as its last version, as one upsert after another would.
    const std::vector<bool> latest = last_of_each(
        batch.stays, [](const Stay &stay) { return stay.tid + '\n' + std::to_string(stay.arrived_ms); });
    constexpr std::size_t COLUMNS = 9;
    std::array<ArrayLiteral, COLUMNS> columns;
    std::size_t in_statement = 0;
    const auto flush = [&]() -> common::Outcome {
        if (in_statement == 0) {
            return common::Ok{};
        }
        Params params;
        for (ArrayLiteral &column : columns) {
            params.emplace_back(column.done());
            column = ArrayLiteral{};
        }
        in_statement = 0;
        if (auto upsert = run(STAYS_UPSERT.name, params, "write"); !upsert) {
            return upsert.error();
        }
        return common::Ok{};
    };
    for (std::size_t i = 0; i < batch.stays.size(); ++i) {
        const Stay &stay = batch.stays[i];
        if (!latest[i]) {
            continue;
        }
        if (auto made = make_partition(stay.arrived_ms); !made) {
            return made;
        }
        const auto tag = tag_id(stay);
        if (!tag) {
            return tag.error();
        }
        const auto zone = name_id(stay.zone, ZONE);
        if (!zone) {
            return zone.error();
        }
        const auto reader = name_id(stay.reader, READER);
        if (!reader) {
            return reader.error();
        }
        const std::array<std::optional<std::string>, COLUMNS> row{
            std::to_string(tag.value()),
            std::to_string(stay.arrived_ms),
            stay.left_ms ? std::optional<std::string>(std::to_string(*stay.left_ms)) : std::nullopt,
            std::to_string(zone.value()),
            std::to_string(reader.value()),
            stay.epc,
            std::to_string(stay.count),
            std::to_string(stay.rssi_max),
            std::to_string(code_of(stay.end))};
        for (std::size_t c = 0; c < COLUMNS; ++c) {
            columns[c].add(row[c]);
        }
        if (++in_statement == STAYS_A_STATEMENT) {
            if (auto written = flush(); !written) {
                return written;
            }
        }
    }
    if (auto written = flush(); !written) {
        return written;
    }
    std::array<ArrayLiteral, 3> tag_columns;
    for (const std::string &tid : changed_tags_) {
        TagRow &row = tags_.at(tid);
        tag_columns[0].add(std::to_string(row.id));
        tag_columns[1].add(row.epc);
        tag_columns[2].add(std::to_string(row.epc_arrived_ms));
        row.changed = false;
    }
    if (!changed_tags_.empty()) {
        changed_tags_.clear();
        const Params params{tag_columns[0].done(), tag_columns[1].done(), tag_columns[2].done()};
        if (auto update = run(TAGS_UPDATE.name, params, "write"); !update) {
            return update.error();
        }
    }
    // Events, forgotten events and cursors: a statement each, not one a row
    // (a batch may advance a hundred readers' cursors).
    if (!batch.events.empty()) {
        std::array<ArrayLiteral, 2> events;
        for (const KeptEvent &event : batch.events) {
            events[0].add(event.id);
            events[1].add(event.body);
        }
        if (auto keep = run(EVENT_KEEP.name, Params{events[0].done(), events[1].done()}, "write"); !keep) {
            return keep.error();
        }
    }
    if (!batch.published.empty()) {
        ArrayLiteral ids;
        for (const std::string &id : batch.published) {
            ids.add(id);
        }
        if (auto forget = run(EVENT_FORGET.name, Params{ids.done()}, "write"); !forget) {
            return forget.error();
        }
    }
    if (!batch.cursors.empty()) {
        const std::vector<bool> last = last_of_each(
            batch.cursors, [](const Cursor &cursor) { return cursor.reader + '\n' + cursor.run; });
        std::array<ArrayLiteral, 4> cursors;
        for (std::size_t i = 0; i < batch.cursors.size(); ++i) {
            const Cursor &cursor = batch.cursors[i];
            if (!last[i]) {
                continue;
            }
            cursors[0].add(cursor.reader);
            cursors[1].add(cursor.run);
            cursors[2].add(std::to_string(cursor.last_event));
            cursors[3].add(std::to_string(cursor.missed));
        }
        const Params params{cursors[0].done(), cursors[1].done(), cursors[2].done(), cursors[3].done()};
        if (auto upsert = run(CURSOR_UPSERT.name, params, "write"); !upsert) {
            return upsert.error();
        }
    }
    return common::Ok{};
}

common::Outcome PgStore::commit(const Batch &batch) {
    if (batch.stays.empty() && batch.cursors.empty() && batch.events.empty() && batch.published.empty()) {
        return common::Ok{};
    }
    if (auto up = ready(); !up) {
        return up;
    }
    common::Outcome written = common::Ok{};
    {
        if (auto begin = exec("BEGIN", "write"); !begin) {
            return begin.error();
        }
        Transaction transaction(connection_.get());
        written = write(batch);
        if (written) {
            if (auto done = exec("COMMIT", "write"); !done) {
                written = done.error();
            } else {
                transaction.done();
            }
        }
    }
    if (!written) {
        // The rows the caches learnt may have gone with the transaction.
        forget_caches();
    }
    return written;
}

common::Result<std::vector<Stay>> PgStore::stays(const char *statement, const Params &params) {
    if (auto up = ready(); !up) {
        return up.error();
    }
    auto result = run(statement, params, "read");
    if (!result) {
        return result.error();
    }
    const PGresult *rows = result.value().get();
    std::vector<Stay> stays;
    stays.reserve(static_cast<std::size_t>(PQntuples(rows)));
    for (int row = 0; row < PQntuples(rows); ++row) {
        Stay stay;
        stay.tid = text_of(rows, row, 0);
        stay.epc = text_of(rows, row, 1);
        stay.zone = text_of(rows, row, 2);
        stay.reader = text_of(rows, row, 3);
        stay.arrived_ms = number_of(rows, row, 4);
        if (PQgetisnull(rows, row, 5) == 0) {
            stay.left_ms = number_of(rows, row, 5);
        }
        stay.count = static_cast<std::uint64_t>(number_of(rows, row, 6));
        stay.rssi_max = static_cast<int>(number_of(rows, row, 7));
        const auto code = static_cast<int>(number_of(rows, row, 8));
        const auto end = end_of(code);
        if (!end) {
            return common::Error{"cannot read the store " + uri_ + ": a stay of " + stay.tid +
                                 " ends in an unknown way (" + std::to_string(code) + ")"};
        }
        stay.end = *end;
        stays.push_back(std::move(stay));
    }
    return stays;
}

common::Result<std::vector<Stay>> PgStore::open_stays() { return stays(OPEN_STAYS.name, {}); }

common::Result<StayPage> PgStore::stays_page(const std::optional<StayPosition> &after, std::size_t limit) {
    const StayPosition from = after.value_or(StayPosition{0, std::numeric_limits<std::int64_t>::min()});
    const Params params{std::to_string(from.first), std::to_string(from.second), std::to_string(limit)};
    auto stays = this->stays(PAGE.name, params);
    if (!stays) {
        return stays.error();
    }
    StayPage page;
    page.stays = std::move(stays.value());
    if (page.stays.size() == limit) {
        auto end = run(PAGE_END.name, params, "read");
        if (!end) {
            return end.error();
        }
        if (PQntuples(end.value().get()) != 1) {
            return common::Error{"cannot read the store " + uri_ + ": a page of stays has no end"};
        }
        page.next = StayPosition{number_of(end.value().get(), 0, 0), number_of(end.value().get(), 0, 1)};
    }
    return page;
}

common::Result<std::vector<Cursor>> PgStore::cursors() {
    if (auto up = ready(); !up) {
        return up.error();
    }
    auto result = run(CURSORS.name, {}, "read");
    if (!result) {
        return result.error();
    }
    const PGresult *rows = result.value().get();
    std::vector<Cursor> cursors;
    cursors.reserve(static_cast<std::size_t>(PQntuples(rows)));
    for (int row = 0; row < PQntuples(rows); ++row) {
        cursors.push_back(Cursor{text_of(rows, row, 0), text_of(rows, row, 1),
                                 static_cast<std::uint64_t>(number_of(rows, row, 2)),
                                 static_cast<std::uint64_t>(number_of(rows, row, 3))});
    }
    return cursors;
}

common::Result<std::vector<KeptEvent>> PgStore::unpublished_events() {
    if (auto up = ready(); !up) {
        return up.error();
    }
    if (access_ != Access::read_write) {
        // A reader (a copy's source): the table, unless the store is of the
        // schema before it, which kept none.
        auto exists = exec("SELECT to_regclass('site_events') IS NOT NULL", "read");
        if (!exists) {
            return exists.error();
        }
        if (text_of(exists.value().get(), 0, 0) != "t") {
            return std::vector<KeptEvent>{};
        }
    }
    auto result = access_ == Access::read_write ? run(EVENTS_KEPT.name, {}, "read")
                                                : exec(EVENTS_KEPT.sql, "read");
    if (!result) {
        return result.error();
    }
    const PGresult *rows = result.value().get();
    std::vector<KeptEvent> events;
    events.reserve(static_cast<std::size_t>(PQntuples(rows)));
    for (int row = 0; row < PQntuples(rows); ++row) {
        events.push_back(KeptEvent{text_of(rows, row, 0), text_of(rows, row, 1)});
    }
    return events;
}

common::Result<std::vector<Tag>> PgStore::find_tags(std::string_view prefix, std::size_t limit) {
    if (!is_utf8(prefix)) {
        return std::vector<Tag>();
    }
    if (auto up = ready(); !up) {
        return up.error();
    }
    const std::string low = upper_ascii(prefix);
    const std::string count = std::to_string(limit);
    // The range's end is the prefix with its last character raised: a text
    // while that character is ASCII below DEL.
    const bool ranged = is_ascii(low) && !low.empty() && low.back() != '\x7f';
    std::string high = low;
    if (ranged) {
        high.back() = static_cast<char>(high.back() + 1);
    }
    auto result = ranged ? run(FIND_TAGS.name, {low, high, count}, "read")
                         : run(FIND_TAGS_WIDE.name, {low, count}, "read");
    if (!result) {
        return result.error();
    }
    std::vector<Tag> tags;
    tags.reserve(static_cast<std::size_t>(PQntuples(result.value().get())));
    for (int row = 0; row < PQntuples(result.value().get()); ++row) {
        tags.push_back(Tag{text_of(result.value().get(), row, 0), text_of(result.value().get(), row, 1)});
    }
    return tags;
}

common::Result<std::optional<Stay>> PgStore::latest_stay(const std::string &tid) {
    auto found = stays(LATEST.name, {tid});
    if (!found) {
        return found.error();
    }
    if (found.value().empty()) {
        return std::optional<Stay>();
    }
    return std::optional<Stay>(std::move(found.value().front()));
}

common::Result<std::vector<Stay>> PgStore::history(const std::string &tid, std::int64_t since_ms,
                                                   std::int64_t until_ms) {
    return stays(HISTORY.name, {tid, std::to_string(since_ms), std::to_string(until_ms)});
}

common::Result<std::vector<Stay>> PgStore::at(const Place &place, std::int64_t time_ms) {
    if (auto up = ready(); !up) {
        return up.error();
    }
    auto found = run(PLACE.name, {place.name}, "read");
    if (!found) {
        return found.error();
    }
    if (PQntuples(found.value().get()) == 0) {
        return std::vector<Stay>();
    }
    const std::string id = text_of(found.value().get(), 0, 0);
    return stays(place.kind == Place::Kind::zone ? AT_ZONE.name : AT_READER.name, {id, std::to_string(time_ms)});
}

common::Result<std::vector<ZoneCount>> PgStore::zones() {
    if (auto up = ready(); !up) {
        return up.error();
    }
    auto result = run(ZONES.name, {std::to_string(ZONE)}, "read");
    if (!result) {
        return result.error();
    }
    std::vector<ZoneCount> zones;
    zones.reserve(static_cast<std::size_t>(PQntuples(result.value().get())));
    for (int row = 0; row < PQntuples(result.value().get()); ++row) {
        zones.push_back(ZoneCount{text_of(result.value().get(), row, 0),
                                  static_cast<std::uint64_t>(number_of(result.value().get(), row, 1))});
    }
    return zones;
}

common::Result<std::optional<Place>> PgStore::find_place(const std::string &name) {
    if (auto up = ready(); !up) {
        return up.error();
    }
    auto result = run(PLACE.name, {name}, "read");
    if (!result) {
        return result.error();
    }
    if (PQntuples(result.value().get()) == 0) {
        return std::optional<Place>();
    }
    const auto kinds = static_cast<int>(number_of(result.value().get(), 0, 1));
    if ((kinds & ZONE) != 0) {
        return std::optional<Place>(Place{Place::Kind::zone, name});
    }
    if ((kinds & READER) != 0) {
        return std::optional<Place>(Place{Place::Kind::reader, name});
    }
    return std::optional<Place>();
}

// The oldest month wholly before the cutoff whose stays are all closed and
// ended before it, dropped in a transaction of its own: how many stays it
// held, or nothing when no month can go whole.
common::Result<std::optional<std::uint64_t>> PgStore::drop_old_month(std::int64_t before_ms) {
    auto months = run(MONTHS.name, {}, "read");
    if (!months) {
        return months.error();
    }
    for (int row = 0; row < PQntuples(months.value().get()); ++row) {
        const std::string name = text_of(months.value().get(), row, 0);
        int year = 0;
        unsigned month_number = 0;
        if (std::sscanf(name.c_str(), "stays_%4d%2u", &year, &month_number) != 2) {
            continue; // not one of ours
        }
        const std::chrono::year_month_day first{std::chrono::year(year), std::chrono::month(month_number),
                                                std::chrono::day(1)};
        const Month bounds = month_of(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::sys_days(first).time_since_epoch())
                                          .count());
        if (bounds.name != name || bounds.end_ms > before_ms) {
            break; // the months are in order: none later is wholly before the cutoff
        }
        if (auto begin = exec("BEGIN", "forget stays in"); !begin) {
            return begin.error();
        }
        Transaction transaction(connection_.get());
        // Locked first, so that no stay is closed or added in it between
        // the look and the drop.
        if (auto locked = exec("LOCK TABLE " + name + " IN ACCESS EXCLUSIVE MODE", "forget stays in"); !locked) {
            return locked.error();
        }
        std::string look = "SELECT EXISTS (SELECT 1 FROM ";
        look += name;
        look += " WHERE left_ms IS NULL) OR EXISTS (SELECT 1 FROM ";
        look += name;
        look += " WHERE left_ms >= ";
        look += std::to_string(before_ms);
        look += "), (SELECT count(*) FROM ";
        look += name;
        look += ")";
        auto kept = exec(look, "forget stays in");
        if (!kept) {
            return kept.error();
        }
        if (text_of(kept.value().get(), 0, 0) == "t") {
            continue; // its rows go one batch at a time; the transaction rolls back
        }
        const auto count = static_cast<std::uint64_t>(number_of(kept.value().get(), 0, 1));
        if (auto dropped = exec("DROP TABLE " + name, "forget stays in"); !dropped) {
            return dropped.error();
        }
        if (auto done = exec("COMMIT", "forget stays in"); !done) {
            return done.error();
        }
        transaction.done();
        months_.clear();
        if (count > 0) {
            return std::optional<std::uint64_t>(count);
        }
    }
    return std::optional<std::uint64_t>();
}

common::Result<std::uint64_t> PgStore::forget_before(std::int64_t before_ms, std::size_t batch) {
    if (auto up = ready(); !up) {
        return up.error();
    }
    auto dropped = drop_old_month(before_ms);
    if (!dropped) {
        return dropped.error();
    }
    if (dropped.value()) {
        return *dropped.value();
    }
    // One statement, so one transaction of its own. An open stay has no
    // end, so is never taken.
    auto deleted = run(FORGET.name, {std::to_string(before_ms), std::to_string(batch)}, "forget stays in");
    if (!deleted) {
        return deleted.error();
    }
    return static_cast<std::uint64_t>(std::stoull(PQcmdTuples(deleted.value().get())));
}

} // namespace inventory
