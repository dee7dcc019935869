#!/usr/bin/env bash
# bench/live/run.sh BUILD_DIR [RATE...]: live capture on a veth pair between two network
# namespaces of this script's own, by the agent as a user runs it and by tcpdump.
#
# In namespace "cap": orv-dcenter with a policy that monitors the veth end orvc0 and the
# endpoint 10.77.0.2:5432, orv-engine-sink, and a registered `pellorn -s` (as the service
# runs, in the foreground) that takes that policy and forwards to the sink; then, on its
# own, `tcpdump -i orvc0 -w - FILTER | socat` (256 KiB blocks, no -U: as users run it)
# into a socat receiver. In namespace "gen": orv-bench-pktgen sends 60-byte TCP frames to
# that endpoint at each offered RATE (frames/s; default 100000 300000 1000000 2000000
# 3000000) for SECONDS_PER_RATE seconds (default 2) from GEN_THREADS threads (default 3:
# with a capture socket on orvc0 the kernel's receive path takes that socket's lock for
# every frame, and more senders only contend for it; alone the generator reaches 3 M
# frames/s with 4 threads or more). The offered frames are counted on orvc0's receive
# counter; frames lost are those offered that did not reach the sink (the receiver),
# kernel drops included (in brackets, the capture's own count of them). CPU µs per frame
# is the CPU time the scheduler charged the agent's threads (tcpdump's and the forwarding
# socat's) from the first frame to 1.5 s after the last, over the frames offered; peak
# RSS is the process's (the two processes' sum for tcpdump | socat).
# DISK_STRESS=1 runs a loop of synced writes of STRESS_MIB MiB each (default 512; dd
# conv=fsync) into the script's temporary directory, on the agent's disk, from before
# each start of the agent to after its stop, as on a busy database server; the script
# then also says how long the agent's capture devices were open before its capture
# threads ran (frames meanwhile wait in the kernel's buffer). AGENT_ONLY=1 leaves
# tcpdump out.
# PAIRS=2 makes a second veth pair, orvg1/orvc1: the policy monitors orvc0 and orvc1 (a
# capture thread and ring each), a generator on each pair offers half of each RATE from
# GEN_THREADS threads of its own, the offered frames are the sum of both receive counters,
# and tcpdump's side is two `tcpdump -i orvcN | socat` pipelines, one per interface (their
# four processes' CPU and RSS summed, their frames lost summed). Its table goes between the
# markers live-pairs of the document. Both pairs carry the same flow's addresses
# (10.77.0.1 -> 10.77.0.2:5432): the filter and the frames are those of one pair.
# SOCKETS=N sets the agent's CAPTURE/SOCKETS (1 to 16): each monitored interface captured
# on N sockets that share its frames by flow, a capture thread and ring each (the
# generator's frames come from 64 source ports a thread: its flows reach every socket).
# With N above 1 GEN_THREADS defaults to 6: each socket's lock is then taken for a share
# of the frames, and the generator needs more than 3 senders to pass 2 M frames/s. The
# command line in the table's header says so; one pair's table then goes between the markers
# live-sockets.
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
pairs=${PAIRS:-1}
case $pairs in 1 | 2) ;; *) echo "live: PAIRS is 1 or 2" >&2; exit 1 ;; esac
sockets=${SOCKETS:-}
if [ -n "$sockets" ] && ! { [[ $sockets =~ ^[0-9]+$ ]] && [ "$sockets" -ge 1 ] && [ "$sockets" -le 16 ]; }; then
  echo "live: SOCKETS is 1 to 16" >&2
  exit 1
fi
gen_threads=${GEN_THREADS:-3}
[ -n "${GEN_THREADS:-}" ] || [ "${sockets:-1}" = 1 ] || gen_threads=6
. "$top/bench/common.sh"
[ "$(id -u)" = 0 ] || { echo "live: needs root" >&2; exit 1; }
for t in tcpdump socat ip python3 openssl; do
  command -v $t >/dev/null || { echo "live: $t missing (scripts/packages.txt)" >&2; exit 1; }
done
say() { echo "live: $*" >&2; }

tmp=$(mktemp -d /tmp/bench-live.XXXXXX)
gen=orvgen$$ cap=orvcap$$
stress=""
# disk_stress start|stop: the DISK_STRESS writer loop (stop waits for its last write).
disk_stress() {
  [ "${DISK_STRESS:-0}" = 1 ] || return 0
  if [ "$1" = start ]; then
    rm -f "$tmp/stress.stop"
    (while [ ! -e "$tmp/stress.stop" ]; do
      dd if=/dev/zero of="$tmp/stress.data" bs=1M count="${STRESS_MIB:-512}" conv=fsync status=none
    done) &
    stress=$!
    sleep 2  # the agent starts while the writes are under way, not at their first
  elif [ -n "$stress" ]; then
    touch "$tmp/stress.stop"
    wait $stress || true
    stress=""
    rm -f "$tmp/stress.data"
  fi
}
cleanup() {
  disk_stress stop
  ip netns pids $cap 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns pids $gen 2>/dev/null | xargs -r kill 2>/dev/null || true
  sleep 0.2
  ip netns del $gen 2>/dev/null || true
  ip netns del $cap 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
veth_pair $gen $cap
ifaces=(orvc0)
if [ "$pairs" = 2 ]; then
  ip link add orvg1 netns $gen type veth peer name orvc1 netns $cap
  ip -n $gen link set orvg1 up
  ip -n $cap link set orvc1 up
  ifaces=(orvc0 orvc1)
fi
# ip netns exec execs its command: started with & directly, $! is the program's own pid.
incap() { ip netns exec $cap "$@"; }

dc_addr=127.0.99.1 engine_addr=127.0.99.2 engine_port=43779
if_items=""
for i in "${ifaces[@]}"; do if_items+="${if_items:+, }{\"if_key\": \"$i\", \"if_type\": \"1\", \"if_attr\": \"\"}"; done
agent_setup "$build" "$tmp" "$dc_addr" "$engine_addr" "$engine_port" \
  "{\"type\": 4, \"t_sys_if\": [$if_items]}," ip netns exec $cap
echo '[{"ip": "10.77.0.2", "port": 5432}]' >"$tmp/dc/config/monit_endpoint.json"
app=$tmp/app
[ -z "$sockets" ] || printf '[CAPTURE]\nSOCKETS=%s\n' "$sockets" >>"$app/etc/pellorn.cfg"

wait_for() {  # wait_for FILE TEXT [SECONDS]: until FILE holds TEXT
  local i
  for ((i = 0; i < ${3:-20} * 10; i++)); do grep -q -F "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  say "timed out waiting for '$2' in $1"
  cat "$1" >&2
  return 1
}
rx_packets() {  # the receive counters of the capture ends, summed
  local s=0 i
  for i in "${ifaces[@]}"; do s=$((s + $(incap cat /sys/class/net/"$i"/statistics/rx_packets))); done
  echo $s
}
# offer RATE FRAMES: sends them from the generator's namespace (with PAIRS=2 half on each
# pair, at once); the frames the capture ends received.
offer() {
  local before after p pids=() share
  before=$(rx_packets)
  if [ "$pairs" = 1 ]; then
    ip netns exec $gen "$build/bin/orv-bench-pktgen" orvg0 "$1" "$2" "$gen_threads" >"$tmp/gen.json"
  else
    for p in 0 1; do
      share=$(($2 / 2 + (p == 0 ? $2 % 2 : 0)))
      ip netns exec $gen "$build/bin/orv-bench-pktgen" orvg$p $(($1 / 2)) $share "$gen_threads" \
        >"$tmp/gen$p.json" &
      pids+=($!)
    done
    wait "${pids[@]}"
    # Both generators' frames over the longer one's time.
    python3 - "$tmp/gen0.json" "$tmp/gen1.json" >"$tmp/gen.json" <<'PY'
import json, sys
g = [json.loads(open(f).read().strip().splitlines()[-1]) for f in sys.argv[1:]]
sent, secs = sum(x["sent"] for x in g), max(x["seconds"] for x in g)
print(json.dumps({"sent": sent, "seconds": secs, "rate": round(sent / secs),
                  "retries": sum(x["retries"] for x in g)}))
PY
  fi
  after=$(rx_packets)
  echo $((after - before))
}
json() { python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])[sys.argv[2]])' "$1" "$2"; }
# cpu_ns PID...: nanoseconds of CPU the processes' threads have run so far (the scheduler's
# own count: the clock-tick figures of /proc/PID/stat are too coarse for 200 000 frames).
cpu_ns() {
  local s=0 p f run rest
  for p in "$@"; do
    for f in /proc/$p/task/*/schedstat; do
      read -r run rest <"$f" 2>/dev/null || continue
      s=$((s + run))
    done
  done
  echo $s
}
rss_sum() { local s=0 p; for p in "$@"; do s=$((s + $(proc_peak_kib $p))); done; echo $s; }

table=$tmp/table.md
pairs_env=""
[ "$pairs" = 1 ] || pairs_env="PAIRS=$pairs "
sockets_env=""
[ -z "$sockets" ] || sockets_env="SOCKETS=$sockets "
short=""
{
  echo "Command: \`${pairs_env}${sockets_env}bench/live/run.sh BUILD_DIR ${rates[*]}\` (SECONDS_PER_RATE=$seconds, GEN_THREADS=$gen_threads${pairs_env:+ per pair}${DISK_STRESS:+, DISK_STRESS=$DISK_STRESS STRESS_MIB=${STRESS_MIB:-512}}, one run a rate)."
  echo "Machine: $(machine_line) at the start."
  echo
  echo "| asked frames/s | offered frames/s, agent's run | offered frames | agent lost (in kernel) | agent CPU µs/frame | agent peak RSS MiB | offered frames/s, tcpdump's run | tcpdump\\|socat lost (in kernel) | tcpdump\\|socat CPU µs/frame | tcpdump\\|socat peak RSS MiB | CPU agent / tcpdump\\|socat |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$table"

filter="tcp and ((host 10.77.0.2 and (port 5432)))"
for rate in "${rates[@]}"; do
  n=$((rate * seconds))

  # The agent, forwarding to the sink.
  disk_stress start
  ip netns exec $cap "$build/bin/orv-engine-sink" --listen "$engine_addr:$engine_port" \
    --ready-file "$tmp/sink.ready" >"$tmp/sink.json" 2>"$tmp/sink.err" &
  sink=$!
  wait_for "$tmp/sink.err" listening
  ip netns exec $cap "$app/bin/pellorn" -s 2>"$tmp/agent.log" &
  agent=$!
  for i in "${ifaces[@]}"; do wait_for "$tmp/agent.log" "pcap_open($i)" 30; done
  wait_for "$tmp/agent.log" "Succeed!"
  [ "$pairs" = 1 ] && [ "${sockets:-1}" = 1 ] || wait_for "$tmp/agent.log" "starting capture modules completed"
  grep -q "Monitoring $pairs interface" "$tmp/agent.log" || { say "the agent does not monitor ${ifaces[*]}"; cat "$tmp/agent.log" >&2; exit 1; }
  sleep 0.5
  c0=$(cpu_ns $agent)
  offered=$(offer "$rate" "$n")
  achieved=$(json "$tmp/gen.json" rate)
  # Both captures are charged the same window: the frames' time and 1.5 s after, which
  # covers the last block's read time-out (0.5 s for the agent, 1 s for tcpdump).
  sleep 1.5
  c1=$(cpu_ns $agent)
  # The upload task wakes at least every 3 s: by then the last frames are at the sink.
  sleep 2
  a_rss=$(proc_peak_kib $agent)
  kill -TERM $agent
  wait $agent || true
  disk_stress stop
  kill -TERM $sink
  wait $sink || true
  a_got=$(json "$tmp/sink.json" frames)
  # The agent's own account at its stop: where the frames it did not deliver were lost.
  a_totals=$(cat "$tmp/agent.log" $(find "$app" -name "*.log*") 2>/dev/null | grep -a -F "[Total    ]:" | tail -1 | sed "s/^.*\\[Total    \\]: //" || true)
  say "rate $rate: agent: $a_totals"
  if [ "${DISK_STRESS:-0}" = 1 ]; then
    # From the first device's "Succeed!" (it is open) to the start's last line (every
    # capture thread has started).
    python3 - "$tmp/agent.log" <<'PY' >&2
import datetime, sys
t = {}
for line in open(sys.argv[1], errors="replace"):
    for key in ("Succeed!", "starting capture modules completed"):
        if key in line and key not in t:
            t[key] = datetime.datetime.fromisoformat(" ".join(line.split()[:2]))
if len(t) == 2:
    ms = (t["starting capture modules completed"] - t["Succeed!"]).total_seconds() * 1e3
    print(f"live: device open before the capture threads ran: {ms:.0f} ms")
PY
  fi
  grep -a -E "drop packet|took no more|dropped by the node client" "$tmp/agent.log" | tail -3 >&2 || true
  a_cpu=$(awk -v a="$c0" -v b="$c1" -v n="$offered" 'BEGIN { printf "%.3f", (b - a) / 1e3 / n }')
  a_kern=$(echo "$a_totals" | sed -n 's/.* \([0-9]*\) dropped by kernel.*/\1/p')

  # tcpdump -w - | socat into a TCP receiver (AGENT_ONLY=1: the agent's columns alone).
  offered_t=0 t_got=0 t_kern=0 t_cpu=0 t_rss=0 achieved_t=0
  if [ "${AGENT_ONLY:-0}" != 1 ]; then
    # One pipeline per capture end: receiver, forwarding socat, tcpdump.
    tds=() fwds=() recvs=()
    for k in "${!ifaces[@]}"; do
      port=$((43780 + k))
      ip netns exec $cap socat -u -b 262144 TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr OPEN:"$tmp/recv$k.pcap",creat,trunc \
        2>"$tmp/recv$k.err" &
      recvs+=($!)
      for _ in $(seq 100); do incap ss -Hltn "sport = :$port" | grep -q . && break; sleep 0.05; done
      rm -f "$tmp/td$k.fifo"
      mkfifo "$tmp/td$k.fifo"
      ip netns exec $cap socat -u -b 262144 OPEN:"$tmp/td$k.fifo" TCP:127.0.0.1:$port &
      fwds+=($!)
      ip netns exec $cap tcpdump -i "${ifaces[k]}" -s 65535 -w "$tmp/td$k.fifo" "$filter" 2>"$tmp/td$k.err" &
      tds+=($!)
      wait_for "$tmp/td$k.err" "listening on"
    done
    sleep 0.5
    t0=$(cpu_ns "${tds[@]}" "${fwds[@]}")
    offered_t=$(offer "$rate" "$n")
    achieved_t=$(json "$tmp/gen.json" rate)
    sleep 1.5
    t1=$(cpu_ns "${tds[@]}" "${fwds[@]}")
    t_rss=$(rss_sum "${tds[@]}" "${fwds[@]}")
    kill -INT "${tds[@]}"
    for p in "${tds[@]}" "${fwds[@]}" "${recvs[@]}"; do wait "$p" || true; done
    t_got=0 t_kern=0
    for k in "${!ifaces[@]}"; do
      t_got=$((t_got + ($(stat -c %s "$tmp/recv$k.pcap") - 24) / 76))  # 16-byte record header + 60
      d=$(sed -n 's/^\([0-9]*\) packets dropped by kernel.*/\1/p' "$tmp/td$k.err")
      t_kern=$((t_kern + ${d:-0}))
    done
    t_cpu=$(awk -v a="$t0" -v b="$t1" -v n="$offered_t" 'BEGIN { printf "%.3f", (b - a) / 1e3 / n }')
  fi
  say "rate $rate: agent got $a_got of $offered, tcpdump|socat $t_got of $offered_t (kernel drops $t_kern)"

  awk -v r="$rate" -v ach="$achieved" -v o="$offered" -v ag="$a_got" -v ak="${a_kern:-0}" -v ac="$a_cpu" \
    -v ar="$a_rss" -v ot="$offered_t" -v tg="$t_got" -v tk="${t_kern:-0}" -v tc="$t_cpu" -v tr="$t_rss" \
    -v only="${AGENT_ONLY:-0}" -v acht="$achieved_t" 'BEGIN {
    printf "| %d | %.0f | %d | %d (%d) | %.3f | %.1f | ", r, ach, o, o - ag, ak, ac, ar / 1024
    if (only == 1) print "- | - | - | - | - |"
    else printf "%.0f | %d (%d) | %.3f | %.1f | %.2f |\n", acht, ot - tg, tk, tc, tr / 1024,
      (tc > 0 ? ac / tc : 0) }' >>"$table"
  # A rate the generator fell short of (below 95 %) was not offered, whatever was lost.
  short+=$(awk -v r="$rate" -v a="$achieved" -v t="$achieved_t" -v only="${AGENT_ONLY:-0}" \
    -v sep="${short:+; }" 'BEGIN {
    if (a < 0.95 * r || (only != 1 && t < 0.95 * r))
      printf "%s%d (%.0f in the agent'"'"'s run%s)", sep, r, a, only == 1 ? "" : sprintf(", %.0f in tcpdump'"'"'s", t) }')
done
{
  echo
  if [ -n "$short" ]; then
    echo "Not offered at the rate asked (the generator kept below 95 % of it): $short."
  else
    echo "Every rate asked was offered (the generator kept 95 % of it or more)."
  fi
  echo
  if [ "$pairs" = 1 ]; then
    echo "Frames lost count every offered frame (received on orvc0) that did not reach the sink or the"
    echo "receiver, kernel drops included; the generator sends every frame it is asked to (it retries"
    echo "what the kernel refuses), so the offered count equals RATE × SECONDS, but at the rate it"
    echo "could keep (\"offered frames/s\": frames over the generator's time, in each capture's own"
    echo "run). With a capture socket on orvc0 the kernel takes that socket's lock for every frame it"
    echo "receives, from every sending processor, which holds the generator near 2 M frames/s on this"
    echo "machine whatever the number of senders (alone it reaches 3.5-4 M)."
    echo "The agent's configured memory: a 32 MiB packet ring (its pages become resident as records"
    echo "reach them: 17-19 MiB while the upload keeps up, since the ring starts again at its"
    echo "beginning once the reader is past its half), a 32 MiB kernel capture buffer"
    echo "(CAPTURE/KERNEL_BUFFER, resident once the kernel has cycled through it) and the node"
    echo "client's 16 MiB queue: peak RSS within their sum + 16 MiB is the bound."
    [ "${sockets:-1}" = 1 ] || echo "With SOCKETS=$sockets (CAPTURE/SOCKETS) orvc0 is captured on $sockets sockets sharing its flows, a capture thread each; the ring budget is the same 32 MiB shared by their $sockets rings, the kernel buffer is per socket ($sockets × 32 MiB), and the kernel drops are those of the $sockets sockets summed."
  else
    echo "Two veth pairs, a generator on each offering half of the rate asked, both at once. Frames"
    echo "lost count every offered frame (received on orvc0 or orvc1) that did not reach the sink"
    echo "or the two receivers, kernel drops included; \"offered frames/s\" is both generators'"
    echo "frames over the longer one's time, in each capture's own run. The tcpdump|socat columns"
    echo "are two pipelines, one per interface: frames lost summed, CPU and peak RSS of the two"
    echo "tcpdump and the two forwarding socat processes summed."
    echo "The agent's configured memory: one 32 MiB packet ring shared between the monitored"
    echo "interfaces (16 MiB each), a 32 MiB kernel capture buffer per interface"
    echo "(CAPTURE/KERNEL_BUFFER: 64 MiB) and the node client's 16 MiB queue: peak RSS within their"
    echo "sum + 16 MiB (128 MiB) is the bound."
    [ "${sockets:-1}" = 1 ] || echo "With SOCKETS=$sockets (CAPTURE/SOCKETS) each interface is captured on $sockets sockets sharing its flows, a capture thread each; the ring budget is the same 32 MiB shared by all $((2 * sockets)) rings, the kernel buffer is per socket ($((2 * sockets)) × 32 MiB), and the kernel drops are those of all sockets summed."
  fi
} >>"$table"
cat "$table"
section=live
[ "${sockets:-1}" = 1 ] || section=live-sockets
[ "$pairs" = 1 ] || section=live-pairs
[ "$doc" = none ] || doc_section "$doc" $section "$table"
