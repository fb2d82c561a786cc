#!/bin/sh
# A PostgreSQL server of the benchmarks' own, on a Unix socket in DIR only
# (no TCP), made from nothing with Debian's postgresql package, and its
# database "bench"; durable as a site's would be (fsync on, unlike the
# tests' throwaway clusters), with a quarter of this machine's 24 GiB for its
# buffers. As root, the server runs as the postgres user.
#   bench/pg_cluster.sh start DIR   prints the database's URI for --db
#   bench/pg_cluster.sh stop DIR    stops the server and removes DIR
set -eu
[ $# -eq 2 ] || { echo "usage: pg_cluster.sh start|stop DIR" >&2; exit 2; }
dir=$2
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bin" ] || { echo "pg_cluster.sh: no /usr/lib/postgresql/*/bin: install postgresql" >&2; exit 1; }
as=
[ "$(id -u)" -ne 0 ] || as="runuser -u postgres --"
case $1 in
start)
	[ ! -e "$dir" ] || { echo "pg_cluster.sh: $dir exists" >&2; exit 1; }
	mkdir -p "$dir"
	[ -z "$as" ] || chown postgres: "$dir"
	$as "$bin/initdb" --no-sync -A trust -U postgres -E UTF8 --locale=C -D "$dir/data" >"$dir/initdb.log"
	$as "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
		-o "-c listen_addresses='' -k $dir -c shared_buffers=4GB" start >/dev/null
	$as "$bin/createdb" -h "$dir" -U postgres bench
	echo "postgresql://postgres@/bench?host=$dir"
	;;
stop)
	[ ! -f "$dir/data/postmaster.pid" ] || $as "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
	rm -rf "$dir"
	;;
*) echo "usage: pg_cluster.sh start|stop DIR" >&2; exit 2 ;;
esac
