#!/usr/bin/env bash
# bench/live/run.sh BUILD_DIR [RATE...]: live capture of database-like traffic on a veth
# pair between two network namespaces, by the agent's capture modules (forwarding to
# orv-engine-sink) and by tcpdump -w - | socat (forwarding to a TCP receiver), at each
# offered rate in frames per second. Root only; touches nothing outside its namespaces.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [RATE...]}" && pwd)
shift
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(100000 300000 1000000)
seconds=${SECONDS_PER_RATE:-2}
[ "$(id -u)" = 0 ] || { echo "run.sh: needs root" >&2; exit 1; }
for t in tcpreplay tcpdump socat ip; do
    command -v $t >/dev/null || { echo "run.sh: $t missing (scripts/packages.txt)" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/bench-live.XXXXXX)
gen=orvgen$$ cap=orvcap$$
cleanup() {
    ip netns pids $cap 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del $gen 2>/dev/null || true
    ip netns del $cap 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
ip netns add $gen
ip netns add $cap
ip link add orvg0 netns $gen type veth peer name orvc0 netns $cap
for ns in $gen $cap; do ip -n $ns link set lo up; done
ip -n $gen link set orvg0 up
ip -n $cap link set orvc0 up
for ns in $gen $cap; do ip netns exec $ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1; done

# An installation root for the agent: its program, libraries and configuration.
root=$tmp/app
mkdir -p $root/bin $root/lib $root/etc
cp "$build/bin/orv-bench-live-agent" $root/bin/
cp "$build"/lib/*.so* $root/lib/
cat > $root/etc/pellorn.cfg <<CFG
[ENGINE_NODE]
HOST=127.0.0.1
DATA_PORT=43779
[MONIT_IF]
COUNT=1
IF0_KEY=orvc0
CFG
echo '[{"ip":"10.77.0.2","port":5432}]' > $root/etc/monit_endpoint.json
filter="tcp and ((host 10.77.0.2 and (port 5432)))"

frames_of() {  # frames of a pcap file
    python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
n, p = 0, 24
while p + 16 <= len(d):
    incl = struct.unpack_from('<I', d, p + 8)[0]
    if p + 16 + incl > len(d):
        break
    n, p = n + 1, p + 16 + incl
print(n)
PY
}
wait_for() {  # wait_for FILE TEXT: until FILE holds TEXT (10 s at most)
    for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "run.sh: timed out waiting for '$2' in $1" >&2; cat "$1" >&2; return 1
}
offer() {  # offer RATE FRAMES: replays the flow at RATE frames per second
    ip netns exec $gen tcpreplay -q -i orvg0 --pps="$1" "$tmp/flow.pcap" >"$tmp/replay.log" 2>&1
}

printf '%-9s %-8s %-8s | %-9s %-9s %-8s %-8s | %-9s %-9s %-8s\n' rate achieved offered agent_sink agent_lost \
    ring_drop kern_drop tcpd_sink tcpd_lost kern_drop
for rate in "${rates[@]}"; do
    n=$((rate * seconds))
    "$build/bin/orv-bench-mkflow" "$tmp/flow.pcap" $n 200

    # The agent's capture forwarding to the engine sink.
    ip netns exec $cap "$build/bin/orv-engine-sink" --listen 127.0.0.1:43779 \
        --pcap-out "$tmp/sink.pcap" >"$tmp/sink.json" 2>"$tmp/sink.err" &
    sink=$!
    wait_for "$tmp/sink.err" listening
    ip netns exec $cap $root/bin/orv-bench-live-agent >"$tmp/agent.json" 2>"$tmp/agent.err" &
    agent=$!
    wait_for "$tmp/agent.err" capturing
    offer $rate $n
    achieved=$(sed -n 's/^Rated: .*, \([0-9]*\)\.[0-9]* pps.*/\1/p' "$tmp/replay.log")
    # Let the last frames reach the sink while capture runs (the upload task wakes at
    # least every 3 s), so that the stop's own drain is not what is measured.
    sleep 4
    kill -TERM $agent; wait $agent || true
    kill -TERM $sink; wait $sink || true
    a_sink=$(frames_of "$tmp/sink.pcap")
    [ -z "${VERBOSE:-}" ] || { cat "$tmp/agent.json" "$tmp/sink.json" "$tmp/agent.err" >&2; }
    a_ring=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ring_dropped"])' "$tmp/agent.json")
    a_kern=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["kernel_dropped"])' "$tmp/agent.json")

    # tcpdump -w - | socat forwarding to a TCP receiver.
    ip netns exec $cap socat -u TCP-LISTEN:43780,bind=127.0.0.1,reuseaddr OPEN:"$tmp/recv.pcap",creat,trunc \
        2>"$tmp/recv.err" &
    recv=$!
    sleep 0.3
    rm -f "$tmp/td.fifo"; mkfifo "$tmp/td.fifo"
    ip netns exec $cap socat -u OPEN:"$tmp/td.fifo" TCP:127.0.0.1:43780 &
    fwd=$!
    # ip netns exec runs tcpdump in its own process: $! is tcpdump's pid.
    ip netns exec $cap tcpdump -i orvc0 -s 65535 -U -w "$tmp/td.fifo" "$filter" 2>"$tmp/td.err" &
    td=$!
    wait_for "$tmp/td.err" "listening on"
    offer $rate $n
    sleep 2
    kill -INT $td; wait $td || true
    wait $fwd || true
    wait $recv || true
    t_sink=$(frames_of "$tmp/recv.pcap")
    t_kern=$(sed -n 's/^\([0-9]*\) packets dropped by kernel.*/\1/p' "$tmp/td.err")

    printf '%-9s %-8s %-8s | %-9s %-9s %-8s %-8s | %-9s %-9s %-8s\n' $rate "${achieved:-?}" $n $a_sink $((n - a_sink)) \
        $a_ring $a_kern $t_sink $((n - t_sink)) "${t_kern:-?}"
done
