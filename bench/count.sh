#!/bin/bash
# Counts per operation, each from two run lengths (N and 2N calls, so that
# set-up cancels), for purchase without PIN, balance without PIN and
# sign-off against the benchmark's fast host:
#   - system calls by kind (strace -f -c): the library's run, the same
#     device calls made alone (the soft terminal's own file work), their
#     difference (the library's own) and the count its design mandates;
#   - heap allocations by owner (LD_PRELOAD counter, bench/alloc_count.cpp);
#   - instructions (valgrind --tool=callgrind): library run, device calls
#     alone, floor b and floor a.
# usage: bench/count.sh <build-dir> [N] [ops]
#   LEDRO_BENCH_LIB=path   count another libLedroDll.so (e.g. an older build)
set -euo pipefail

build=$(cd "${1:?usage: bench/count.sh <build-dir> [N] [ops]}" && pwd)
n1=${2:-100}
ops=${3:-purchase balance signoff}
n2=$((2 * n1))
bench=$build/ledro-bench
tmp=$(mktemp -d /tmp/ledro-count.XXXXXX)
host_pid=

cleanup() {
    if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT

for tool in strace valgrind; do
    command -v $tool >/dev/null || { echo "count.sh: $tool is not installed" >&2; exit 1; }
done

"$build/ledro-bench-host" > "$tmp/host.out" &
host_pid=$!
for _ in $(seq 50); do
    [ -s "$tmp/host.out" ] && break
    sleep 0.1
done
port=$(awk '/^listening/ {print $3}' "$tmp/host.out")
[ -n "$port" ] || { echo "count.sh: the fast host did not start" >&2; exit 1; }

run() { # mode op calls [wrapper...]
    local mode=$1 op=$2 calls=$3
    shift 3
    "$@" "$bench" --mode "$mode" --op "$op" --calls "$calls" --host-port "$port" \
        ${LEDRO_BENCH_LIB:+--lib "$LEDRO_BENCH_LIB"} 2>>"$tmp/bench.err"
}

# strace -c summary -> "syscall count" lines
strace_counts() { # out mode op calls
    local out=$1
    run "$2" "$3" "$4" strace -f -c -o "$out.raw"
    awk '$NF != "total" && $4 ~ /^[0-9]+$/ {print $NF, $4}' "$out.raw" | sort > "$out"
}

# per-call difference of two count files: "name value"
per_call() { # file1 file2
    join -a1 -a2 -e0 -o 0,1.2,2.2 "$1" "$2" |
        awk -v d=$((n2 - n1)) '{v = ($3 - $2) / d; if (v >= 0.05 || v <= -0.05) printf "%s %.2f\n", $1, v}'
}
# (below 0.05 per call is one-time work that fell into one run only)

# what the design mandates of the library itself, from the plan the bench
# read off the library's log: per log line open+fstat+write+close+times, per
# dump open+fstat+write+close, one scan of the profile for the eight
# settings, open+fstat+read+close (the fstat: only a regular file is read or
# written; 32-bit glibc makes it statx), and the exchange.
mandated() { # op
    local lines dumps
    lines=$(awk -v op="$1" '$1 == "plan" && $2 == op {print $3}' "$tmp/plans")
    dumps=$(awk -v op="$1" '$1 == "plan" && $2 == op {print $4}' "$tmp/plans")
    cat <<EOF | sort
openat $((lines + dumps + 1))
statx $((lines + dumps + 1))
write $((lines + dumps))
close $((lines + dumps + 1 + 1))
times $lines
read 1
socket 1
setsockopt 2
connect 1
send 2
recv 2
EOF
}

echo "count.sh: $n1 and $n2 calls per run; host ledro-bench-host on 127.0.0.1:$port"
echo "machine: nproc $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"

for op in $ops; do
    run lib "$op" 0 env LEDRO_BENCH_PLAN=1 >> "$tmp/plans" 2>&1 || true
done

for op in $ops; do
    echo
    echo "== $op: system calls per operation =="
    for mode in lib device; do
        strace_counts "$tmp/$op.$mode.1" $mode "$op" $n1
        strace_counts "$tmp/$op.$mode.2" $mode "$op" $n2
        per_call "$tmp/$op.$mode.1" "$tmp/$op.$mode.2" | sort > "$tmp/$op.$mode"
    done
    join -a1 -a2 -e0 -o 0,1.2,2.2 "$tmp/$op.lib" "$tmp/$op.device" |
        awk '{printf "%s %s %s %.2f\n", $1, $2, $3, $2 - $3}' | sort > "$tmp/$op.own"
    mandated "$op" > "$tmp/$op.mandated"
    printf "%-12s %10s %10s %10s %10s\n" syscall "library" "device's" "lib's own" mandated
    join -a1 -a2 -e0 -o 0,1.2,1.3,1.4,2.2 "$tmp/$op.own" "$tmp/$op.mandated" |
        awk '{printf "%-12s %10s %10s %10s %10s%s\n", $1, $2, $3, $4, $5, ($4 + 0 > $5 + 0.001) ? "   <- above mandated" : ""}'
    awk '{l += $2; d += $3; o += $4} END {printf "%-12s %10.2f %10.2f %10.2f", "total", l, d, o}' "$tmp/$op.own"
    awk '{m += $2} END {printf " %10d\n", m}' "$tmp/$op.mandated"
done

echo
echo "== heap allocations per operation (LD_PRELOAD counter, library run) =="
for op in $ops; do
    for n in $n1 $n2; do
        rm -f "$tmp/alloc.$op.$n"
        run lib "$op" $n env LEDRO_ALLOC_OUT="$tmp/alloc.$op.$n" LD_PRELOAD="$build/libLedroAllocCount.so"
        awk '{print $2 "|" $3 "|" $4, $5}' "$tmp/alloc.$op.$n" | sort > "$tmp/alloc.$op.$n.s"
    done
    echo "-- $op"
    per_call "$tmp/alloc.$op.$n1.s" "$tmp/alloc.$op.$n2.s" |
        awk '{split($1, k, "|"); owner = k[1]; sub(/\.so.*/, ".so", owner);
              tot[owner] += $2;
              if (owner ~ /LedroDll/) printf "   %-16s via %-22s in %-50s %6.2f\n", owner, k[2], k[3], $2}
             END {for (o in tot) printf "   %-16s total %6.2f per call\n", o, tot[o]}' | sort
done

echo
echo "== instructions per operation (callgrind, Ir) =="
printf "%-10s %12s %12s %12s %12s %12s\n" op library "device's" "lib's own" "floor b own" "floor a"
for op in $ops; do
    declare -A ir=()
    for mode in lib device b a; do
        for n in $n1 $n2; do
            run $mode "$op" $((n / 2)) valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.$op.$mode.$n" >/dev/null 2>&1
            ir[$mode.$n]=$(awk '/^summary:/ {print $2}' "$tmp/cg.$op.$mode.$n")
        done
        ir[$mode]=$(( (ir[$mode.$n2] - ir[$mode.$n1]) / ((n2 - n1) / 2) ))
    done
    printf "%-10s %12d %12d %12d %12d %12d\n" "$op" "${ir[lib]}" "${ir[device]}" \
        $((ir[lib] - ir[device])) $((ir[b] - ir[device])) "${ir[a]}"
done
