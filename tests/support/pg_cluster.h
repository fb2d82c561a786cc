// A throwaway PostgreSQL cluster for the tests: a folder of its own, a
// server that listens on a Unix socket in it only (no TCP), fsync off; the
// server stopped and the folder removed when it goes. Debian keeps initdb
// and pg_ctl under /usr/lib/postgresql/VERSION/bin; as root, they run as
// the postgres user (initdb refuses root), or, as the root of a user
// namespace that maps no other user (the emulated test runs), as nobody in
// a user namespace of their own.
#pragma once

#include <string>
#include <vector>

namespace test_support {

class PgCluster {
  public:
    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    // Empty when the server runs; else why it could not be made.
    const std::string &why() const { return why_; }
    bool running() const { return why_.empty(); }

    // A URI of the database name on this cluster's socket, as its
    // superuser (trusted: no password).
    std::string uri(const std::string &database) const;
    // A new empty database, a name of its own each call; empty on failure
    // (why() says).
    std::string new_database();
    // Runs SQL on the database; the error's text, empty when it went.
    std::string execute(const std::string &database, const std::string &sql) const;
    // The first column of a query's rows; an empty list when it fails.
    std::vector<std::string> column(const std::string &database, const std::string &sql) const;

    // pg_ctl stop (fast: sessions are cut) and start again, bounded.
    bool stop();
    bool start();

    const std::string &dir() const { return dir_; }

  private:
    bool run(const std::string &program, const std::vector<std::string> &arguments);

    std::string bin_;
    std::string dir_;
    std::vector<std::string> as_user_; // root: what runs the programs as another user
    std::string why_;
    int databases_ = 0;
};

// The one cluster of a test program, started on first use and stopped at
// exit.
PgCluster &shared_pg_cluster();

} // namespace test_support
