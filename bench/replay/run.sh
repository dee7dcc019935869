#!/usr/bin/env bash
# bench/replay/run.sh [BUILD_DIR] [FRAMES] [RUNS]: the agent as a user runs it on a capture
# file, against tcpdump doing the same job.
#
# A synthetic database-like capture (FRAMES frames, default 2000000, about 400 bytes a frame)
# is replayed by a registered `pellorn -r FILE` that takes its policy from orv-dcenter and
# forwards to orv-engine-sink, once with a policy whose filter passes half the frames and
# once with one that passes them all. In the same run, interleaved, with the filter the
# agent compiled: `tcpdump -r FILE -w /dev/null FILTER`, `tcpdump -r FILE -w - FILTER | socat`
# (256 KiB blocks) into a TCP receiver, and `cat FILE > /dev/null`. RUNS (default 5) timed
# runs of each; the table gives medians: frames/s and MB/s of the capture file, the agent's
# speed as a multiple of each other's, CPU time per frame of the file and peak RSS.
# Before the timed runs one run per policy checks that the sink received exactly the frames
# tcpdump's filter passes, byte for byte (digest of the records).
#
# The agent's time runs from its "pcap_open" log line to the sink having the last frame; the
# others' from their start to their end (the receiver's, for the pipeline). The agent's CPU
# time leaves out what it spent up to its first frame in a one-frame run (start-up, TLS,
# policy). CPU and RSS of
# the pipeline are those of tcpdump and the forwarding socat together. The table goes to
# docs/performance.md unless PERF_DOC is "none" (or names another file).
#
# VS_BUILD=DIR also runs the agent of another build (say, of the code before a change) in
# turn with this one, each timed run of one followed by one of the other, and adds its row;
# VS_LABEL names it in the table (default: its directory). AGENT_ONLY=1 leaves out the
# tcpdump, pipeline and cat runs (a quicker comparison; its table is printed, not written).
# POLICIES="all" (or "half") runs only those policies. AGENT_WRAP="CMD ARGS" starts every
# agent under a profiler (say "perf record -e cpu-clock -g -o FILE --", or valgrind); its
# CPU and RSS figures are then those of the wrapper and the table is not written. SINK_WRAP
# does the same for every orv-engine-sink (the table is not written either).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
frames=${2:-2000000}
runs=${3:-5}
doc=${PERF_DOC:-$top/docs/performance.md}
policies=${POLICIES:-half all}
read -r -a wrap <<<"${AGENT_WRAP:-}"
read -r -a sink_wrap <<<"${SINK_WRAP:-}"
[ ${#wrap[@]} -eq 0 ] && [ ${#sink_wrap[@]} -eq 0 ] || doc=none
[ "${AGENT_ONLY:-0}" != 1 ] || doc=none
. "$top/bench/common.sh"
for tool in tcpdump socat python3 openssl; do
  command -v $tool >/dev/null || { echo "replay: $tool is not installed" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "replay: /usr/bin/time is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/bench-replay.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
say() { echo "replay: $*" >&2; }

# Loopback addresses of this run's own (several benchmarks may run at once).
net=127.$((100 + $$ % 100)).$((($$ / 100) % 250 + 1))
dc_addr=$net.1 engine_addr=$net.2 engine_port=43779

cap=$work/db.pcap
"$build/bin/orv-replay-gen" "$cap" "$frames"
bytes=$(stat -c %s "$cap")
say "$frames frames, $((bytes / 1048576)) MiB of capture file"

agent_setup "$build" "$work" "$dc_addr" "$engine_addr" "$engine_port" ""
pids+=($dcenter_pid)
app=$work/app
vs_build=${VS_BUILD:+$(cd "$VS_BUILD" && pwd)}
if [ -n "$vs_build" ]; then
  # The same installation with the other build's program and libraries.
  cp -r "$app" "$work/app-vs"
  cp "$vs_build/bin/pellorn" "$work/app-vs/bin/"
  rm -f "$work/app-vs/lib/"*.so*
  cp "$vs_build"/lib/*.so* "$work/app-vs/lib/"
fi

# Epoch seconds of the agent log's first line holding TEXT.
log_time() {
  local stamp
  stamp=$(grep -m1 -F "$2" "$1" | cut -c1-23)
  [ -n "$stamp" ] || return 1
  date -d "$stamp" +%s.%N
}

# agent_run N [PCAP_OUT [APP]]: one replay (of the installation APP, default app/) until
# the sink holds N frames; prints "seconds cpu_seconds peak_kib frames bytes".
agent_run() {
  local n=$1 out=${2:-} root=${3:-$app} sink agent t1 t0 cpu rss
  rm -f "$work/sink.ready" "$work/agent.log"
  "${sink_wrap[@]}" "$build/bin/orv-engine-sink" --listen "$engine_addr:$engine_port" --count "$n" \
    ${out:+--pcap-out "$out"} --ready-file "$work/sink.ready" >"$work/sink.json" 2>"$work/sink.err" &
  sink=$!
  for _ in $(seq 200); do [ -s "$work/sink.ready" ] && break; sleep 0.05; done
  "${wrap[@]}" "$root/bin/pellorn" -r "$cap" 2>"$work/agent.log" &
  agent=$!
  pids+=($agent)
  wait $sink || true
  t1=$(date +%s.%N)
  cpu=$(proc_cpu $agent)
  rss=$(proc_peak_kib $agent)
  kill -TERM $agent
  wait $agent || true
  t0=$(log_time "$work/agent.log" "pcap_open(") || { say "agent did not open $cap"; cat "$work/agent.log" >&2; exit 1; }
  python3 - "$work/sink.json" "$t0" "$t1" "$cpu" "$rss" <<'PY'
import json, sys
s = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
print(float(sys.argv[3]) - float(sys.argv[2]), sys.argv[4], sys.argv[5], s["frames"], s["bytes"])
PY
}

# timed CMD...: one run under /usr/bin/time; prints "seconds cpu_seconds peak_kib".
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f '%U %S %M' -o "$work/time.out" "$@" >/dev/null 2>"$work/cmd.err"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" '{ printf "%.6f %.3f %s\n", b - a, $1 + $2, $3 }' "$work/time.out"
}

# pipeline_run FILTER: tcpdump -w - | socat into a TCP receiver; "seconds cpu peak_kib".
pipeline_run() {
  local port recv t0 t1
  port=$((30000 + RANDOM % 20000))
  socat -u -b 262144 TCP-LISTEN:$port,bind=$engine_addr,reuseaddr OPEN:/dev/null &
  recv=$!
  for _ in $(seq 100); do
    ss -Hltn "sport = :$port" 2>/dev/null | grep -q . && break
    sleep 0.02
  done
  t0=$(date +%s.%N)
  /usr/bin/time -f '%U %S %M' -o "$work/td.time" tcpdump -r "$cap" -w - "$1" 2>/dev/null |
    /usr/bin/time -f '%U %S %M' -o "$work/socat.time" socat -u -b 262144 - TCP:$engine_addr:$port
  wait $recv
  t1=$(date +%s.%N)
  cat "$work/td.time" "$work/socat.time" | awk -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
    '{ cpu += $1 + $2; rss += $3 } END { printf "%s %.3f %d\n", s, cpu, rss }'
}

# Records of a pcap file without its 24-byte file header, as one digest.
records_digest() { tail -c +25 "$1" | md5sum | cut -d' ' -f1; }

table=$work/table.md
{
  echo "Command: \`bench/replay/run.sh BUILD_DIR $frames $runs\` (medians of $runs runs)."
  echo "Machine: $(machine_line) at the start."
  echo "Capture: $frames frames, $bytes bytes ($(awk -v b="$bytes" -v n="$frames" 'BEGIN { printf "%.0f", (b - 24) / n - 16 }') bytes a frame on average)."
  echo
  echo "| policy | command | frames/s | MB/s | agent's speed × | CPU ns/frame | peak RSS MiB | delivered |"
  echo "|---|---|---:|---:|---:|---:|---:|---|"
} >"$table"

scenario() {  # scenario NAME ENDPOINTS_JSON
  local name=$1 filter want want_bytes v i
  echo "$2" >"$work/dc/config/monit_endpoint.json.tmp"
  mv "$work/dc/config/monit_endpoint.json.tmp" "$work/dc/config/monit_endpoint.json"

  # The check run: which filter the agent compiled, and what the sink got for it.
  v=$(agent_run 1 "$work/probe.pcap")
  # What the agent spends before its first frame (start, TLS, policy) is not per frame.
  startup_cpu=$(cut -d' ' -f2 <<<"$v")
  filter=$(sed -n '/Open capture device.*filter:$/{n;p;q}' "$work/agent.log")
  [ -n "$filter" ] || { say "no filter in the agent's log"; cat "$work/agent.log" >&2; exit 1; }
  tcpdump -r "$cap" -w "$work/want.pcap" "$filter" 2>/dev/null
  want=$(tcpdump -r "$work/want.pcap" -qn 2>/dev/null | wc -l)
  want_bytes=$(($(stat -c %s "$work/want.pcap") - 24 - 16 * want))
  say "$name: filter \"$filter\" passes $want of $frames frames"
  v=$(agent_run "$want" "$work/got.pcap")
  local got_digest want_digest
  got_digest=$(records_digest "$work/got.pcap")
  want_digest=$(records_digest "$work/want.pcap")
  say "$name: check run: sink has $(cut -d' ' -f4 <<<"$v") frames, digest $got_digest (tcpdump's $want_digest)"
  if [ "$got_digest" != "$want_digest" ]; then
    say "$name: the frames at the sink differ from those the filter passes"
    exit 1
  fi

  local vs_startup_cpu=0
  [ -z "$vs_build" ] || vs_startup_cpu=$(agent_run 1 "" "$work/app-vs" | cut -d' ' -f2)

  local -a a_s a_c a_r v_s v_c v_r p_s p_c p_r q_s q_c q_r c_s c_c c_r delivered=()
  local plain_filter=$filter
  [ "$name" = all ] && plain_filter=""
  # vs_run: one timed run of the other build's agent.
  vs_run() {
    read -r s c r f b < <(agent_run "$want" "" "$work/app-vs")
    v_s+=($s) v_c+=($(awk -v c="$c" -v b="$vs_startup_cpu" 'BEGIN { print c - b }')) v_r+=($r)
    [ "$f" = "$want" ] && [ "$b" = "$want_bytes" ] || delivered+=("run $i of $vs_build: $f frames, $b bytes")
  }
  for ((i = 1; i <= runs; i++)); do
    # The two builds take turns at going first.
    [ -z "$vs_build" ] || ((i % 2)) || vs_run
    read -r s c r f b < <(agent_run "$want")
    a_s+=($s) a_c+=($(awk -v c="$c" -v b="$startup_cpu" 'BEGIN { print c - b }')) a_r+=($r)
    [ "$f" = "$want" ] && [ "$b" = "$want_bytes" ] || delivered+=("run $i: $f frames, $b bytes")
    [ -z "$vs_build" ] || ! ((i % 2)) || vs_run
    if [ "${AGENT_ONLY:-0}" = 1 ]; then
      say "$name run $i: agent ${a_s[-1]} s${vs_build:+, other build ${v_s[-1]} s}"
      continue
    fi
    read -r s c r < <(timed tcpdump -r "$cap" -w /dev/null $plain_filter)
    q_s+=($s) q_c+=($c) q_r+=($r)
    read -r s c r < <(pipeline_run "$filter")
    p_s+=($s) p_c+=($c) p_r+=($r)
    read -r s c r < <(timed sh -c "exec cat '$cap' > /dev/null")
    c_s+=($s) c_c+=($c) c_r+=($r)
    say "$name run $i: agent ${a_s[-1]} s${vs_build:+, other build ${v_s[-1]} s}, tcpdump ${q_s[-1]} s, pipeline ${p_s[-1]} s, cat ${c_s[-1]} s"
  done
  local as ps qs cs ok
  as=$(median "${a_s[@]}") ps=$(median "${p_s[@]}") qs=$(median "${q_s[@]}") cs=$(median "${c_s[@]}")
  ok="all $want, digest equal"
  [ ${#delivered[@]} -eq 0 ] || ok="SHORT: ${delivered[*]}"
  row() {  # row COMMAND SECONDS CPU RSS DELIVERED
    awk -v pol="$name ($want of $frames pass)" -v cmd="$1" -v s="$2" -v c="$3" -v r="$4" \
      -v n="$frames" -v b="$bytes" -v a="$as" -v d="$5" 'BEGIN {
      printf "| %s | %s | %.0f | %.1f | %.2f | %.0f | %.1f | %s |\n", pol, cmd, n / s, b / s / 1e6,
        s / a, c * 1e9 / n, r / 1024, d }'
  }
  {
    row "pellorn -r F → orv-engine-sink" "$as" "$(median "${a_c[@]}")" "$(median "${a_r[@]}")" "$ok"
    [ -z "$vs_build" ] ||
      row "the same, ${VS_LABEL:-build $vs_build}" "$(median "${v_s[@]}")" "$(median "${v_c[@]}")" "$(median "${v_r[@]}")" "$ok"
    if [ "${AGENT_ONLY:-0}" != 1 ]; then
      if [ -n "$plain_filter" ]; then
        row "tcpdump -r F -w /dev/null FILTER" "$qs" "$(median "${q_c[@]}")" "$(median "${q_r[@]}")" "-"
      else
        row "tcpdump -r F -w /dev/null" "$qs" "$(median "${q_c[@]}")" "$(median "${q_r[@]}")" "-"
      fi
      row "tcpdump -r F -w - FILTER \| socat → TCP" "$ps" "$(median "${p_c[@]}")" "$(median "${p_r[@]}")" "-"
      row "cat F > /dev/null" "$cs" "$(median "${c_c[@]}")" "$(median "${c_r[@]}")" "-"
    fi
  } >>"$table"
  [ ${#delivered[@]} -eq 0 ] || { say "$name: frames lost: ${delivered[*]}"; exit 1; }
}

for policy in $policies; do
  case $policy in
    half) scenario half '[{"ip": "10.0.0.5", "port": 3306}, {"ip": "10.0.0.5", "port": 5432}]' ;;
    all) scenario all '[{"ip": "10.0.0.5", "port": 0}]' ;;
    *) say "unknown policy $policy"; exit 1 ;;
  esac
done
{
  echo
  echo "\"agent's speed ×\" is the agent's frames/s over that command's: above 1 the agent is faster."
  echo "Policy \"all\" passes every frame through the agent's filter; tcpdump then runs without one."
} >>"$table"
cat "$table"
[ "$doc" = none ] || doc_section "$doc" replay "$table"
