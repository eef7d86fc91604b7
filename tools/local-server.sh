# Shell functions for scripts that run dovetel against a local
# dovetel-server in a scratch directory. Source it after setting
# server_bin (and work_prefix, the scratch directory's name in /tmp, if
# wanted); it sets work, server_pid and port, and cleans up on exit.
#   source tools/local-server.sh

work=$(mktemp -d "/tmp/${work_prefix:-dovetel}-XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/state"

# A password of 11 random letters and digits, never printed.
random_password() { tr -dc 'A-Za-z0-9' </dev/urandom | head -c 11 || true; }

# Prints the UIN of a new account: add_account nick password
add_account() {
  printf '%s\n' "$2" | "$server_bin" add-account --state "$work/state" --nick "$1"
}

# Starts the server on a free loopback port, logging to $work/server.log,
# and sets port.
start_server() {
  "$server_bin" --state "$work/state" --port 0 "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^dovetel-server listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$work/server.log"; echo "dovetel-server did not start" >&2; exit 1; }
}

# A home of its own for a user, with a private .dovetelrc:
# write_home name uin password
write_home() {
  mkdir -m 700 "$work/$1"
  (umask 077 && printf 'uid=%s\npassword=%s\nicqhost=127.0.0.1\nicqport=%s\n' "$2" "$3" "$port" \
    >"$work/$1/.dovetelrc")
}
