#!/bin/bash
# Runs the listener benchmark: for each case, the yardstick on the server's
# cadence (it sends on a 100 ms tick, as the server's network threads do),
# the yardstick that sends every source write as it comes, then the server,
# each measured by v1load in the same way, and prints one table.
#
#   bash bench/tools/v1bench.sh [build-dir] [seconds] [case ...]
#
# Cases: a listener count (v1 listeners of one stream), streams (100 streams
# with 80 listeners each), v2 (5,000 v2 listeners), idle (5,000 listeners
# beside 10,000 idle half-sent requests), onebyte (1,000 listeners of a
# source that writes one byte at a time). Defaults: build, 10 seconds, and
# 1000 5000 8000 16000 streams v2 idle onebyte; "none" runs the storms alone. In the environment:
# CPUCOUNT=n sets the server's cpucount (network threads; default 0, all
# processors); SERV=path runs another server binary (an older build, to
# compare); YARD_THREADS=n gives the yardstick n sending threads (default:
# one per 4,000 listeners or part of it, the most the server puts on one
# thread, so that one thread's pass never saturates, filled 4,000 at a time
# as the server fills its threads); SPIN=0 lets the load tool's receivers
# sleep between reads (by default they poll, see below); REPEAT=k runs each
# case k times, the yardsticks and the server in turn, and reports the
# median CPU of each (the other columns from the median server run), the
# median of the ratios of the runs taken side by side, and the spread. A run that serves no listener (it could not connect, say) is run
# again, up to twice, and shows as "failed" if it never serves; its reason
# is on stderr. Then the reconnect storms: STORM="1000 8000 16000" (the
# default; STORM=none leaves them out) opens that many listeners at once
# against the server and prints, in a second table, listeners served and
# stalled and the time from connect() to each one's first audio byte (the
# median run by its 99th percentile with REPEAT). Loopback only; each
# process may need up to 17,000 descriptors.
set -u
build=${1:-build}
seconds=${2:-10}
shift 2 2>/dev/null
cases=${*:-1000 5000 8000 16000 streams v2 idle onebyte}
# "none": the storms alone.
[ "$cases" = none ] && cases=
tick=100
repeat=${REPEAT:-1}
# On loopback the sender pays for waking a sleeping receiver, and how often
# it must depends on how its sends fall in time against the receiving
# threads, which swings the figures by a fifth from run to run and from one
# sender to another. Receivers that poll without sleeping leave each side
# only its own sending cost (as with players on other machines); SPIN=0
# lets them sleep.
spin="--spin"
[ "${SPIN:-1}" = 0 ] && spin=""
serv=${SERV:-"$(cd "$build" 2>/dev/null && pwd)/mv_serv"}
load="$build/bench/v1load"
yard="$build/bench/v1yardstick"
for f in "$serv" "$load" "$yard"; do
    [ -x "$f" ] || { echo "missing $f: build first (cmake --build $build)"; exit 1; }
done
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# A port p with p + 1 free as well, or (with a count) count free ports in a
# row. They lie below the kernel's range of ports for outgoing connections:
# a port from that range can be taken as the source port of any connection
# on the machine between this check and the bind.
free_port() {
    python3 - "${1:-2}" <<'EOF'
import random, socket, sys
count = int(sys.argv[1])
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    low = 32768
for _ in range(200):
    if low - count > 10000:
        p = random.randrange(10000, low - count)
    else:
        a = socket.socket(); a.bind(("127.0.0.1", 0)); p = a.getsockname()[1]; a.close()
    if p + count > 65535: continue
    held = []
    try:
        for q in range(p, p + count):
            # As the servers bind: a port whose last connections linger in
            # TIME_WAIT is free to them.
            s = socket.socket(); held.append(s)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", q))
        print(p); break
    except OSError: pass
    finally:
        for s in held: s.close()
EOF
}

stop() {
    kill "$1" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return; sleep 0.1; done
    kill -9 "$1" 2>/dev/null
}

# Fails when nothing answers on the port within some 30 s.
wait_port() {
    for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2).close()" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

# The load tool's arguments for a case.
case_args() {
    case $1 in
    streams) echo "--listeners 8000 --streams 100" ;;
    v2) echo "--listeners 5000 --v2" ;;
    # The load tool checks every byte of every burst: with 8 threads its own
    # work does not set the time to first audio.
    storm*) echo "--listeners ${1#storm} --storm --threads 8" ;;
    idle) echo "--listeners 5000 --idle 10000" ;;
    onebyte) echo "--listeners 1000 --write-size 1" ;;
    *) echo "--listeners $1" ;;
    esac
}

listeners_of() { sed -n 's/.*--listeners \([0-9]*\).*/\1/p' <<<"$(case_args "$1")"; }

# Listeners a server network thread takes before the next one is used; the
# yardstick fills its sending threads the same way.
gather=4000

# The yardstick's sending threads for a case.
yard_threads() {
    if [ -n "${YARD_THREADS:-}" ]; then
        echo "$YARD_THREADS"
    else
        local n
        n=$(listeners_of "$1")
        echo $(((n + gather - 1) / gather))
    fi
}

# yardstick TICK CASE: prints the result line (none if it could not start).
run_yardstick() {
    local port
    port=$(free_port)
    "$yard" --port "$port" --tick "$1" --threads "$(yard_threads "$2")" --fill "$gather" >&2 &
    local ypid=$!
    # Another program may have taken the port meanwhile: then it is not ours to measure.
    if ! wait_port "$port" || ! kill -0 "$ypid" 2>/dev/null; then
        echo "the yardstick did not start on port $port" >&2
        stop "$ypid"
        return
    fi
    local out
    out=$("$load" --port "$port" --pid "$ypid" --seconds "$seconds" $(case_args "$2") $spin)
    stop "$ypid"
    echo "$out" >&2
    grep '^result' <<<"$out"
}

run_server() {
    local streams=1 extra=""
    [ "$1" = streams ] && streams=100
    local dir port legacy
    dir=$(mktemp -d /tmp/mv_bench_XXXXXX)
    port=$(free_port)
    legacy=$((port + 1))
    local n
    n=$(listeners_of "$1")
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
    if [ "$streams" -gt 1 ]; then
        legacy=$(free_port "$streams")
        for k in $(seq "$streams"); do
            printf 'streamid_%d=%d\nstreamportlegacy_%d=%d\n' "$k" "$k" "$k" $((legacy + k - 1)) >>"$dir/mv_serv.conf"
        done
        extra="--source-port $legacy --source-port-step 1"
    fi
    (cd "$dir" && exec "$serv" "$dir/mv_serv.conf" >/dev/null 2>&1) &
    local spid=$!
    if ! wait_port "$port" || ! wait_port "$legacy" || ! kill -0 "$spid" 2>/dev/null; then
        echo "the server did not start on port $port: its configuration and log stay in $dir" >&2
        stop "$spid"
        return
    fi
    local out
    out=$("$load" --port "$port" --pid "$spid" --seconds "$seconds" $(case_args "$1") $extra $spin)
    stop "$spid"
    if grep -q '^result served=0 ' <<<"$out"; then
        echo "no listener served: the server's configuration and log stay in $dir" >&2
    else
        rm -rf "$dir"
    fi
    echo "$out" >&2
    grep '^result' <<<"$out"
}

# checked COMMAND ARGS...: the command's result line, the run repeated (up
# to twice) while it gives none or serves no listener: such a run measured
# nothing, and its CPU would read as zero.
checked() {
    local out attempt
    for attempt in 1 2 3; do
        out=$("$@")
        [ -n "$out" ] && [ "$(field served "$out ")" != 0 ] && break
        echo "== no listener served: run again ($attempt)" >&2
    done
    echo "$out"
}

# pick WHAT LINE...: of result lines, the median one by CPU (the lower
# middle for an even count, so it is a real run) when WHAT is median, or the
# max / min CPU ratio when WHAT is spread; runs that served nobody are left out.
pick() {
    python3 - "$@" <<'EOF'
import re, sys
what, lines = sys.argv[1], [l for l in sys.argv[2:] if re.search(r"served=[1-9]", l)]
cpu = lambda l: float(re.search(r"cpu=(\S+)", l).group(1))
lines.sort(key=cpu)
if what == "median":
    print(lines[(len(lines) - 1) // 2] if lines else "")
elif len(lines) > 1 and cpu(lines[0]) > 0:
    print("%.2f" % (cpu(lines[-1]) / cpu(lines[0])))
else:
    print("n/a")
EOF
}

# paired N SAME... SERVER...: the median over the runs of each server run's
# CPU over that of the tick yardstick run just before it. The machine's
# speed drifts over a case's runs; a pair taken side by side drifts little.
paired() {
    python3 - "$@" <<'EOF'
import re, statistics, sys
n = int(sys.argv[1])
same, server = sys.argv[2:2 + n], sys.argv[2 + n:2 + 2 * n]
cpu = lambda l: float(re.search(r"cpu=(\S+)", l).group(1))
served = lambda l: re.search(r"served=[1-9]", l)
ratios = [cpu(b) / cpu(a) for a, b in zip(same, server) if served(a) and served(b) and cpu(a) > 0]
print("%.2f" % statistics.median(ratios) if ratios else "n/a")
EOF
}

cpu_cell() {
    local c
    c=$(field cpu "$1 ")
    echo "${c:-failed}"
}

rows=()
for c in $cases; do
    threads=$(yard_threads "$c")
    senders="$threads sending threads" && [ "$threads" = 1 ] && senders="1 sending thread"
    sames=() everys=() servers=()
    for k in $(seq "$repeat"); do
        run="" && [ "$repeat" -gt 1 ] && run=" (run $k of $repeat)"
        echo "== $c: yardstick on a ${tick} ms tick, $senders$run" >&2
        sames+=("$(checked run_yardstick "$tick" "$c")")
        echo "== $c: yardstick sending every write, $senders$run" >&2
        everys+=("$(checked run_yardstick 0 "$c")")
        echo "== $c: server, cpucount ${CPUCOUNT:-0}$run" >&2
        servers+=("$(checked run_server "$c")")
    done
    same=$(pick median "${sames[@]}")
    every=$(pick median "${everys[@]}")
    server=$(pick median "${servers[@]}")
    ys=$(cpu_cell "$same")
    ye=$(cpu_cell "$every")
    sc=$(cpu_cell "$server")
    ratio=$(python3 -c "print('%.2f' % ($sc / $ys) if $ys > 0 else 'n/a')" 2>/dev/null || echo n/a)
    ratioe=$(python3 -c "print('%.2f' % ($sc / $ye) if $ye > 0 else 'n/a')" 2>/dev/null || echo n/a)
    spread=""
    [ "$repeat" -gt 1 ] && spread=" $(paired "$repeat" "${sames[@]}" "${servers[@]}") | $(pick spread "${sames[@]}") / $(pick spread "${everys[@]}") / $(pick spread "${servers[@]}") |"
    rows+=("| $c | $threads | $ys | $ye | $sc | $ratio | $ratioe |$spread $(field served "$server ") | $(field stalled "$server ") | $(field framing "$server ") | $(field kib "$server ") | $(field fds "$server ") | $(field p50 "$server ") / $(field p99 "$server ") | $(field p99 "$same ") / $(field p99 "$every ") |")
done

if [ -n "$cases" ]; then
rule="one per 4,000 listeners or part of it, filled 4,000 at a time as the server fills its threads"
[ -n "${YARD_THREADS:-}" ] && rule="YARD_THREADS=$YARD_THREADS"
runs="one run each"
[ "$repeat" -gt 1 ] && runs="median of $repeat runs each, taken in turn (yardsticks, then the server; the other columns from the median server run)"
echo
receivers="receivers polling without sleeping"
[ -z "$spin" ] && receivers="receivers sleeping between reads (SPIN=0)"
echo "cpucount ${CPUCOUNT:-0}, yardstick sending threads: $rule; $receivers; $seconds s measured, $runs; CPU in core-seconds per listener-second; delays in ms"
echo
spreadhead="" spreadrule=""
[ "$repeat" -gt 1 ] && spreadhead=" median of the paired ratios (each server run over the tick yardstick run before it) | spread of the CPU, max / min (tick / every write / server) |" && spreadrule="---|---|"
echo "| case | yardstick threads | yardstick, ${tick} ms tick | yardstick, every write | server | ratio to the tick yardstick | ratio to the every-write one |$spreadhead served | stalled | framing errors | KiB per listener | descriptors per listener | server delay median / p99 | yardstick p99 (tick / every write) |"
echo "|---|---|---|---|---|---|---|$spreadrule---|---|---|---|---|---|---|"
for r in "${rows[@]}"; do echo "$r"; done
fi

storms=${STORM:-1000 8000 16000}
[ "$storms" = none ] && exit 0
storm_rows=()
for n in $storms; do
    runs=()
    for k in $(seq "$repeat"); do
        run="" && [ "$repeat" -gt 1 ] && run=" (run $k of $repeat)"
        echo "== storm of $n: server, cpucount ${CPUCOUNT:-0}$run" >&2
        runs+=("$(checked run_server "storm$n")")
    done
    best=$(python3 - "${runs[@]}" <<'EOF'
import re, sys
lines = [l for l in sys.argv[1:] if re.search(r"served=[1-9]", l)]
lines.sort(key=lambda l: float(re.search(r"join99=(\S+)", l).group(1)))
print(lines[(len(lines) - 1) // 2] if lines else "")
EOF
)
    storm_rows+=("| $n | $(field served "$best ") | $(field stalled "$best ") | $(field failed "$best ") | $(field join50 "$best ") | $(field join99 "$best ") | $(field joinmax "$best ") |")
done
echo
echo "Reconnect storms: N listeners opened at once, cpucount ${CPUCOUNT:-0}; time from connect() to the first audio byte in ms"
echo
echo "| listeners at once | served | stalled | failed | first audio p50 | p99 | max |"
echo "|---|---|---|---|---|---|---|"
for r in "${storm_rows[@]}"; do echo "$r"; done
