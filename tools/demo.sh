#!/usr/bin/env bash
# A merchant's shift against the simulators: the card-host simulator on a
# free loopback port, the soft terminal with a scripted customer, and the
# library driven by ledro-pos exactly as a cash register drives it.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
pos="$build/ledro-pos"
hostsim="$build/ledro-hostsim"
work=$(mktemp -d "${TMPDIR:-/tmp}/ledro-demo-XXXXXX")
host_pid=""

# Every way out stops the card host and removes the shift's folder.
cleanup() {
  if [[ -n "$host_pid" ]] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  cd /
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "demo interrupted"; exit 130' INT TERM HUP
trap 'exit 141' PIPE   # output closed (| head): still clean up

cd "$work"
mkdir -p log
export LOG_FILE_PATH="$work/log"
export LEDRO_TERM_DIR="$work"

# A terminal master key shared by the soft terminal and the host, made fresh
# for this run: the working keys of the sign-in travel encrypted under it.
master_key=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)

# The card host: the second purchase of the shift is applied but its answer
# is lost, so the library reverses it.
"$hostsim" --port 0 --master-key "$master_key" --fault 6:apply-then-close \
  > host.log 2>&1 &
host_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(awk '/^listening 127.0.0.1 /{print $3; exit}' host.log 2>/dev/null || true)
  [[ -n "$port" ]] && break
  sleep 0.05
done
[[ -n "$port" ]] || { echo "card-host simulator did not start"; cat host.log; exit 1; }

cat > Ledro.ini <<INI
[NETWORK]
SvrAddr=127.0.0.1
SvrPort=$port
TimeOut=3
[LEDRO]
PosId=12345678
MchntId=888000000001
BatSeq=1
Seq=0
PosSeq=0
Seq3=0
[CONFIG]
AutoCheckTime=0
GRTuiHuo=1
INI

# The customer: card 1000000001 (face F0000001) who types PIN 123456.
cat > softterm.conf <<CONF
card_no=1000000001
card_face=F0000001
card_sn=SN00000001
pin=123456
CONF
# The terminal as it leaves the workshop: terminal id 12345678, trace 000001,
# batch 000001, and the host's master key.
"$pos" terminal init --pos-id 12345678 --batch 1 --master-key "$master_key" > /dev/null

failures=0
last_output=""
# step EXPECTED-RESULT TITLE ARGS...: runs one operation, prints it, and
# remembers whether it ended as this shift expects.
step() {
  local expected=$1 title=$2
  shift 2
  echo
  echo "== $title"
  local rc=0
  last_output=$("$pos" "$@" 2>>driver-stderr.log) || rc=$?
  echo "$last_output"
  if [[ $rc -ne $expected ]]; then
    echo "!! expected result $expected, got $rc"
    failures=$((failures + 1))
  fi
}
field() { awk -v name="$1" '$1 == name { print $2; exit }' <<<"$last_output"; }

echo "Ledro demo shift (card host on 127.0.0.1:$port)"
step 0 "Sign-in: new batch number and working keys" sign-in
step 0 "Balance inquiry" balance
step 0 "Purchase of 12.34" purchase 12.34
trace=$(field trace_no)
step 0 "Balance after the purchase" balance
step 0 "Void of that purchase (trace $trace)" void "$trace" --amount 12.34
step 1 "Purchase of 5.00 whose answer is lost: reversed automatically" purchase 5.00
step 0 "Purchase of 8.00" purchase 8.00
refno=$(field reference_no)
step 0 "Refund of that purchase by its reference number $refno" refund "$refno" --amount 8.00
step 0 "Balance after the refund" balance --no-pin
step 0 "Settlement" settle
step 0 "Sign-off" sign-off

echo
echo "== The library's log of the shift, one block per call (ledro-pos log --today)"
"$pos" log --today
echo
echo "== The day's totals (ledro-pos log --today --summary)"
"$pos" log --today --summary | tail -n +2
echo
if ((failures)); then
  echo "demo: $failures step(s) did not end as expected"
  exit 1
fi
echo "demo: the whole shift ran as expected"
