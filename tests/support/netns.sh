# Two hosts on this machine for checks and benchmarks between engines: two
# network namespaces joined by a veth pair, side a at 198.18.0.1 and side b
# at 198.18.0.2 (the range set aside for benchmarking networks), each with
# its loopback interface up and the multicast range routed over the pair.
# Nothing of it reaches the machine's own networks. Sourced by bash scripts:
#
#   netns_unavailable          prints why namespaces cannot be made here and
#                              succeeds, or fails when they can
#   netns_up                   makes them: $NS_A, $NS_B (names carry this
#                              shell's pid), the pair's ends $NS_A_IF and
#                              $NS_B_IF; fails, leaving nothing, when it
#                              cannot
#   netns_down                 removes them and their veth pair (idempotent)
#   netns_hosts SIDE LINE...   names on side a or b: the loopback names and
#                              the given "address name..." lines become the
#                              side's /etc/hosts for the commands that
#                              ip netns exec starts from then on
#   in_a CMD..., in_b CMD...   runs a command on side a or b (shell
#                              functions: a background process whose pid is
#                              kept is started as ip netns exec "$NS_A" CMD &,
#                              which becomes CMD itself)
#
# Pairs left by runs that died (the pid in their name is gone) are removed
# by netns_up, with their host files.

NS_A_ADDR=198.18.0.1
NS_B_ADDR=198.18.0.2
NS_A=""
NS_B=""
# The ends of the veth pair, on side a and on side b.
NS_A_IF=""
NS_B_IF=""

netns_unavailable() {
  if [ "$(id -u)" -ne 0 ]; then echo "not root: network namespaces cannot be made"; return 0; fi
  if ! command -v ip >/dev/null; then echo "no ip tool (iproute2)"; return 0; fi
  local probe="tdxprobe-$$"
  if ! ip netns add "$probe" 2>/dev/null; then echo "'ip netns add' fails here"; return 0; fi
  ip netns del "$probe" 2>/dev/null || true
  return 1
}

_netns_reap_dead() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case "$ns" in
      tdx[ab]-*)
        pid=${ns#tdx?-}
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then ip netns del "$ns" 2>/dev/null || true; fi
        ;;
    esac
  done
  local dir
  for dir in /etc/netns/tdx[ab]-*; do
    [ -d "$dir" ] || continue
    pid=${dir##*/tdx?-}
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then rm -rf "$dir"; fi
  done
}

netns_up() {
  _netns_reap_dead
  NS_A="tdxa-$$"
  NS_B="tdxb-$$"
  local va="tdxva$$" vb="tdxvb$$"
  va=${va:0:15}
  vb=${vb:0:15}
  NS_A_IF=$va
  NS_B_IF=$vb
  if ! { ip netns add "$NS_A" && ip netns add "$NS_B" &&
         ip link add "$va" netns "$NS_A" type veth peer name "$vb" netns "$NS_B" &&
         ip -n "$NS_A" addr add "$NS_A_ADDR/24" dev "$va" && ip -n "$NS_B" addr add "$NS_B_ADDR/24" dev "$vb" &&
         ip -n "$NS_A" link set lo up && ip -n "$NS_B" link set lo up &&
         ip -n "$NS_A" link set "$va" up && ip -n "$NS_B" link set "$vb" up &&
         ip -n "$NS_A" route add 224.0.0.0/4 dev "$va" && ip -n "$NS_B" route add 224.0.0.0/4 dev "$vb"; }; then
    netns_down
    return 1
  fi
}

netns_down() {
  # Deleting a namespace takes its end of the veth pair, and so the pair.
  [ -n "$NS_A" ] && ip netns del "$NS_A" 2>/dev/null || true
  [ -n "$NS_B" ] && ip netns del "$NS_B" 2>/dev/null || true
  # /etc/netns itself stays: other runs may be making their files in it.
  [ -n "$NS_A" ] && rm -rf "/etc/netns/$NS_A"
  [ -n "$NS_B" ] && rm -rf "/etc/netns/$NS_B"
  NS_A=""
  NS_B=""
}

netns_hosts() {
  local ns=$NS_A
  [ "$1" = b ] && ns=$NS_B
  shift
  [ -n "$ns" ] || return 1
  mkdir -p "/etc/netns/$ns" || return 1
  { printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n'; printf '%s\n' "$@"; } \
    >"/etc/netns/$ns/hosts"
}

in_a() { ip netns exec "$NS_A" "$@"; }
in_b() { ip netns exec "$NS_B" "$@"; }
