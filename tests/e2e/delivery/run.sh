#!/usr/bin/env bash
# tests/e2e/delivery/run.sh BUILD_DIR [SCENARIO...]: acknowledged delivery end to end, live.
#
# In a network namespace "cap" of its own: orv-dcenter with a policy that monitors the veth
# end orvc0 and the endpoint 10.77.0.2:5432, orv-engine-sink (with --state, so that it
# keeps what it holds across its restarts) and a registered `pellorn -s` forwarding to it;
# tcpdump captures orvc0 with the same filter. From namespace "gen" orv-bench-pktgen offers
# RATE frames/s for DURATION seconds. Scenarios (default: all four):
#   kills     the sink is killed (-9) and restarted KILLS times, down DOWN_MIN..DOWN_MAX s;
#             the sink's frames must equal tcpdump's, frame for frame, with no duplicate
#             stored (dup 0: what the sink held is not sent again)
#   tls       the same over CHAN 2
#   small     the same with a 1 MiB spool (memory and disk): the frames missing at the sink
#             must be exactly the agent's dropped count, as its log and statistics line say
#   agentkill the sink goes away, the agent is killed (-9) while it spools, a record of its
#             spool file is torn; a new agent delivers the spooled frames: all but the torn
#             one, which is reported
#   drain     (not in the default list) a figure, no test: the sink is away for half of
#             DURATION at RATE, then back while the traffic goes on; prints the frames per
#             second delivered from the spool until the sink caught up with the traffic
# Every stop of the agent (SIGTERM) must end within 5 s. Sizes from the environment: RATE
# (50000), DURATION (60), KILLS (10), DOWN_MIN (1), DOWN_MAX (10). Root only; touches nothing
# outside its namespaces. Prints one summary line per scenario; exits 1 on a failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
. "$top/bench/common.sh"
build=$(cd "${1:?usage: run.sh BUILD_DIR [SCENARIO...]}" && pwd)
shift
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(kills tls small agentkill)
rate=${RATE:-50000} seconds=${DURATION:-60} kills=${KILLS:-10}
down_min=${DOWN_MIN:-1} down_max=${DOWN_MAX:-10}
. "$top/tests/support/prerequisite.sh"
[ "$(id -u)" = 0 ] || skip_missing "delivery: root"
for t in tcpdump ip python3 openssl; do
  command -v $t >/dev/null || skip_missing "delivery: $t (scripts/packages.txt)"
done
say() { echo "delivery: $*" >&2; }

tmp=$(mktemp -d /tmp/e2e-delivery.XXXXXX)
gen=orvdgen$$ cap=orvdcap$$
cleanup() {
  ip netns pids $cap 2>/dev/null | xargs -r kill -9 2>/dev/null || true
  ip netns pids $gen 2>/dev/null | xargs -r kill -9 2>/dev/null || true
  sleep 0.2
  ip netns del $gen 2>/dev/null || true
  ip netns del $cap 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT
veth_pair $gen $cap
# ip netns exec execs its command: started with & directly, $! is the program's own pid.

dc_addr=127.0.98.1 engine_addr=127.0.98.2 engine_port=43779
"$top/scripts/mkcerts" "$tmp/certs" "$dc_addr" "$engine_addr" >/dev/null
mkdir -p "$tmp/dc/config"
cat >"$tmp/dc/policy.json" <<EOF
[
  {"type": 0, "nod_id": "1", "nod_name": "e2e-engine", "nod_ip": "$engine_addr",
   "nod_port": "43778", "nod_ssid": "e2e-engine-ssid", "is_builtin": false},
  {"type": 2, "pause_on_heavy": "0", "heavy_threshold": "90", "heavy_duration": "60",
   "resume_on_light": "0", "light_threshold": "30", "light_duration": "60"},
  {"type": 4, "t_sys_if": [{"if_key": "orvc0", "if_type": "1", "if_attr": ""}]},
  {"type": 8, "nod_name": "e2e-agent", "remarks": "tests/e2e/delivery"}
]
EOF
echo '[{"ip": "10.77.0.2", "port": 5432}]' >"$tmp/dc/config/monit_endpoint.json"
ip netns exec $cap "$build/bin/orv-dcenter" --listen "$dc_addr" --state "$tmp/dc" \
  --cert "$tmp/certs/server.pem" --key "$tmp/certs/server.key" \
  --client-ca "$tmp/certs/ca.pem" --log "$tmp/dc-requests.log" --ready "$tmp/dc.ready" \
  >"$tmp/dc.out" 2>&1 &
for _ in $(seq 100); do [ -s "$tmp/dc.ready" ] && break; sleep 0.1; done
[ -s "$tmp/dc.ready" ] || { say "orv-dcenter did not start: $(cat "$tmp/dc.out")"; exit 1; }

filter="tcp and ((host 10.77.0.2 and (port 5432)))"
wait_for() {  # wait_for FILE TEXT [SECONDS]
  local i
  for ((i = 0; i < ${3:-30} * 10; i++)); do grep -q -F "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  say "timed out waiting for '$2' in $1"
  tail -20 "$1" >&2
  return 1
}
frames_of() { python3 "$top/tests/e2e/delivery/pcapcmp.py" count "$1"; }

# An installation root for one scenario: CHAN, SPOOL_SIZE.
make_app() {
  app=$tmp/app-$1
  rm -rf "$app"
  mkdir -p "$app/bin" "$app/lib" "$app/etc"
  cp "$build/bin/pellorn" "$app/bin/"
  cp "$build"/lib/*.so* "$app/lib/"
  cp "$tmp/certs/agent.pem" "$tmp/certs/ca.pem" "$app/etc/"
  cat >"$app/etc/pellorn.cfg" <<EOF
[LOG]
LOG_LEVEL=6
[LOCAL_NODE]
NAME=e2e-agent
SSID=e2e-agent-ssid
[UPPER_NODE]
HOST=$dc_addr
REGISTERED=1
[ENGINE_NODE]
DATA_PORT=$engine_port
CHAN=$2
SPOOL_SIZE=$3
[SERVICES]
PELLORN=1
EOF
}

sink_pid=
start_sink() {  # start_sink CHAN: the sink on its state, in the background
  local tls=()
  [ "$1" = 2 ] && tls=(--tls-cert "$tmp/certs/server.pem" --tls-key "$tmp/certs/server.key" --tls-ca "$tmp/certs/ca.pem")
  rm -f "$work/sink.ready"
  ip netns exec $cap "$build/bin/orv-engine-sink" --listen "$engine_addr:$engine_port" --pcap-out "$work/sink.pcap" \
    --state "$work/sink.state" --ready-file "$work/sink.ready" "${tls[@]}" \
    >>"$work/sink.json" 2>>"$work/sink.err" &
  sink_pid=$!
  for _ in $(seq 200); do [ -s "$work/sink.ready" ] && return 0; sleep 0.05; done
  say "the sink did not start"; tail "$work/sink.err" >&2; return 1
}
agent_pid=
start_agent() {
  ip netns exec $cap "$app/bin/pellorn" -s -p 1 2>>"$work/agent.log" &
  agent_pid=$!
  wait_for "$work/agent.log" "pcap_open(orvc0)" 60
}
stop_agent() {  # SIGTERM; fails when the agent takes longer than 5 s
  local t0 t1
  t0=$(date +%s.%N)
  kill -TERM $agent_pid
  wait $agent_pid || true
  t1=$(date +%s.%N)
  stop_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  awk -v s="$stop_s" 'BEGIN { exit !(s < 5) }' || { say "the agent took ${stop_s}s to stop"; return 1; }
}
start_tcpdump() {
  ip netns exec $cap tcpdump -i orvc0 -s 65535 -U -w "$work/td.pcap" "$filter" 2>"$work/td.err" &
  td_pid=$!
  wait_for "$work/td.err" "listening on"
}
stop_tcpdump() {
  kill -INT $td_pid
  wait $td_pid || true
  local kd
  kd=$(sed -n 's/^\([0-9]*\) packets dropped by kernel.*/\1/p' "$work/td.err")
  [ "${kd:-0}" = 0 ] || { say "tcpdump lost $kd frames in the kernel: no comparison possible"; return 1; }
}
offer() { ip netns exec $gen "$build/bin/orv-bench-pktgen" orvg0 "$rate" "$((rate * seconds))" 1 >"$work/gen.json"; }
# Waits until the sink holds N frames (at most 120 s).
wait_frames() {
  local i
  for ((i = 0; i < 600; i++)); do
    [ "$(frames_of "$work/sink.pcap")" -ge "$1" ] && return 0
    sleep 0.2
  done
  say "the sink holds $(frames_of "$work/sink.pcap") of $1 frames"
  return 1
}
agent_counts() {  # "delivered dropped spooled resent held" of the agent's last close
  sed -n 's/.*closed, \([0-9]*\) message(s) delivered, \([0-9]*\) dropped, \([0-9]*\) spooled for the next run, \([0-9]*\) sent again, \([0-9]*\) not sent.*/\1 \2 \3 \4 \5/p' "$work/agent.log" | tail -1
}

run_kills() {  # run_kills CHAN SPOOL_MB
  local chan=$1 spool=$2 name=$3
  work=$tmp/$name
  mkdir -p "$work"
  make_app "$name" "$chan" "$spool"
  start_sink "$chan"
  start_tcpdump
  start_agent
  sleep 1
  offer &
  local gen_pid=$! k up down
  for ((k = 0; k < kills; k++)); do
    up=$(awk -v r=$RANDOM 'BEGIN { printf "%.1f", 2 + (r % 20) / 10 }')
    down=$(awk -v r=$RANDOM -v a="$down_min" -v b="$down_max" 'BEGIN { printf "%.1f", a + (r % 1000) / 1000 * (b - a) }')
    sleep "$up"
    kill -9 $sink_pid
    wait $sink_pid 2>/dev/null || true
    sleep "$down"
    start_sink "$chan"
  done
  wait $gen_pid
  sleep 1
  local expected
  expected=$(frames_of "$work/td.pcap")
  if [ "$spool" -gt 1 ]; then
    wait_frames "$expected"
  else
    # What it could not hold it dropped: wait until its statistics show nothing spooled.
    local i held=1
    for ((i = 0; i < 600 && held != 0; i++)); do
      sleep 0.2
      held=$(grep -F '[Total    ]' "$work/agent.log" | tail -1 | sed -n 's/.* dropped by kernel, \([0-9]*\) spooled.*/\1/p')
      held=${held:-1}
    done
  fi
  stop_agent
  stop_tcpdump
  kill -TERM $sink_pid
  wait $sink_pid || true
  local counts summary
  counts=$(agent_counts)
  read -r a_delivered a_dropped a_spooled a_resent a_held <<<"$counts"
  summary=$(tail -1 "$work/sink.json")
  python3 "$top/tests/e2e/delivery/pcapcmp.py" compare "$work/td.pcap" "$work/sink.pcap" \
    "$summary" "$a_dropped" "$name" "$work/agent.log" "rate=$rate seconds=$seconds kills=$kills stop=${stop_s}s resent=$a_resent already_held=$a_held"
}

run_agentkill() {
  work=$tmp/agentkill
  mkdir -p "$work"
  make_app agentkill 1 512
  start_sink 1
  start_tcpdump
  start_agent
  sleep 1
  kill -9 $sink_pid
  wait $sink_pid 2>/dev/null || true
  offer
  sleep 4  # the agent writes its tail to the spool at its next flush
  kill -9 $agent_pid
  wait $agent_pid 2>/dev/null || true
  stop_tcpdump
  local last
  last=$(ls "$app/var/spool/"*.spool | tail -1)
  truncate -s -5 "$last"  # a crash in the middle of the last record
  start_sink 1
  mv "$work/agent.log" "$work/agent.log.1"
  start_agent
  local expected
  expected=$(frames_of "$work/td.pcap")
  wait_frames $((expected - 1))
  stop_agent
  kill -TERM $sink_pid
  wait $sink_pid || true
  grep -q "is torn" "$work/agent.log" || { say "the torn record was not reported"; return 1; }
  python3 "$top/tests/e2e/delivery/pcapcmp.py" compare "$work/td.pcap" "$work/sink.pcap" \
    "$(tail -1 "$work/sink.json")" torn agentkill "$work/agent.log" \
    "rate=$rate seconds=$seconds stop=${stop_s}s restored=$(grep -o '[0-9]* message(s) of an earlier run' "$work/agent.log" | head -1 | cut -d' ' -f1)"
}

run_drain() {
  work=$tmp/drain
  mkdir -p "$work"
  make_app drain 1 512
  start_sink 1
  start_agent
  sleep 1
  kill -9 $sink_pid
  wait $sink_pid 2>/dev/null || true
  local g0 gen_pid t0 f0 t1 f1 i total=$((rate * seconds))
  # The generator's frames are all 60 bytes: the sink's file size counts them.
  held_frames() { echo $(( ($(stat -c %s "$work/sink.pcap" 2>/dev/null || echo 24) - 24) / 76 )); }
  g0=$(date +%s.%N)
  offer &
  gen_pid=$!
  sleep $((seconds / 2))
  f0=$(held_frames)
  t0=$(date +%s.%N)
  start_sink 1
  for ((i = 0; i < 3000; i++)); do
    sleep 0.05
    f1=$(held_frames)
    t1=$(date +%s.%N)
    # Caught up: the sink holds what was offered until a tenth of a second ago.
    awk -v f="$f1" -v r="$rate" -v g="$g0" -v t="$t1" -v n="$total" \
      'BEGIN { w = r * (t - g - 0.1); if (w > n) w = n; exit !(f >= w) }' && break
  done
  wait $gen_pid
  stop_agent
  kill -TERM $sink_pid
  wait $sink_pid || true
  awk -v f0="$f0" -v f1="$f1" -v t0="$t0" -v t1="$t1" -v r="$rate" 'BEGIN {
    printf "delivery drain: %d frames delivered in %.2f s after the sink came back (its start included): %.0f frames/s from the spool while %d frames/s of live traffic went on\n",
      f1 - f0, t1 - t0, (f1 - f0) / (t1 - t0), r }'
}

fail=0
for s in "${scenarios[@]}"; do
  # In a subshell: a step that fails ends its scenario, not the others.
  case $s in
    kills) (set -e; run_kills 1 512 kills) || fail=1 ;;
    tls) (set -e; run_kills 2 512 tls) || fail=1 ;;
    small) (set -e; run_kills 1 1 small) || fail=1 ;;
    agentkill) (set -e; run_agentkill) || fail=1 ;;
    drain) (set -e; run_drain) || fail=1 ;;
    *) say "unknown scenario $s"; fail=1 ;;
  esac
done
exit $fail
