# shellcheck shell=bash
# Serves a folder over http on 127.0.0.1 with Debian's nginx (package nginx-light), standing in
# for the object storage and the producer's web API in the bench and demo scripts.
#
#   source scripts/lib/storage.sh
#   storage_start <root folder> <state folder>   # call directly, not inside $(...)
#   curl "${STORAGE_URL}some/file"                # STORAGE_URL is "http://127.0.0.1:<port>/"
#   storage_stop                                  # also done on exit
#
# Over https: storage_make_ca <tls folder> makes a certificate authority (ca.pem) and a server
# certificate for 127.0.0.1 and localhost signed by it; storage_start <root> <state> <tls folder>
# then serves https and STORAGE_URL is "https://127.0.0.1:<port>/". Clients trust ca.pem
# (curl --cacert, SSL_CERT_FILE for the programs).
#
# Each server gets its own configuration, pid file, temporary folders and logs in its state
# folder (created when missing); its access log there holds one line "METHOD URI STATUS" per
# request. Several servers may run at once, each with its own state folder. A server is stopped
# by its own process id, never by name. nginx listens on 127.0.0.1 only.

# State folders and pids of the servers this shell started and has not stopped yet.
_storage_states=()
_storage_pids=()

# Starts nginx in the foreground as a child of this shell, serving <root> on a free port of
# 127.0.0.1, over https with the certificate of <tls folder> when given. Exports STORAGE_URL,
# STORAGE_PORT and STORAGE_PID, writes the URL to <state>/url and logs it on stderr. The first
# call installs an exit trap that stops every server this shell started; a script with its own
# EXIT trap must call storage_stop from it.
# Returns 1 (with nginx's own error on stderr) when no server could be started.
storage_start() {
  local root=${1:-} state=${2:-} tls=${3:-} scheme=http
  if [ -z "$root" ] || [ -z "$state" ] || [ ! -d "$root" ]; then
    echo "storage_start: usage: storage_start <existing root folder> <state folder>" \
      "[<tls folder>]" >&2
    return 1
  fi
  if [ -n "$tls" ]; then
    if [ ! -f "$tls/server.pem" ] || [ ! -f "$tls/server.key" ]; then
      echo "storage_start: $tls holds no server.pem and server.key (see storage_make_ca)" >&2
      return 1
    fi
    tls=$(cd "$tls" && pwd -P)
    scheme=https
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
    _storage_write_config "$root" "$state" "$port" "$tls"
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
        STORAGE_URL="$scheme://127.0.0.1:$port/"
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

# Makes <folder> (when missing) with a new certificate authority ca.pem (and ca.key) and a
# server certificate server.pem with its key server.key for 127.0.0.1 and localhost, signed by
# that authority, valid for 2 days. Returns 1 with openssl's error on stderr when that fails.
storage_make_ca() {
  local d=${1:-}
  if [ -z "$d" ]; then
    echo "storage_make_ca: usage: storage_make_ca <folder>" >&2
    return 1
  fi
  mkdir -p "$d"
  {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Sorvo Bench CA" \
      -keyout "$d/ca.key" -out "$d/ca.pem" &&
      openssl req -newkey rsa:2048 -nodes -subj /CN=localhost \
        -keyout "$d/server.key" -out "$d/server.csr" &&
      echo "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$d/san.ext" &&
      openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" \
        -CAcreateserial -days 2 -extfile "$d/san.ext" -out "$d/server.pem"
  } >"$d/openssl.log" 2>&1 || {
    echo "storage_make_ca: openssl failed:" >&2
    cat "$d/openssl.log" >&2
    return 1
  }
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
  local root=$1 state=$2 port=$3 tls=$4 listen
  listen="listen 127.0.0.1:$port;"
  if [ -n "$tls" ]; then
    listen="listen 127.0.0.1:$port ssl;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $tls/server.pem;
    ssl_certificate_key $tls/server.key;"
  fi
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
    $listen
    root $root;
  }
}
EOF
  } >"$state/nginx.conf"
}
