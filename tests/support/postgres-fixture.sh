#!/bin/sh
# SPDX-License-Identifier: MIT
# A PostgreSQL 15 server on this Linux host for the Windows storage tests under Wine, which
# cannot start one themselves: it listens on 127.0.0.1 only, at a free port, and admits one
# role by its SCRAM password.
#   postgres-fixture.sh start DIR   make the cluster in DIR, start it, write DIR/url
#   postgres-fixture.sh stop DIR    stop it and remove DIR
# As root, initdb and pg_ctl run as the postgres user (they refuse root) in a folder it owns.
set -eu
bin=/usr/lib/postgresql/15/bin
action="$1"
dir="$2"
as_service() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
case "$action" in
start)
  rm -rf "$dir"
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
  chmod 700 "$dir"
  password="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  printf '%s\n' "$password" | as_service tee "$dir/password" >/dev/null
  as_service "$bin/initdb" -D "$dir/data" -U kl80x --pwfile="$dir/password" \
    -A scram-sha-256 --auth-local=scram-sha-256 -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  # A port free now on the loopback address; the server takes it at once.
  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  as_service "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off" start >/dev/null ||
    { cat "$dir/server.log" >&2; exit 1; }
  printf 'postgresql://kl80x:%s@127.0.0.1:%s/postgres\n' "$password" "$port" >"$dir/url"
  ;;
stop)
  if [ -d "$dir/data" ]; then
    as_service "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  ;;
esac
