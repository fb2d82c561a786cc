/*
 * Runs a throwaway PostgreSQL server for tests, in a temporary folder that holds its data, logs
 * and socket. The constructor finds the installed programs, makes the folder, chooses a user the
 * server accepts, then runs initdb and starts the server; the destructor stops it and deletes the
 * folder. Server programs go through run(), which leaves the reason for a failure in why_. Queries
 * go through libpq to the address uri() builds, on a new connection for each call. Because the
 * data stay in the folder, a cluster can be stopped and started again between queries.
 */
#include "pg_cluster.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <string>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

namespace {

// initdb takes about a second, a start or stop less; these bound them on a
// loaded machine.
constexpr int COMMAND_TIMEOUT_S = 60;
// Shorter than COMMAND_TIMEOUT_S, so that pg_ctl gives up by itself and says why before run()
// would kill it.
constexpr int PG_CTL_WAIT_S = 30;

// The newest server's programs: /usr/lib/postgresql/VERSION/bin, the
// highest version first (not a PATH's initdb).
std::string find_bin() {
    // The version is kept as a number because text would sort 9 above 15.
    std::vector<std::pair<int, std::string>> found;
    // With an error code, a missing folder gives an empty loop instead of an exception, and the
    // caller gets an empty string.
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator("/usr/lib/postgresql", ignored)) {
        const fs::path bin = entry.path() / "bin";
        if (fs::exists(bin / "initdb", ignored) && fs::exists(bin / "pg_ctl", ignored)) {
            // A folder whose name is not a number counts as version 0 and so loses to real
            // versions.
            found.emplace_back(std::atoi(entry.path().filename().c_str()), bin.string());
        }
    }
    if (found.empty()) {
        return {};
    }
    return std::max_element(found.begin(), found.end())->second;
}

// Makes a path fit for a URI's query value: "/tmp/x" becomes "%2Ftmp%2Fx".
std::string percent_encoded(const std::string &text) {
    std::string out;
    for (const char c : text) {
        // A plain char may be negative, which isalnum does not accept and which would spoil the
        // table index below.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.') {
            out += c;
        } else {
            static const char *const hex = "0123456789ABCDEF";
            out += '%';
            out += hex[byte >> 4U];
            out += hex[byte & 0xfU];
        }
    }
    return out;
}

// The last 2000 bytes of a log, enough for an error message; a file that can't be opened gives an
// empty string.
std::string tail_of(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// Whether this process's user namespace is the machine's: root there can
// become any user.
bool whole_root() {
    // The first line holds the first id inside, the first id outside and the length of the range.
    // The full range mapped onto itself passes; a container's "0 1000 1" does not, nor does an
    // unreadable file.
    std::ifstream map("/proc/self/uid_map");
    std::string inside;
    std::string outside;
    std::string count;
    map >> inside >> outside >> count;
    return inside == "0" && outside == "0" && count == "4294967295";
}

} // namespace

// A step that fails returns early with why_ set. Until dir_ is set the destructor has nothing to
// undo.
PgCluster::PgCluster() {
    bin_ = find_bin();
    if (bin_.empty()) {
        why_ = "no PostgreSQL server under /usr/lib/postgresql/*/bin (Debian's postgresql package)";
        return;
    }
    // mkdtemp writes the final name over the X's, so it needs a buffer of its own that can be
    // changed.
    std::string pattern = (fs::temp_directory_path() / "pg-cluster-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        why_ = "cannot make a folder for the cluster";
        return;
    }
    dir_ = pattern;
    // PostgreSQL refuses to run as root. mkdtemp's folder is open to its owner alone, so it must
    // change hands before initdb runs as postgres.
    if (geteuid() == 0 && whole_root()) {
        const passwd *postgres = getpwnam("postgres");
        if (postgres == nullptr) {
            why_ = "running as root with no postgres user to run the server as";
            return;
        }
        if (chown(dir_.c_str(), postgres->pw_uid, postgres->pw_gid) != 0) {
            why_ = "cannot give the cluster's folder to the postgres user";
            return;
        }
        // run() puts these words before each program; "--" keeps the program's own options from
        // being read as runuser's.
        as_user_ = {"/usr/sbin/runuser", "-u", "postgres", "--"};
    } else if (geteuid() == 0) {
        // No user to switch to here: a namespace in which this user is
        // nobody, its files still this user's.
        as_user_ = {"/usr/bin/unshare", "--user", "--map-user=65534", "--"};
    }
    // Trust lets uri() do without a password, and its user name must match the -U here. A fixed
    // encoding and locale keep sorting the same on every machine.
    if (!run("initdb", {"--no-sync", "-A", "trust", "-U", "postgres", "-E", "UTF8", "--locale=C", "-D",
                        dir_ + "/data"})) {
        return;
    }
    start();
}

PgCluster::~PgCluster() {
    if (!dir_.empty()) {
        // The server keeps this file while it runs. It must be stopped before its folder goes; an
        // immediate stop skips the final checkpoint, which would be wasted on data about to be
        // deleted.
        if (fs::exists(dir_ + "/data/postmaster.pid")) {
            run("pg_ctl", {"-D", dir_ + "/data", "-m", "immediate", "-w", "-t", std::to_string(PG_CTL_WAIT_S), "stop"});
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
}

// The program with its output in a log of the cluster's folder, killed
// after COMMAND_TIMEOUT_S.
bool PgCluster::run(const std::string &program, const std::vector<std::string> &arguments) {
    // Named after the program and truncated at each run, so a start and a later stop share
    // pg_ctl.log and the last one remains.
    const std::string log = dir_ + "/" + program + ".log";
    std::vector<std::string> words = as_user_;
    words.push_back(bin_ + "/" + program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::string said;
    for (const std::string &word : words) {
        said += (said.empty() ? "" : " ") + word;
    }
    // These pointers lead into words, which must not change before execv. All of it is prepared
    // before the fork, so that the child needs only calls allowed after a fork in a process with
    // threads.
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        why_ = "cannot fork for " + said;
        return false;
    }
    if (child == 0) {
        // The descriptor itself closes at exec; the copies dup2 makes stay open as the program's
        // output.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the parent's exit handlers and buffered
        // output, and 127 is then reported as a failure.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(COMMAND_TIMEOUT_S);
    int status = 0;
    pid_t done = 0;
    // waitpid gives 0 while the child still runs, hence the poll every 20 ms.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
        // The second wait blocks until the killed child is reaped, so no zombie stays behind.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        why_ = said + ": still running after " + std::to_string(COMMAND_TIMEOUT_S) + " s\n" + tail_of(log);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why_ = said + " failed\n" + tail_of(log);
        return false;
    }
    return true;
}

bool PgCluster::start() {
    // With no TCP address and the socket in its own folder, the server can't clash with another on
    // the machine. -w returns once it accepts connections. Lost writes in a crash don't matter
    // here, so fsync is off.
    if (!run("pg_ctl", {"-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", std::to_string(PG_CTL_WAIT_S),
                        "-o", "-c listen_addresses='' -k " + dir_ + " -c fsync=off", "start"})) {
        why_ += "\n" + tail_of(dir_ + "/server.log");
        return false;
    }
    // Drops the reason of an earlier failure, so that an empty why_ goes with a running server.
    why_.clear();
    return true;
}

// A fast stop disconnects clients and shuts down in order, leaving the data ready for the next
// start().
bool PgCluster::stop() {
    return run("pg_ctl", {"-D", dir_ + "/data", "-m", "fast", "-w", "-t", std::to_string(PG_CTL_WAIT_S), "stop"});
}

// libpq takes a host that begins with a slash as a socket's folder; it goes in the query because
// slashes can't stand in the host's usual place.
std::string PgCluster::uri(const std::string &database) const {
    return "postgresql://postgres@/" + database + "?host=" + percent_encoded(dir_);
}

// Returns an empty string on success and the server's or libpq's message otherwise. Rows are
// dropped, and session settings end with the connection.
std::string PgCluster::execute(const std::string &database, const std::string &sql) const {
    // PQconnectdb's object needs PQfinish even when connecting failed, and it also holds the error
    // message.
    const std::unique_ptr<PGconn, void (*)(PGconn *)> connection(PQconnectdb(uri(database).c_str()), PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        return PQerrorMessage(connection.get());
    }
    const std::unique_ptr<PGresult, void (*)(PGresult *)> result(PQexec(connection.get(), sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        return PQresultErrorMessage(result.get());
    }
    return {};
}

// The first column of each row as text. A NULL comes out as an empty string, and a failed
// connection or query gives no rows.
std::vector<std::string> PgCluster::column(const std::string &database, const std::string &sql) const {
    const std::unique_ptr<PGconn, void (*)(PGconn *)> connection(PQconnectdb(uri(database).c_str()), PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        return {};
    }
    const std::unique_ptr<PGresult, void (*)(PGresult *)> result(PQexec(connection.get(), sql.c_str()), PQclear);
    std::vector<std::string> rows;
    if (PQresultStatus(result.get()) == PGRES_TUPLES_OK) {
        for (int row = 0; row < PQntuples(result.get()); ++row) {
            rows.emplace_back(PQgetvalue(result.get(), row, 0));
        }
    }
    return rows;
}

std::string PgCluster::new_database() {
    // The counter rises even when creation fails, so a name is not tried twice.
    std::string name = "inventory_" + std::to_string(++databases_);
    const std::string failed = execute("postgres", "CREATE DATABASE " + name);
    if (!failed.empty()) {
        why_ = "cannot make a database: " + failed;
        return {};
    }
    return name;
}

// Built at the first call and destroyed at normal exit, so a run that never asks for it starts no
// server.
PgCluster &shared_pg_cluster() {
    static PgCluster cluster;
    return cluster;
}

} // namespace test_support
