#!/usr/bin/env bash
# Two engines on two hosts (network namespaces joined by a veth pair, see
# tests/support/netns.sh): the peer server as another host sees it, the
# discovery answers each engine gives, discovery switched off, and a
# download on one host that the other host's copy joins: engine b asks the
# network about the file's URL, which the origin names among the file's
# names, and fetches ranges from engine a's peer server.
#   PeerNamespaces.sh ENGINE TESTORIGIN MICPPROBE TESTGATEWAY
# Exits 77 (skipped, with the reason) where namespaces cannot be made;
# removes what it made on every way out; every wait is bounded.
set -euo pipefail

ENGINE=$1
ORIGIN=$2
PROBE=$3
GATEWAY=$4
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../support/netns.sh"

if reason=$(netns_unavailable); then
  echo "SKIPPED: $reason"
  exit 77
fi
for tool in curl ss; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }
done

WORK=$(mktemp -d /tmp/peer-namespaces.XXXXXX)
PIDS=()
cleanup() {
  local p n
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for n in $(seq 50); do
    local alive=0
    for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.2
  done
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  netns_down
  # PEER_NAMESPACES_KEEP=DIR keeps the logs and files of the run there.
  [ -n "${PEER_NAMESPACES_KEEP:-}" ] && cp -r "$WORK" "$PEER_NAMESPACES_KEEP"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

if ! netns_up; then
  echo "SKIPPED: the namespaces and their veth pair could not be made"
  exit 77
fi

PASSED=0
FAILED=0
pass() { echo "ok: $1"; PASSED=$((PASSED + 1)); }
fail() { echo "FAILED: $1"; FAILED=$((FAILED + 1)); }
# check NAME COMMAND...: one named check.
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
has() { grep -qiF -- "$2" "$1"; }

# wait_for FILE TEXT SECONDS: until the file holds the text.
wait_for() {
  local deadline=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ -f "$1" ] && grep -qF -- "$2" "$1" && return 0
    sleep 0.2
  done
  echo "no '$2' in $1 after $3 s:" >&2
  tail -n 40 "$1" >&2 || true
  return 1
}

# A test origin on side a; its pid in $WORK/origin-PORT.pid. origin PORT ARGS...
origin() {
  local port=$1
  shift
  ip netns exec "$NS_A" "$ORIGIN" --address "$NS_A_ADDR" --non-loopback --port "$port" --seconds 600 "$@" \
    >"$WORK/origin-$port.out" 2>&1 &
  echo $! >"$WORK/origin-$port.pid"
  PIDS+=($!)
  wait_for "$WORK/origin-$port.out" "http://" 20
}

# stop PIDFILE: ends that process and waits (bounded) until it is gone.
stop() {
  local pid
  pid=$(cat "$1")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

# engine NAME SIDE ARGS...: an engine on side a or b on port 8001 (peer
# server 8002), with discovery and the request log at debug level in
# $WORK/NAME/err; its pid in $WORK/NAME/pid. Its policy documents come from
# $POLICY_HOST (side a's origin on port 9100, which knows none, when unset).
engine() {
  local name=$1 side=$2
  shift 2
  local d=$WORK/$name
  mkdir -p "$d/config"
  cat >"$d/log.properties" <<'EOF'
log4j.rootLogger=INFO, E
log4j.logger.com.ravazivadazizod.tandrix.TandrixLoader=DEBUG
log4j.logger.com.ravazivadazizod.micp.MicpCommunicator=DEBUG
log4j.logger.com.ravazivadazizod.tandrix.gateway.UrnAssociationConnectListener=DEBUG
log4j.appender.E=org.apache.log4j.ConsoleAppender
log4j.appender.E.Target=System.err
log4j.appender.E.layout=org.apache.log4j.PatternLayout
log4j.appender.E.layout.ConversionPattern=%-5p [%t] %c{2} - %m%n
EOF
  # The system proxy settings go to a key file of the engine's own.
  local ns=$NS_A
  [ "$side" = b ] && ns=$NS_B
  ip netns exec "$ns" env HOME="$d" XDG_CONFIG_HOME="$d/config" GSETTINGS_BACKEND=keyfile \
    "$ENGINE" -Duser.home="$d" -Dtandrix.policyHost="${POLICY_HOST:-$NS_A_ADDR:9100}" \
    -Dlogging.configuration="file:$d/log.properties" "$@" -p 8001 /noicon >"$d/out" 2>"$d/err" &
  echo $! >"$d/pid"
  PIDS+=($!)
  wait_for "$d/err" "Started Korvane" 90
}

stop_engine() { stop "$WORK/$1/pid"; }

# i2r SIDE OUT URL CURL-ARGS...: one request to side a's peer server for URL;
# headers in OUT.h, body in OUT.b.
i2r() {
  local side=$1 out=$2 url=$3
  shift 3
  "in_$side" curl -sS --max-time 20 -D "$out.h" -o "$out.b" "$@" "http://$PEER_HOST:8002/uri-res/I2R?$url" || true
}
status_of() { head -n 1 "$1.h" | awk '{print $2}'; }

head -c $((4 << 20)) /dev/urandom >"$WORK/file"
SIZE=$(stat -c %s "$WORK/file")
# Policy documents: the origin knows none, the engines start with their defaults.
origin 9100 --size 16
origin 9000 --file "$WORK/file"
# A large file that arrives slowly: a download that stays under way.
origin 9001 --size $((64 << 20)) --rate $((256 << 10))
CACHED="http://$NS_A_ADDR:9000/data"
RUNNING="http://$NS_A_ADDR:9001/data"

# --- discovery switched off binds no socket ---
engine off b -X enableMicp=false
in_b ss -ulnH >"$WORK/off.ss"
check "-X enableMicp=false: no discovery socket" bash -c "! grep -qE ':313[01]\\b' '$WORK/off.ss'"
stop_engine off

# --- side b's gateway ---
# Its policy document sends downloads from the origin on port 9000 to the one
# gateway gw0.gateways.test (a name side b knows), which engine b has as its
# gateway base: engine b asks the network only about the names of downloads
# that have a gateway. The gateway serves the policy and the file's tree.
GATEWAY_BASE=http://gw0.gateways.test:9200/gw/
cat >"$WORK/gatewayPolicy.xml" <<POLICY
<?xml version="1.0" encoding="UTF-8"?>
<gateways>
<content-group hostname="$NS_A_ADDR" uri-selector=":9000/data\$"><gateway gateway-group="g" policy="p"/></content-group>
<gateway-group id="g" domain-suffix="gateways.test:9200" service-path="/gw" set-size="1"/>
<policy id="p" salt="s"/>
</gateways>
POLICY
netns_hosts b "$NS_B_ADDR gw0.gateways.test"
ip netns exec "$NS_B" "$GATEWAY" --address "$NS_B_ADDR" --non-loopback --port 9200 --file "$WORK/file" \
  --authority "$CACHED" --policy "$WORK/gatewayPolicy.xml" --seconds 600 >"$WORK/gateway.out" 2>&1 &
PIDS+=($!)
wait_for "$WORK/gateway.out" "http://" 20

# --- two engines ---
engine a a
POLICY_HOST=$NS_B_ADDR:9200 engine b b -g "$GATEWAY_BASE"

# Each engine answers the probe's address question with the address the
# probe is seen from (the probe asks by the veth pair only, so that both see
# it at side b's address).
in_b "$PROBE" --interface "$NS_B_IF" --id 31337 --senders 2 --seconds 15 urn:belmoor:myhost= \
  >"$WORK/probe.out" 2>"$WORK/probe.err" || true
check "probe: answer from engine a" has "$WORK/probe.out" "from $NS_A_ADDR:3130 id=31337 url=urn:belmoor:myhost=$NS_B_ADDR"
check "probe: answer from engine b" has "$WORK/probe.out" "from $NS_B_ADDR:3130 id=31337 url=urn:belmoor:myhost=$NS_B_ADDR"

# Engine a holds a file (the header asks its proxy to take the download on).
in_a curl -sS --max-time 60 -x 127.0.0.1:8001 -H 'X-Vrell-Control: do-vrell' -o "$WORK/a.bin" "$CACHED" || true
check "engine a cached the file" cmp -s "$WORK/a.bin" "$WORK/file"

PEER_HOST=$NS_A_ADDR
# A content query from side b is answered with a's peer server URL.
in_b "$PROBE" --replies 1 --seconds 15 "$CACHED" >"$WORK/query.out" 2>&1 || true
check "query answered with the peer server's URL" has "$WORK/query.out" "url=http://$NS_A_ADDR:8002/uri-res/I2R/$CACHED"
check "engine a logged its answer" grep -qE "unisend .*opcode=12,.*url=http://$NS_A_ADDR:8002/uri-res/I2R/" "$WORK/a/err"

# --- the peer server from the other host ---
i2r b "$WORK/range" "$CACHED" -H 'Range: bytes=10-19'
check "one range: 206" test "$(status_of "$WORK/range")" = 206
check "one range: Content-Range" has "$WORK/range.h" "Content-Range: bytes 10-19/$SIZE"
check "one range: Content-Length 10" has "$WORK/range.h" "Content-Length: 10"
check "one range: X-Available-Ranges" has "$WORK/range.h" "X-Available-Ranges:"
check "one range: the bytes" cmp -s "$WORK/range.b" <(tail -c +11 "$WORK/file" | head -c 10)

i2r b "$WORK/two" "$CACHED" -H 'Range: bytes=0-1,5-6'
check "two ranges: the whole file" cmp -s "$WORK/two.b" "$WORK/file"
check "two ranges: X-Range-Parse-Error" has "$WORK/two.h" "X-Range-Parse-Error: multi-part responses not supported"

i2r b "$WORK/past" "$CACHED" -H "Range: bytes=$((SIZE + 10))-$((SIZE + 20))"
check "past the end: 416" test "$(status_of "$WORK/past")" = 416
check "past the end: bytes */size" has "$WORK/past.h" "bytes */$SIZE"

# A download under way on side a; a range it has not reached yet.
ip netns exec "$NS_A" curl -sS --max-time 120 -x 127.0.0.1:8001 -H 'X-Vrell-Control: do-vrell' -o /dev/null "$RUNNING" >/dev/null 2>&1 &
PIDS+=($!)
deadline=$((SECONDS + 30))
while [ "$SECONDS" -lt "$deadline" ]; do
  i2r b "$WORK/first" "$RUNNING" -H 'Range: bytes=0-0'
  [ "$(status_of "$WORK/first")" = 206 ] && break
  sleep 0.2
done
check "running download: its first byte" test "$(status_of "$WORK/first")" = 206
# The middle of the widest gap in what the download has so far.
END=$((64 << 20))
GAP=$(grep -i '^X-Available-Ranges:' "$WORK/first.h" | grep -oE '[0-9]+-[0-9]+' | tr '-' ' ' | sort -n |
  awk -v end="$END" '{ if ($1 - next_ > best) { best = $1 - next_; at = next_ } next_ = $2 + 1 }
    END { if (end - next_ > best) { best = end - next_; at = next_ } print at + int(best / 2) }')
i2r b "$WORK/later" "$RUNNING" -H "Range: bytes=$GAP-$((GAP + 9))"
check "not reached yet: 503" test "$(status_of "$WORK/later")" = 503
check "not reached yet: Retry-After: 0" has "$WORK/later.h" "Retry-After: 0"

# The status page counts what side b was sent.
in_a curl -sS --max-time 20 -x 127.0.0.1:8001 -o "$WORK/status.html" http://config.korvane.example/ || true
check "status page lists the client" has "$WORK/status.html" "$NS_B_ADDR"

# --- the peer server from the machine itself ---
for host in 127.0.0.1 "$NS_A_ADDR"; do
  PEER_HOST=$host
  i2r a "$WORK/self" "$CACHED" -H 'Range: bytes=10-19'
  check "from the machine itself ($host): 403" test "$(status_of "$WORK/self")" = 403
  check "from the machine itself ($host): ExternalOnlyAccessHandler" \
    bash -c "grep -qF ExternalOnlyAccessHandler '$WORK/self.h' '$WORK/self.b'"
done

# --- a download on side b that engine a's copy joins ---
# The origin now names the file by its tree and by its URL (X-Content-URN);
# engine b asks the network about the URL once the file's headers are
# stored, engine a answers with its peer server, and engine b fetches ranges
# from there, checked against the tree as any mirror's bytes are. The origin
# serves slowly, so that the download is still under way when the answer
# comes.
wait_for "$WORK/b/err" "Loaded lookup http://$NS_B_ADDR:9200/gatewayServices/gatewayPolicy.xml" 30 || true
stop "$WORK/origin-9000.pid"
TREE_URN=$(grep -m 1 '^X-Content-URN: ' "$WORK/gateway.out" || true)
THEX_URI=$(grep -m 1 '^X-Thex-URI: ' "$WORK/gateway.out" || true)
origin 9000 --file "$WORK/file" --rate $((64 << 10)) --last-modified 'Sat, 26 Dec 2026 12:00:00 GMT' \
  --header "$TREE_URN" --header "$THEX_URI" --header "X-Content-URN: $CACHED"
in_b curl -sS --max-time 120 -x 127.0.0.1:8001 -H 'X-Vrell-Control: do-vrell' -o "$WORK/b.bin" "$CACHED" || true
check "engine b's copy is byte for byte the file" cmp -s "$WORK/b.bin" "$WORK/file"
check "engine b asked its gateway" has "$WORK/gateway.out" "GET /gw/$CACHED"
PEER_URL=http://$NS_A_ADDR:8002/uri-res/I2R/$CACHED
# Engine b's query for the URL, by its id.
QUERY_ID=$(grep -F "multisend" "$WORK/b/err" | grep -F "url=$CACHED)" | grep -oE 'id=[0-9]+' | head -n 1 | cut -d= -f2 || true)
check "engine b asked the network about the URL" test -n "$QUERY_ID"
check "engine a answered engine b's query with its peer server" \
  bash -c "grep -F 'unisend' '$WORK/a/err' | grep -F 'opcode=12,' | grep -F 'id=${QUERY_ID:-none},' | grep -qF 'url=$PEER_URL)'"
check "engine b: addSource from MICP reply" has "$WORK/b/err" "addSource from MICP reply: $PEER_URL"
check "engine b added the peer to its download" has "$WORK/b/err" "added new source to: "
check "ranged GETs from engine b reached engine a's peer server" \
  bash -c "grep -F '$NS_B_ADDR - - ' '$WORK/a/err' | grep -qF '\"GET /uri-res/I2R/$CACHED HTTP/1.1\" 206 '"

if [ "$FAILED" -gt 0 ]; then
  for f in a b; do
    echo "--- engine $f (last lines)"
    tail -n 60 "$WORK/$f/err" || true
  done
fi
echo "peer namespaces: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
