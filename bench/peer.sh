#!/usr/bin/env bash
# The peer server as another host sees it, beside nginx serving the same
# file, in the same run: an engine on side a of two network namespaces
# (tests/support/netns.sh) holds a cached 256 MiB file; from side b,
# wrk -t4 -c32 asks its peer server for the whole file and for random
# 64 KiB ranges of it, and asks nginx (the shared peer configuration's
# unthrottled origin, moved onto side a's address) for the same, in
# alternating rounds. Then the main server's ping.js latency on side a,
# idle and while side b pulls the whole file from the peer server at full
# speed, beside nginx's for a small file while it serves the same pulls.
# Prints medians and the ratios engine / nginx.
#
#   bench/peer.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#
# BUILD_DIR holds engine/tandrix (default build-bench). Needs root (the
# namespaces), nginx and wrk (scripts/setup --bench-tools); without them it
# says so and measures nothing. The peer configuration is read from
# $TANDRIX_BENCH_PEERS (default /work/shared/bench-peers). The engine logs at
# INFO, without its per-look-up "CacheQuery" lines unless
# TANDRIX_BENCH_CACHE_QUERIES=INFO (nginx runs with access_log off).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
SECS=${2:-8}
ROUNDS=${3:-3}
ENGINE=$BUILD/engine/tandrix
PEERS=${TANDRIX_BENCH_PEERS:-/work/shared/bench-peers}
. "$ROOT/tests/support/netns.sh"

if reason=$(netns_unavailable); then
  echo "bench/peer: $reason: nothing measured"
  exit 0
fi
for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "bench/peer: no $tool (scripts/setup --bench-tools): nothing measured"; exit 0; }
done
[ -x "$ENGINE" ] || { echo "bench/peer: no engine program at $ENGINE" >&2; exit 1; }
[ -f "$PEERS/nginx.conf" ] || { echo "bench/peer: no $PEERS/nginx.conf" >&2; exit 1; }

WORK=$(mktemp -d /tmp/bench-peer.XXXXXX)
PIDS=()
cleanup() {
  local p ns
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  [ -f "$WORK/nginx.pid" ] && kill -TERM "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  for _ in $(seq 50); do
    local alive=0
    for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ -f "$WORK/nginx.pid" ] && kill -0 "$(cat "$WORK/nginx.pid")" 2>/dev/null && alive=1
    [ "$alive" -eq 0 ] && break
    sleep 0.2
  done
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  # What is still running in this run's namespaces (an nginx past its grace,
  # its workers) was started by this script: it goes with them.
  for ns in "$NS_A" "$NS_B"; do
    [ -n "$ns" ] || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
  done
  netns_down
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
netns_up || { echo "bench/peer: the namespaces could not be made: nothing measured"; exit 0; }

wait_for() {
  local deadline=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ -f "$1" ] && grep -qF -- "$2" "$1" && return 0
    sleep 0.2
  done
  echo "bench/peer: no '$2' in $1 after $3 s" >&2
  tail -n 30 "$1" >&2 || true
  return 1
}

# --- nginx on side a: the shared configuration, its origin on side a's address ---
mkdir -p "$WORK"/{logs,tmp,cache,cache2,www}
sed -e "s|\$ANCHORS|$WORK|g" -e "s|listen 127.0.0.1:18080;|listen $NS_A_ADDR:18080;|" "$PEERS/nginx.conf" >"$WORK/nginx.conf"
grep -q "listen $NS_A_ADDR:18080;" "$WORK/nginx.conf" || { echo "bench/peer: the origin server is not in $PEERS/nginx.conf" >&2; exit 1; }
SIZE=$((256 << 20))
head -c "$SIZE" /dev/urandom >"$WORK/www/big.bin"
# nginx's workers run as another user.
chmod 755 "$WORK" "$WORK/www"
chmod 644 "$WORK/www/big.bin"
in_a nginx -c "$WORK/nginx.conf" -p "$WORK/"
FILE="http://$NS_A_ADDR:18080/big.bin"

# --- the engine on side a ---
# Its two "CacheQuery" lines per look-up are written only with
# TANDRIX_BENCH_CACHE_QUERIES=INFO: nginx runs without a per-request log
# (access_log off), and a log line per request costs the engine as much as
# finding the file does.
CACHE_QUERY_LEVEL=${TANDRIX_BENCH_CACHE_QUERIES:-WARN}
E=$WORK/engine
mkdir -p "$E/config"
cat >"$E/log.properties" <<EOF
log4j.rootLogger=INFO, E
log4j.appender.E=org.apache.log4j.ConsoleAppender
log4j.appender.E.Target=System.err
log4j.appender.E.layout=org.apache.log4j.PatternLayout
log4j.appender.E.layout.ConversionPattern=%-5p [%t] %c{2} - %m%n
log4j.logger.CacheQuery=${CACHE_QUERY_LEVEL}
EOF
ip netns exec "$NS_A" env HOME="$E" XDG_CONFIG_HOME="$E/config" GSETTINGS_BACKEND=keyfile \
  "$ENGINE" -Duser.home="$E" -Dtandrix.policyHost="$NS_A_ADDR:18080" -Dtandrix.enableMicp=false \
  -Dlogging.configuration="file:$E/log.properties" -p 8001 /noicon >"$E/out" 2>"$E/err" &
PIDS+=($!)
wait_for "$E/err" "Started Korvane" 90
PEER="http://$NS_A_ADDR:8002/uri-res/I2R?$FILE"

# The engine fetches the file once (the header asks its proxy to take the
# download on); the peer server then serves it whole.
in_a curl -fsS --max-time 120 -x 127.0.0.1:8001 -H 'X-Vrell-Control: do-vrell' -o /dev/null "$FILE"
ok=0
for _ in $(seq 100); do
  if in_b curl -sS --max-time 60 -o "$WORK/whole.bin" "$PEER" && cmp -s "$WORK/whole.bin" "$WORK/www/big.bin"; then
    ok=1
    break
  fi
  sleep 0.2
done
rm -f "$WORK/whole.bin"
[ "$ok" -eq 1 ] || { echo "bench/peer: the peer server does not serve the cached file" >&2; grep -v "MetaData miss" "$E/err" | tail -n 40 >&2; exit 1; }

cat >"$WORK/ranges.lua" <<EOF
-- A random 64 KiB range of the file per request.
math.randomseed(os.time())
local blocks = $((SIZE / 65536))
request = function()
  local first = math.random(0, blocks - 1) * 65536
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. first .. "-" .. (first + 65535) })
end
EOF

# wrk_figures OUT: "requests/s MB/s p99-ms" of a wrk report.
wrk_figures() {
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    function mb(v) { n = v + 0; if (v ~ /GB$/) return n * 1024; if (v ~ /MB$/) return n; if (v ~ /KB$/) return n / 1024; return n / 1048576 }
    /Non-2xx/ { bad = 1 }
    /Requests\/sec:/ { r = $2 }
    /Transfer\/sec:/ { t = mb($2) }
    /^ +99%/ { p = ms($2) }
    END { if (bad) { r = 0; t = 0 } printf "%s %s %s\n", r + 0, t + 0, p + 0 }' "$1"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A FIG
# measure KEY SIDE WRK-ARGS...: ROUNDS runs; the medians in FIG[KEY.r], FIG[KEY.t], FIG[KEY.p].
measure_once() {
  local side=$1
  shift
  "in_$side" wrk "$@" >"$WORK/wrk.out" 2>&1 || true
  wrk_figures "$WORK/wrk.out"
}

echo "bench/peer: ${ROUNDS} rounds of ${SECS} s each (whole files $((SECS * 4)) s), wrk from side b; engine $ENGINE"
for kind in whole ranges; do
  : >"$WORK/e.$kind"
  : >"$WORK/n.$kind"
  for _ in $(seq "$ROUNDS"); do
    # A whole file takes a connection many seconds: those rounds are longer,
    # so that requests complete and count.
    script=()
    length=$((SECS * 4))
    if [ "$kind" = ranges ]; then
      script=(-s "$WORK/ranges.lua")
      length=$SECS
    fi
    measure_once b -t4 -c32 -d"${length}s" --latency "${script[@]}" "$PEER" >>"$WORK/e.$kind"
    measure_once b -t4 -c32 -d"${length}s" --latency "${script[@]}" "$FILE" >>"$WORK/n.$kind"
  done
  for who in e n; do
    FIG[$who.$kind.r]=$(awk '{print $1}' "$WORK/$who.$kind" | median)
    FIG[$who.$kind.t]=$(awk '{print $2}' "$WORK/$who.$kind" | median)
  done
done

# --- ping.js on side a, idle and while side b pulls at full speed ---
PING="http://127.0.0.1:8001/protected/api/js/ping.js"
in_a curl -fsS --max-time 10 -o "$WORK/www/ping.js" "$PING"
chmod 644 "$WORK/www/ping.js"
NPING="http://$NS_A_ADDR:18080/ping.js"
ping_p99() {  # ping_p99 URL PULL-URL|"": one round's p99 (ms)
  local pull=$2 puller=""
  if [ -n "$pull" ]; then
    ip netns exec "$NS_B" wrk -t4 -c32 -d"$((SECS + 2))s" "$pull" >/dev/null 2>&1 &
    puller=$!
    sleep 1
  fi
  measure_once a -t1 -c4 -d"${SECS}s" --latency "$1" | awk '{print $3}'
  [ -n "$puller" ] && wait "$puller" || true
}
for who in e n; do : >"$WORK/$who.idle"; : >"$WORK/$who.busy"; done
for _ in $(seq "$ROUNDS"); do
  ping_p99 "$PING" "" >>"$WORK/e.idle"
  ping_p99 "$NPING" "" >>"$WORK/n.idle"
  ping_p99 "$PING" "$PEER" >>"$WORK/e.busy"
  ping_p99 "$NPING" "$FILE" >>"$WORK/n.busy"
done
for who in e n; do
  FIG[$who.idle.p]=$(median <"$WORK/$who.idle")
  FIG[$who.busy.p]=$(median <"$WORK/$who.busy")
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
row() { printf "| %-44s | %10s | %10s | %6s |\n" "$1" "$2" "$3" "$(ratio "$2" "$3")"; }
echo
printf "| %-44s | %10s | %10s | %6s |\n" "case (medians)" "engine" "nginx" "ratio"
printf "|%s|%s|%s|%s|\n" "----------------------------------------------" "------------" "------------" "--------"
row "whole 256 MiB file, requests/s" "${FIG[e.whole.r]}" "${FIG[n.whole.r]}"
row "whole 256 MiB file, MB/s" "${FIG[e.whole.t]}" "${FIG[n.whole.t]}"
row "64 KiB ranges, requests/s" "${FIG[e.ranges.r]}" "${FIG[n.ranges.r]}"
row "64 KiB ranges, MB/s" "${FIG[e.ranges.t]}" "${FIG[n.ranges.t]}"
row "ping p99 ms, idle (wrk -t1 -c4)" "${FIG[e.idle.p]}" "${FIG[n.idle.p]}"
row "ping p99 ms, while side b pulls the file" "${FIG[e.busy.p]}" "${FIG[n.busy.p]}"
