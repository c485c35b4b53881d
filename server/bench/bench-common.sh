# Sourced by the server benchmarks: a work folder, the server and a throwaway PostgreSQL stopped and removed
# on exit, and a free loopback port. The caller sets server_pid (one or more process ids) and pg_dir as it
# starts them.
work=$(mktemp -d)
server_pid=""
pg_dir=""
cleanup() {
  for pid in $server_pid; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  [ -n "$pg_dir" ] && bash server/tests/pg-temp.sh stop "$pg_dir" && rm -rf "$pg_dir" || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
