# shellcheck shell=bash
# Serves a folder over http on 127.0.0.1 with Debian's nginx (package nginx-light), standing in
# for the object storage and the producer's web API in the bench and demo scripts.
#
#   source scripts/lib/storage.sh
#   storage_start <root folder> <state folder>   # call directly, not inside $(...)
#   curl "${STORAGE_URL}some/file"                # STORAGE_URL is "http://127.0.0.1:<port>/"
#   storage_stop                                  # also done on exit
#
# Each server gets its own configuration, pid file, temporary folders and logs in its state
# folder (created when missing); its access log there holds one line "METHOD URI STATUS" per
# request. Several servers may run at once, each with its own state folder. A server is stopped
# by its own process id, never by name. nginx listens on 127.0.0.1 only.

# State folders and pids of the servers this shell started and has not stopped yet.
_storage_states=()
_storage_pids=()

# Starts nginx in the foreground as a child of this shell, serving <root> on a free port of
# 127.0.0.1. Exports STORAGE_URL, STORAGE_PORT and STORAGE_PID, writes the URL to
# <state>/url and logs it on stderr. The first call installs an exit trap that stops every
# server this shell started; a script with its own EXIT trap must call storage_stop from it.
# Returns 1 (with nginx's own error on stderr) when no server could be started.
storage_start() {
  local root=${1:-} state=${2:-}
  if [ -z "$root" ] || [ -z "$state" ] || [ ! -d "$root" ]; then
    echo "storage_start: usage: storage_start <existing root folder> <state folder>" >&2
    return 1
  fi
  if [ ! -x /usr/sbin/nginx ]; then
    echo "storage_start: /usr/sbin/nginx is missing (install nginx-light)" >&2
    return 1
  fi
  root=$(cd "$root" && pwd -P)
  mkdir -p "$state"
  state=$(cd "$state" && pwd -P)
  mkdir -p "$state/temp"

  local port pid _
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    # A port that answers already belongs to someone else.
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
    _storage_write_config "$root" "$state" "$port"
    rm -f "$state/nginx.pid"
    /usr/sbin/nginx -p "$state/" -e "$state/error.log" -c "$state/nginx.conf" \
      >"$state/stderr.log" 2>&1 </dev/null &
    pid=$!
    # nginx writes its pid file only after it has bound and listens on the port.
    for _ in $(seq 1 300); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if [ "$(cat "$state/nginx.pid" 2>/dev/null)" = "$pid" ] &&
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        STORAGE_PORT=$port
        STORAGE_PID=$pid
        STORAGE_URL="http://127.0.0.1:$port/"
        export STORAGE_PORT STORAGE_PID STORAGE_URL
        echo "$STORAGE_URL" >"$state/url"
        if [ -z "${_storage_trap:-}" ]; then
          _storage_trap=1
          trap storage_stop EXIT
          trap 'exit 130' INT
          trap 'exit 143' TERM
        fi
        _storage_states+=("$state")
        _storage_pids+=("$pid")
        echo "storage: $STORAGE_URL serves $root (state in $state)" >&2
        return 0
      fi
      sleep 0.02
    done
    # Not up: the port was taken in the meantime, or the start failed; try another port.
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "storage_start: nginx did not start:" >&2
  cat "$state/stderr.log" "$state/error.log" 2>/dev/null >&2 || true
  return 1
}

# Prints the base URL of the server whose state folder is <state>.
storage_url() {
  cat "$1/url"
}

# Stops the server of <state>, or with no argument every server this shell started: TERM to its
# pid, a wait of up to 5 s, then KILL. A server that has already ended is no error.
storage_stop() {
  local want=${1:-} state pid _ i
  for i in "${!_storage_pids[@]}"; do
    state=${_storage_states[$i]}
    pid=${_storage_pids[$i]}
    if [ -n "$want" ] && [ "$want" != "$state" ] &&
      [ "$(cd "$want" 2>/dev/null && pwd -P)" != "$state" ]; then
      continue
    fi
    if kill -TERM "$pid" 2>/dev/null; then
      for _ in $(seq 1 250); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.02
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
    unset "_storage_pids[$i]" "_storage_states[$i]"
  done
  return 0
}

_storage_write_config() {
  local root=$1 state=$2 port=$3
  {
    if [ "$(id -u)" -eq 0 ]; then echo "user root root;"; fi
    cat <<EOF
daemon off;
worker_processes ${STORAGE_WORKERS:-2};
pid $state/nginx.pid;
error_log $state/error.log warn;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  types { application/json json; }
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  log_format brief '\$request_method \$uri \$status';
  access_log $state/access.log brief;
  client_body_temp_path $state/temp/body;
  proxy_temp_path $state/temp/proxy;
  fastcgi_temp_path $state/temp/fastcgi;
  uwsgi_temp_path $state/temp/uwsgi;
  scgi_temp_path $state/temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
EOF
  } >"$state/nginx.conf"
}
