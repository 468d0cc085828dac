#!/bin/bash
# Runs the v1 listener benchmark: for each listener count, the yardstick and
# then the server, each measured by v1load in the same way.
#
#   bash bench/tools/v1bench.sh [build-dir] [seconds] [count ...]
#
# Defaults: build, 20 seconds, 5000 and 8000 listeners. CPUCOUNT=n in the
# environment sets the server's cpucount (network threads). Loopback only.
set -u
build=${1:-build}
seconds=${2:-20}
shift 2 2>/dev/null
counts=${*:-5000 8000}
serv="$(cd "$build" 2>/dev/null && pwd)/mv_serv"
load="$build/bench/v1load"
yard="$build/bench/v1yardstick"
for f in "$serv" "$load" "$yard"; do
    [ -x "$f" ] || { echo "missing $f: build first (cmake --build $build)"; exit 1; }
done

free_port() {
    python3 -c 'import socket
for _ in range(100):
    a = socket.socket(); a.bind(("127.0.0.1", 0)); p = a.getsockname()[1]
    b = socket.socket()
    try:
        b.bind(("127.0.0.1", p + 1)); print(p); break
    except OSError: pass
    finally: a.close(); b.close()'
}

stop() {
    kill "$1" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return; sleep 0.1; done
    kill -9 "$1" 2>/dev/null
}

for n in $counts; do
    port=$(free_port)
    "$yard" --port "$port" &
    ypid=$!
    sleep 0.5
    echo "== yardstick, $n listeners"
    "$load" --port "$port" --pid "$ypid" --listeners "$n" --seconds "$seconds"
    stop "$ypid"

    dir=$(mktemp -d /tmp/mv_bench_XXXXXX)
    port=$(free_port)
    cat >"$dir/mv_serv.conf" <<EOF
portbase=$port
password=sourcepass
adminpassword=adminpass
srcip=127.0.0.1
destip=127.0.0.1
maxuser=$((n + 100))
cpucount=${CPUCOUNT:-0}
screenlog=0
logfile=$dir/mv_serv.log
w3clog=$dir/mv_w3c.log
banfile=$dir/mv_serv.ban
ripfile=$dir/mv_serv.rip
EOF
    (cd "$dir" && exec "$serv" "$dir/mv_serv.conf" >/dev/null 2>&1) &
    spid=$!
    for _ in $(seq 50); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2).close()" 2>/dev/null && break
        sleep 0.1
    done
    echo "== server, $n listeners, cpucount ${CPUCOUNT:-0}"
    "$load" --port "$port" --pid "$spid" --listeners "$n" --seconds "$seconds"
    stop "$spid"
    rm -rf "$dir"
done
