#!/usr/bin/env bash
# Run by hand, as root: packets per second through a tapped flow of
# portvaned. Namespace A sends a UDP stream through a kernel VXLAN device to
# the daemon in namespace M, whose route flow carries the inner frames on
# to namespace B; `pvn tap` copies the frames leaving the first VXLAN node
# (its Ethernet port 1) to a tap interface. tcpdump counts the stream's
# VXLAN datagrams on M's veth from A, on M's veth to B, and the frames on
# the tap; the loss is what the tap missed of what entered.
#
# Usage: tap_bench.sh [build directory] [seconds] [payload bytes] [rate]
# The rate is in datagrams per second, 0 (the default) for as fast as the
# sender goes. With TAP=0 in the environment nothing is tapped, for the
# daemon's forwarding alone. Needs tcpdump and /usr/bin/python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
duration=${2:-5}
payload=${3:-64}
rate=${4:-0}
pvn=$build/utility/pvn
daemon=$build/daemon/portvaned
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
command -v tcpdump >/dev/null || { echo "needs tcpdump" >&2; exit 1; }

tag=pvb$$
A=${tag}a M=${tag}m B=${tag}b
run=$(mktemp -d /tmp/pvn-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in $A $M $B; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$run"
}
trap cleanup EXIT

nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
inm() { nsx "$M" env RUNDIR="$run" "$@"; }

for ns in $A $M $B; do ip netns add "$ns"; nsx "$ns" ip link set lo up; done
nsx "$A" ip link add va type veth peer name ma netns "$M"
nsx "$B" ip link add vb type veth peer name mb netns "$M"
nsx "$A" sh -c 'ip addr add 10.230.1.1/24 dev va && ip link set dev va up'
nsx "$B" sh -c 'ip addr add 10.230.2.1/24 dev vb && ip link set dev vb up'
nsx "$M" sh -c 'ip addr add 10.230.1.254/24 dev ma && ip link set dev ma up &&
               ip addr add 10.230.2.254/24 dev mb && ip link set dev mb up'
nsx "$A" sh -c 'ip link add vx address 02:00:5e:aa:00:01 type vxlan id 4100 local 10.230.1.1 \
                 remote 10.230.1.254 dstport 4789 nolearning noudpcsum &&
               ip link set dev vx mtu 1400 addrgenmode none && ip addr add 10.231.0.1/24 dev vx &&
               ip link set dev vx up && ip neigh add 10.231.0.2 lladdr 02:00:5e:bb:00:02 dev vx'
nsx "$B" sh -c 'ip link add vx address 02:00:5e:bb:00:02 type vxlan id 4200 local 10.230.2.1 \
                 remote 10.230.2.254 dstport 4789 nolearning noudpcsum &&
               ip link set dev vx mtu 1400 addrgenmode none && ip addr add 10.231.0.2/24 dev vx && ip link set dev vx up'

# Started without a shell function, so that $! is the program itself.
ip netns exec "$M" env RUNDIR="$run" "$daemon" 2>"$run/daemon.log" &
pids+=($!)
for _ in $(seq 100); do ls "$run"/portvanesock.* >/dev/null 2>&1 && break; sleep 0.05; done
dev_a=$(inm "$pvn" add dev ma encap udpip)
dev_b=$(inm "$pvn" add dev mb encap udpip)
inm "$pvn" add sock 10.230.1.254:4789 proto vxlan "$dev_a" >/dev/null
inm "$pvn" add sock 10.230.2.254:4789 proto vxlan "$dev_b" >/dev/null
node_a=$(inm "$pvn" add vxlan 10.230.1.1 vni 4100 bind :0/"$dev_a")
node_b=$(inm "$pvn" add vxlan 10.230.2.1 vni 4200 bind :0/"$dev_b")
route=$(inm "$pvn" add route :0/"$node_a":0 "$node_a":1/"$node_b":1 "$node_b":0/:1)
inm "$pvn" add flow bssid 00:00:00:00:00:00 sta 02:00:5e:aa:00:01 "$route" >/dev/null

tap=bench0
if [ "${TAP:-1}" != 0 ]; then
  ip netns exec "$M" env RUNDIR="$run" "$pvn" tap "$node_a":1 to $tap 2>"$run/tap.err" &
  pids+=($!)
else
  nsx "$M" sh -c "ip tuntap add dev $tap mode tap && ip link set dev $tap up"
fi
for _ in $(seq 100); do nsx "$M" ip link show $tap >/dev/null 2>&1 && break; sleep 0.05; done
sleep 0.5

counters=()
ip netns exec "$M" tcpdump -i ma -n -B 32768 -w /dev/null udp dst port 4789 2>"$run/in.txt" &
counters+=($!)
ip netns exec "$M" tcpdump -i mb -n -B 32768 -w /dev/null udp dst port 4789 2>"$run/out.txt" &
counters+=($!)
ip netns exec "$M" tcpdump -i $tap -n -B 32768 -w /dev/null 2>"$run/tap.txt" &
counters+=($!)
pids+=("${counters[@]}")
sleep 1.5

nsx "$A" /usr/bin/python3 - "$duration" "$payload" "$rate" <<'PY'
import socket, sys, time
duration, size, rate = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
data = bytes(size)
start = time.monotonic()
end = start + duration
sent = 0
while True:
    now = time.monotonic()
    if now >= end:
        break
    if rate and sent >= (now - start) * rate:
        time.sleep(0.0005)
        continue
    for _ in range(100):
        try:
            s.sendto(data, ('10.231.0.2', 9))
            sent += 1
        except OSError:
            pass
print(f"sent {sent} datagrams of {size} bytes in {duration:g} s")
PY
sleep 1
for p in "${counters[@]}"; do kill -INT "$p" 2>/dev/null || true; done
for p in "${counters[@]}"; do wait "$p" 2>/dev/null || true; done

captured() { sed -n 's/^\([0-9]*\) packets captured.*/\1/p' "$1"; }
dropped() { sed -n 's/^\([0-9]*\) packets dropped by kernel.*/\1/p' "$1"; }
n_in=$(captured "$run/in.txt"); n_out=$(captured "$run/out.txt"); n_tap=$(captured "$run/tap.txt")
echo "veth from A (tcpdump): $n_in datagrams, $((n_in / duration))/s (tcpdump dropped $(dropped "$run/in.txt"))"
echo "veth to B   (tcpdump): $n_out datagrams, $((n_out / duration))/s (tcpdump dropped $(dropped "$run/out.txt"))"
echo "tap $tap    (tcpdump): $n_tap frames, $((n_tap / duration))/s (tcpdump dropped $(dropped "$run/tap.txt"))"
if [ "${n_in:-0}" -gt 0 ]; then
  awk -v i="$n_in" -v t="$n_tap" -v o="$n_out" 'BEGIN {
    printf "tap/veth: %.4f, loss on the tap: %.2f%%; forwarded to B: %.2f%%\n", t / i, 100 * (i - t) / i, 100 * o / i }'
fi
