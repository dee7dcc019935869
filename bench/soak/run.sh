#!/usr/bin/env bash
# bench/soak/run.sh BUILD_DIR [SECONDS]: the agent live-capturing database-like traffic at
# a steady rate for SECONDS (default 3600) on a veth pair between two network namespaces,
# with orv-dcenter changing the policy every minute (a new policy and a synchronize
# command) and orv-engine-sink restarted every 10 minutes. Every 10 s the agent's resident
# memory, open descriptors and threads and its capture counts are sampled into
# docs/soak.csv; the summary goes into docs/reliability.md (between the soak-results
# marks) and a plot of RSS and frames per second into docs/soak.png. Root only; run by hand.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [SECONDS]}" && pwd)
duration=${2:-3600}
top=$(cd "$(dirname "$0")/../.." && pwd)
rate=${SOAK_RATE:-2000}            # frames per second offered
policy_every=${SOAK_POLICY_EVERY:-60}
engine_every=${SOAK_ENGINE_EVERY:-600}
sample_every=10  # the agent prints its statistics every second, sampled every 10 s
docs=${SOAK_DOCS:-$top/docs}
[ "$(id -u)" = 0 ] || { echo "soak: needs root" >&2; exit 1; }
for t in ip gnuplot python3; do
    command -v $t >/dev/null || { echo "soak: $t missing (scripts/packages.txt)" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/bench-soak.XXXXXX)
gen=orvsg$$ cap=orvsc$$
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    ip netns pids $cap 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns pids $gen 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del $gen 2>/dev/null || true
    ip netns del $cap 2>/dev/null || true
    [ -n "${SOAK_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT
ip netns add $gen
ip netns add $cap
ip link add orvg0 netns $gen type veth peer name orvc0 netns $cap
for ns in $gen $cap; do
    ip -n $ns link set lo up
    ip netns exec $ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1
done
ip -n $gen link set orvg0 up
ip -n $cap link set orvc0 up
incap="ip netns exec $cap"  # a command, not a function: $! must be the program itself

# The agent's installation root with its companions; the data center's state beside it.
root=$tmp/app state=$tmp/dcstate
mkdir -p $root/bin $root/lib $root/etc $state/config $state/commands
cp "$build"/bin/{pellorn,orv-dcenter,orv-engine-sink,orv-bench-pktgen} $root/bin/
cp "$build"/lib/*.so* $root/lib/
"$top/scripts/mkcerts" $root/etc 127.0.0.1 >/dev/null
cat >$root/etc/pellorn.cfg <<CFG
[UPPER_NODE]
HOST=127.0.0.1
SSID=dc-soak
REGISTERED=1
[LOCAL_NODE]
ID=11
SSID=agent-soak
[ENGINE_NODE]
DATA_PORT=43779
[SERVICES]
PELLORN=1
CFG

# Policy n: the engine's name and the endpoint list change with n, the capture stays on
# the monitored database; written through a rename so the simulator never reads half.
put() { printf '%s' "$2" >"$1.tmp" && mv "$1.tmp" "$1"; }
policy() {
    local n=$1 extra=""
    [ $((n % 2)) = 1 ] && extra=',{"ip":"10.77.0.3","port":5433}'
    put $state/policy.json '[{"type":0,"nod_id":"3","nod_name":"engine '"$n"'","nod_ip":"127.0.0.1","nod_port":"43777","nod_ssid":"e3"},{"type":2,"pause_on_heavy":"0","heavy_threshold":"90","heavy_duration":"60","resume_on_light":"0","light_threshold":"5","light_duration":"60"},{"type":4,"t_sys_if":[{"if_key":"orvc0","if_type":"0","if_attr":""}]},{"type":8,"nod_name":"soak '"$n"'"},{"type":16,"ip_exception":""}]'
    put $state/config/monit_endpoint.json '[{"ip":"10.77.0.2","port":5432}'"$extra"']'
}
policy 0

wait_for() {  # wait_for FILE TEXT: until FILE holds TEXT (20 s at most)
    for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "soak: timed out waiting for '$2' in $1" >&2; tail -20 "$1" >&2; return 1
}

$incap $root/bin/orv-dcenter --listen 127.0.0.1:43777 --state $state --cert $root/etc/server.pem \
    --key $root/etc/server.key --client-ca $root/etc/ca.pem --log $state/requests.log \
    --ready $tmp/dc.ready >$tmp/dcenter.out 2>&1 &
pids+=($!)
wait_for $tmp/dc.ready 127.0.0.1
sinks=0
start_sink() {
    sinks=$((sinks + 1))
    $incap $root/bin/orv-engine-sink --listen 127.0.0.1:43779 >$tmp/sink$sinks.json 2>$tmp/sink$sinks.err &
    sink=$!
    wait_for $tmp/sink$sinks.err listening
}
start_sink

# 60-byte TCP frames to 10.77.0.2:5432 from one paced thread, for the whole run and more.
ip netns exec $gen $root/bin/orv-bench-pktgen orvg0 $rate $((rate * (duration + 120))) 1 \
    >$tmp/gen.json 2>&1 &
pids+=($!)

$incap $root/bin/pellorn -s -p 1 -l INFO >$tmp/agent.out 2>$tmp/agent.err &
agent=$!
pids+=($agent)
wait_for $tmp/agent.err "captured, speed"

csv=$docs/soak.csv
echo "seconds,rss_kb,fds,threads,captured,sent,sink_restarts,policies" >$csv
t0=$(date +%s)
next_policy=$policy_every next_engine=$engine_every policies=0 restarts=0
last() {  # last count before TEXT in the agent's statistics
    grep -o "[0-9]* $1" $tmp/agent.err | tail -1 | cut -d' ' -f1
}
while :; do
    now=$(( $(date +%s) - t0 ))
    [ $now -le "$duration" ] || break
    kill -0 $agent 2>/dev/null || { echo "soak: the agent died at ${now}s" >&2; tail -40 $tmp/agent.err >&2; exit 1; }
    rss=$(awk '/^VmRSS:/ {print $2}' /proc/$agent/status)
    threads=$(awk '/^Threads:/ {print $2}' /proc/$agent/status)
    fds=$(ls /proc/$agent/fd | wc -l)
    echo "$now,$rss,$fds,$threads,$(last 'captured, speed'),$(last 'sent, speed'),$restarts,$policies" >>$csv
    if [ $now -ge $next_policy ]; then
        policies=$((policies + 1))
        policy $policies
        put $state/commands/$(printf %05d $policies).json \
            '[{"nod_id":11,"cmd_type":1,"req_time":"soak '"$policies"'"}]'
        next_policy=$((next_policy + policy_every))
    fi
    if [ $now -ge $next_engine ]; then
        restarts=$((restarts + 1))
        kill -TERM $sink; wait $sink || true
        start_sink
        next_engine=$((next_engine + engine_every))
    fi
    sleep $sample_every
done
kill -TERM $agent
for _ in $(seq 100); do kill -0 $agent 2>/dev/null || break; sleep 0.1; done
kill -TERM $sink; wait $sink || true
applied=$(grep -c '"action":"setcmdrsp"' $state/requests.log || true)
sink_frames=$(cat $tmp/sink*.json | python3 -c 'import json,sys; print(sum(json.loads(l)["frames"] for l in sys.stdin if l.strip()))')

python3 - "$csv" "$docs" "$duration" "$rate" "$applied" "$sink_frames" <<'PY'
import csv, sys, subprocess
path, docs, duration, rate, applied, sink_frames = sys.argv[1:]
rows = [r for r in csv.DictReader(open(path)) if r['captured']]
t = [int(r['seconds']) for r in rows]
fps = [0.0]
for a, b in zip(rows, rows[1:]):
    dt = int(b['seconds']) - int(a['seconds'])
    fps.append((int(b['captured']) - int(a['captured'])) / dt if dt > 0 else 0.0)
with open(docs + '/soak.dat', 'w') as f:
    for r, v in zip(rows, fps):
        f.write(f"{int(r['seconds']) / 60:.2f} {int(r['rss_kb']) / 1024:.2f} {v:.0f}\n")
settled = [r for r in rows if int(r['seconds']) >= 300] or rows
def span(key, rs):
    v = [int(r[key]) for r in rs]
    return min(v), max(v)
rss5 = int(settled[0]['rss_kb'])
rmin, rmax = span('rss_kb', settled)
fmin, fmax = span('fds', settled)
tmin, tmax = span('threads', settled)
last = rows[-1]
text = f"""Run of {duration} s at {rate} frames/s offered (`bench/soak/run.sh`, plain build), the
policy changed every minute ({last['policies']} changes, {applied} synchronize commands
answered) and the engine sink restarted every 10 minutes ({last['sink_restarts']} restarts);
sampled every 10 s into `docs/soak.csv`.

| figure | at 5 min | after 5 min: min | max | at the end |
|---|---|---|---|---|
| RSS (MiB) | {rss5 / 1024:.1f} | {rmin / 1024:.1f} | {rmax / 1024:.1f} | {int(last['rss_kb']) / 1024:.1f} |
| open descriptors | {settled[0]['fds']} | {fmin} | {fmax} | {last['fds']} |
| threads | {settled[0]['threads']} | {tmin} | {tmax} | {last['threads']} |

Frames captured {last['captured']}, sent {last['sent']}; the sinks took {sink_frames}.
Mean capture rate {sum(fps[1:]) / max(1, len(fps) - 1):.0f} frames/s.

![RSS and frames per second over the soak](soak.png)
"""
doc = docs + '/reliability.md'
body = open(doc).read()
b, e = '<!-- soak-results -->', '<!-- /soak-results -->'
i, j = body.index(b) + len(b), body.index(e)
open(doc, 'w').write(body[:i] + '\n' + text + body[j:])
subprocess.run(['gnuplot', '-e', f"""
set terminal pngcairo size 1000,500 noenhanced;
set output '{docs}/soak.png';
set xlabel 'minutes'; set ylabel 'RSS (MiB)'; set y2label 'frames per second';
set ytics nomirror; set y2tics; set yrange [0:*]; set y2range [0:*]; set grid;
plot '{docs}/soak.dat' using 1:2 with lines lw 2 title 'RSS', '' using 1:3 axes x1y2 with lines title 'frames/s'
"""], check=True)
PY
rm -f $docs/soak.dat
echo "soak: figures written to $docs/reliability.md, plot $docs/soak.png"
