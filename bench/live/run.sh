#!/usr/bin/env bash
# bench/live/run.sh BUILD_DIR [RATE...]: live capture on a veth pair between two network
# namespaces of this script's own, by the agent as a user runs it and by tcpdump.
#
# In namespace "cap": orv-dcenter with a policy that monitors the veth end orvc0 and the
# endpoint 10.77.0.2:5432, orv-engine-sink, and a registered `pellorn -s` (as the service runs, in the foreground)
# that takes that policy and forwards to the sink; then, on its own, `tcpdump -i orvc0 -w -
# FILTER | socat` (256 KiB blocks, no -U: as users run it) into a socat receiver. In
# namespace "gen": orv-bench-pktgen sends 60-byte TCP frames to that endpoint at each
# offered RATE (frames/s; default 100000 300000 1000000 2000000 3000000) for SECONDS_PER_RATE
# seconds (default 2), one thread per processor (GEN_THREADS sets another count). The offered frames are counted on orvc0's
# receive counter; frames lost are those offered that did not reach the sink (the receiver),
# kernel drops included. CPU µs per frame is the CPU time the agent (tcpdump and the
# forwarding socat) used while the frames were offered and forwarded, over the frames
# offered; peak RSS is the process's (the two processes' sum for tcpdump | socat).
# Root only; touches nothing outside its namespaces. The table goes to
# docs/performance.md unless PERF_DOC is "none" (or names another file).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [RATE...]}" && pwd)
shift
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(100000 300000 1000000 2000000 3000000)
seconds=${SECONDS_PER_RATE:-2}
doc=${PERF_DOC:-$top/docs/performance.md}
. "$top/bench/common.sh"
[ "$(id -u)" = 0 ] || { echo "live: needs root" >&2; exit 1; }
for t in tcpdump socat ip python3 openssl; do
  command -v $t >/dev/null || { echo "live: $t missing (scripts/packages.txt)" >&2; exit 1; }
done
say() { echo "live: $*" >&2; }

tmp=$(mktemp -d /tmp/bench-live.XXXXXX)
gen=orvgen$$ cap=orvcap$$
cleanup() {
  ip netns pids $cap 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns pids $gen 2>/dev/null | xargs -r kill 2>/dev/null || true
  sleep 0.2
  ip netns del $gen 2>/dev/null || true
  ip netns del $cap 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
veth_pair $gen $cap
# ip netns exec execs its command: started with & directly, $! is the program's own pid.
incap() { ip netns exec $cap "$@"; }

dc_addr=127.0.99.1 engine_addr=127.0.99.2 engine_port=43779
agent_setup "$build" "$tmp" "$dc_addr" "$engine_addr" "$engine_port" \
  '{"type": 4, "t_sys_if": [{"if_key": "orvc0", "if_type": "1", "if_attr": ""}]},' ip netns exec $cap
echo '[{"ip": "10.77.0.2", "port": 5432}]' >"$tmp/dc/config/monit_endpoint.json"
app=$tmp/app

wait_for() {  # wait_for FILE TEXT [SECONDS]: until FILE holds TEXT
  local i
  for ((i = 0; i < ${3:-20} * 10; i++)); do grep -q -F "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  say "timed out waiting for '$2' in $1"
  cat "$1" >&2
  return 1
}
rx_packets() { incap cat /sys/class/net/orvc0/statistics/rx_packets; }
# offer RATE FRAMES: sends them from the generator's namespace; the frames orvc0 received.
offer() {
  local before after
  before=$(rx_packets)
  ip netns exec $gen "$build/bin/orv-bench-pktgen" orvg0 "$1" "$2" ${GEN_THREADS:-} >"$tmp/gen.json"
  after=$(rx_packets)
  echo $((after - before))
}
json() { python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])[sys.argv[2]])' "$1" "$2"; }
cpu_sum() { local s=0 p; for p in "$@"; do s=$(awk -v a="$s" -v b="$(proc_cpu $p)" 'BEGIN { print a + b }'); done; echo $s; }
rss_sum() { local s=0 p; for p in "$@"; do s=$((s + $(proc_peak_kib $p))); done; echo $s; }

table=$tmp/table.md
{
  echo "Command: \`bench/live/run.sh BUILD_DIR ${rates[*]}\` (SECONDS_PER_RATE=$seconds, one run a rate)."
  echo "Machine: $(machine_line) at the start."
  echo
  echo "| offered frames/s | generator achieved | offered frames | agent lost | agent CPU µs/frame | agent peak RSS MiB | tcpdump\\|socat lost | tcpdump\\|socat CPU µs/frame | tcpdump\\|socat peak RSS MiB | CPU agent / tcpdump\\|socat |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$table"

filter="tcp and ((host 10.77.0.2 and (port 5432)))"
for rate in "${rates[@]}"; do
  n=$((rate * seconds))

  # The agent, forwarding to the sink.
  ip netns exec $cap "$build/bin/orv-engine-sink" --listen "$engine_addr:$engine_port" \
    --ready-file "$tmp/sink.ready" >"$tmp/sink.json" 2>"$tmp/sink.err" &
  sink=$!
  wait_for "$tmp/sink.err" listening
  ip netns exec $cap "$app/bin/pellorn" -s 2>"$tmp/agent.log" &
  agent=$!
  wait_for "$tmp/agent.log" "pcap_open(orvc0)" 30
  wait_for "$tmp/agent.log" "Succeed!"
  grep -q "Monitoring 1 interface" "$tmp/agent.log" || { say "the agent does not monitor orvc0"; cat "$tmp/agent.log" >&2; exit 1; }
  sleep 0.5
  c0=$(proc_cpu $agent)
  offered=$(offer "$rate" "$n")
  achieved=$(json "$tmp/gen.json" rate)
  # The upload task wakes at least every 3 s: by then the last frames are at the sink.
  sleep 3.5
  c1=$(proc_cpu $agent)
  a_rss=$(proc_peak_kib $agent)
  kill -TERM $agent
  wait $agent || true
  kill -TERM $sink
  wait $sink || true
  a_got=$(json "$tmp/sink.json" frames)
  a_cpu=$(awk -v a="$c0" -v b="$c1" -v n="$offered" 'BEGIN { printf "%.3f", (b - a) * 1e6 / n }')

  # tcpdump -w - | socat into a TCP receiver.
  port=43780
  ip netns exec $cap socat -u -b 262144 TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr OPEN:"$tmp/recv.pcap",creat,trunc \
    2>"$tmp/recv.err" &
  recv=$!
  for _ in $(seq 100); do incap ss -Hltn "sport = :$port" | grep -q . && break; sleep 0.05; done
  rm -f "$tmp/td.fifo"
  mkfifo "$tmp/td.fifo"
  ip netns exec $cap socat -u -b 262144 OPEN:"$tmp/td.fifo" TCP:127.0.0.1:$port &
  fwd=$!
    ip netns exec $cap tcpdump -i orvc0 -s 65535 -w "$tmp/td.fifo" "$filter" 2>"$tmp/td.err" &
  td=$!
  wait_for "$tmp/td.err" "listening on"
  sleep 0.5
  t0=$(cpu_sum $td $fwd)
  offered_t=$(offer "$rate" "$n")
  sleep 1
  t1=$(cpu_sum $td $fwd)
  t_rss=$(rss_sum $td $fwd)
  kill -INT $td
  wait $td || true
  wait $fwd || true
  wait $recv || true
  t_got=$(( ($(stat -c %s "$tmp/recv.pcap") - 24) / 76 ))  # 16-byte record header + 60
  t_cpu=$(awk -v a="$t0" -v b="$t1" -v n="$offered_t" 'BEGIN { printf "%.3f", (b - a) * 1e6 / n }')
  t_kern=$(sed -n 's/^\([0-9]*\) packets dropped by kernel.*/\1/p' "$tmp/td.err")
  say "rate $rate: agent got $a_got of $offered, tcpdump|socat $t_got of $offered_t (kernel drops $t_kern)"

  awk -v r="$rate" -v ach="$achieved" -v o="$offered" -v ag="$a_got" -v ac="$a_cpu" -v ar="$a_rss" \
    -v ot="$offered_t" -v tg="$t_got" -v tc="$t_cpu" -v tr="$t_rss" 'BEGIN {
    printf "| %d | %.0f | %d | %d | %.3f | %.1f | %d | %.3f | %.1f | %.2f |\n", r, ach, o, o - ag, ac,
      ar / 1024, ot - tg, tc, tr / 1024, (tc > 0 ? ac / tc : 0) }' >>"$table"
done
{
  echo
  echo "Frames lost count every offered frame (received on orvc0) that did not reach the sink or the"
  echo "receiver, kernel drops included; the generator sends every frame it is asked to (it retries"
  echo "what the kernel refuses), so the offered count equals RATE × SECONDS."
} >>"$table"
cat "$table"
[ "$doc" = none ] || doc_section "$doc" live "$table"
