#!/usr/bin/env bash
# bench/stop/run.sh BUILD_DIR [DEVICES...]: how long the agent takes from SIGTERM to its exit
# while frames flow on 1, 4 and 8 capture devices (veth interfaces fed by tcpreplay) and
# the engine accepts the upload connection but never reads it. Prints one line per run
# with the stop time, the exit code and the final totals of the capture. RUNS (default 5)
# runs per device count; SPOOL_MIB (default 0: no disk spool, so that what is not
# delivered is counted as dropped) sizes the node client's disk spool. Root only; touches
# nothing outside its own network namespace and temporary directory.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [DEVICES...]}" && pwd)
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 4 8)
runs=${RUNS:-5}
spool=${SPOOL_MIB:-0}
src=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" = 0 ] || { echo "run.sh: needs root" >&2; exit 1; }
for t in tcpreplay ip python3 openssl; do
    command -v $t >/dev/null || { echo "run.sh: $t missing (scripts/packages.txt)" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/bench-stop.XXXXXX)
ns=orvstop$$
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    ip netns pids $ns 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del $ns 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
ip netns add $ns
ip -n $ns link set lo up
# Veth pairs: frames replayed into orvf<i> arrive on orvd<i>, where the agent captures.
for i in $(seq 0 7); do
    ip -n $ns link add orvf$i type veth peer name orvd$i
    ip -n $ns link set orvf$i up
    ip -n $ns link set orvd$i up
done
ip netns exec $ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1

# Database-like frames from 10.77.0.1 to 10.77.0.2:5432, replayed in a loop.
python3 - "$tmp/flow.pcap" <<'PY'
import struct, sys
out = open(sys.argv[1], 'wb')
out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
for i in range(2000):
    payload = bytes(200)
    tcp = struct.pack('!HHIIBBHHH', 40000 + i % 500, 5432, i, 0, 0x50, 0x18, 65535, 0, 0)
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(tcp) + len(payload), i & 0xffff, 0, 64, 6, 0,
                     bytes([10, 77, 0, 1]), bytes([10, 77, 0, 2]))
    frame = b'\xff' * 6 + b'\x02\x00\x00\x77\x00\x01' + b'\x08\x00' + ip + tcp + payload
    out.write(struct.pack('<IIII', 1700000000 + i // 1000, i % 1000, len(frame), len(frame)))
    out.write(frame)
PY

# An installation root with its certificates, and the data center's state.
root=$tmp/app
mkdir -p $root/bin $root/lib $root/etc $tmp/dc/config $tmp/dc/commands
cp "$build/bin/pellorn" "$build/bin/orv-dcenter" $root/bin/
cp -a "$build"/lib/*.so* $root/lib/
"$src/scripts/mkcerts" $root/etc 127.0.0.1 >/dev/null 2>&1
echo '[{"ip":"10.77.0.2","port":5432}]' > $tmp/dc/config/monit_endpoint.json
policy() {  # policy N: the engine on loopback, no load rules, interfaces orvd0..N-1
    local ifs="" i
    for i in $(seq 0 $(($1 - 1))); do
        ifs="$ifs${ifs:+,}{\"if_key\":\"orvd$i\",\"if_type\":\"1\",\"if_attr\":\"\"}"
    done
    cat > $tmp/dc/policy.json <<JSON
[{"type":0,"nod_id":"3","nod_name":"engine","nod_ip":"127.0.0.1","nod_port":"43777","nod_ssid":"e3"},
 {"type":2,"pause_on_heavy":"0","heavy_threshold":"90","heavy_duration":"60","resume_on_light":"0","light_threshold":"5","light_duration":"60"},
 {"type":4,"t_sys_if":[$ifs]},{"type":16,"ip_exception":""}]
JSON
}

ip netns exec $ns $root/bin/orv-dcenter --listen 127.0.0.1:43777 --state $tmp/dc \
    --cert $root/etc/server.pem --key $root/etc/server.key --client-ca $root/etc/ca.pem \
    --log $tmp/dc/requests.log --ready $tmp/dc.ready >/dev/null 2>&1 &
pids+=($!)
# The engine: takes every connection into a small buffer and never reads it.
ip netns exec $ns python3 -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.bind(("127.0.0.1", 43779))
s.listen(16)
held = []
while True:
    held.append(s.accept()[0])
' &
pids+=($!)
for _ in $(seq 100); do [ -s $tmp/dc.ready ] && break; sleep 0.1; done

printf '%-7s %-4s %-8s %-4s %-10s %-10s %-12s %-10s\n' devices run stop_ms exit captured sent dropped in_flight
for n in "${counts[@]}"; do
    policy $n
    for r in $(seq $runs); do
        cat > $root/etc/pellorn.cfg <<CFG
[UPPER_NODE]
HOST=127.0.0.1
SSID=dc-ssid
[LOCAL_NODE]
SSID=agent-stop-bench
[SERVICES]
PELLORN=1
[ENGINE_NODE]
HOST=127.0.0.1
DATA_PORT=43779
SPOOL_SIZE=$spool
CFG
        rm -rf $root/var
        feeders=()
        for i in $(seq 0 $((n - 1))); do
            ip netns exec $ns tcpreplay -q -i orvf$i --loop=0 --pps=20000 $tmp/flow.pcap \
                >/dev/null 2>&1 &
            feeders+=($!)
        done
        ip netns exec $ns $root/bin/pellorn -s -p 1 -l INFO 2>$tmp/agent.err &
        agent=$!
        # Capture on every device, then long enough for the engine's buffers and the
        # client's to fill so that sends wait on it.
        for _ in $(seq 200); do
            [ "$(grep -c 'capture device: orvd' $tmp/agent.err || true)" -ge $n ] &&
                grep -q 'starting capture modules completed' $tmp/agent.err && break
            sleep 0.1
        done
        sleep 4
        t0=$(date +%s%N)
        kill -TERM $agent
        rc=0
        wait $agent || rc=$?
        t1=$(date +%s%N)
        for f in "${feeders[@]}"; do kill $f 2>/dev/null || true; wait $f 2>/dev/null || true; done
        line=$(grep 'capture stopped, \[Total' $tmp/agent.err | tail -n1)
        read -r cap sent drop fly <<<"$(sed -n 's/.*: \([0-9]*\) captured = \([0-9]*\) sent + \([0-9]*\) dropped by agent + \([0-9]*\) in flight.*/\1 \2 \3 \4/p' <<<"$line")"
        printf '%-7s %-4s %-8s %-4s %-10s %-10s %-12s %-10s\n' $n $r $(((t1 - t0) / 1000000)) $rc \
            "${cap:-?}" "${sent:-?}" "${drop:-?}" "${fly:-?}"
        [ -z "${VERBOSE:-}" ] || tail -n 30 $tmp/agent.err >&2
    done
done
