#!/usr/bin/env bash
# Builds the i386 .deb, unpacks it into a temporary root (dpkg -x) and runs
# the packaged driver against the packaged card-host simulator from there.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ledro-package-XXXXXX")
host_pid=""
cleanup() {
  [[ -n "$host_pid" ]] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/*.deb)
[[ $(dpkg-deb -f "$deb" Architecture) == i386 ]] || { echo "package is not i386"; exit 1; }
root="$work/root"
dpkg -x "$deb" "$root"
for f in usr/include/ledro.h usr/lib/libLedroDll.so usr/lib/libLedroSoftTerm.so \
         usr/bin/ledro-pos usr/bin/ledro-hostsim; do
  [[ -e "$root/$f" ]] || { echo "package lacks $f"; dpkg-deb -c "$deb"; exit 1; }
done

# A shop in the temporary root, run entirely from the unpacked files.
shop="$work/shop"
mkdir -p "$shop/log"
cd "$shop"
key=0123456789ABCDEF
"$root/usr/bin/ledro-hostsim" --port 0 --master-key "$key" > host.log 2>&1 &
host_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(awk '/^listening 127.0.0.1 /{print $3; exit}' host.log)
  [[ -n "$port" ]] && break
  sleep 0.05
done
[[ -n "$port" ]] || { echo "packaged host simulator did not start"; cat host.log; exit 1; }
printf '[NETWORK]\nSvrAddr=127.0.0.1\nSvrPort=%s\nTimeOut=3\n[LEDRO]\nMchntId=888000000001\nBatSeq=1\n[CONFIG]\nGRTuiHuo=1\n' "$port" > Ledro.ini
printf 'master_key=%s\n' "$key" > softterm.conf
python3 - <<'PY'
body = b"12345678000001000001"
check = bytearray(8)
for i, b in enumerate(body):
    check[i % 8] ^= b
open("softterm.state", "w").write("record=" + (body + bytes(check)).hex().upper() + "\n")
PY
export LEDRO_TERM_DIR="$shop" LOG_FILE_PATH="$shop/log"
pos="$root/usr/bin/ledro-pos"
"$pos" sign-in
"$pos" purchase 1.23
"$pos" --json balance | grep -q '"result":0'
"$pos" log --today | grep -q "request, 96 bytes: purchase"
echo "package: installed files run against the simulator"
