# Helpers shared by the benchmark scripts (sourced, not run).

# proc_cpu PID: user + system CPU seconds the process has used so far (all its threads).
proc_cpu() {
  awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / t }' "/proc/$1/stat"
}

# proc_peak_kib PID: the process's peak resident set size in KiB.
proc_peak_kib() {
  sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"
}

# median VALUE...: the median of the values (the mean of the middle two for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# machine_line: one line about this machine and its load, for the tables.
machine_line() {
  local cpu
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
  printf '%s, %s CPUs, %s, load average %s' "$cpu" "$(nproc)" "$(uname -sr)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# doc_section FILE NAME TEXT_FILE: replaces the part of FILE between the lines
# "<!-- NAME:begin -->" and "<!-- NAME:end -->" with the text of TEXT_FILE; the markers
# and the text are appended when FILE lacks them.
doc_section() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
path, name, text_file = sys.argv[1:4]
begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
text = open(text_file).read().rstrip("\n") + "\n"
doc = open(path).read() if os.path.exists(path) else "# Performance\n"
if begin in doc and end in doc:
    head, rest = doc.split(begin, 1)
    doc = head + begin + "\n" + text + end + rest.split(end, 1)[1]
else:
    doc = doc.rstrip("\n") + "\n\n" + begin + "\n" + text + end + "\n"
tmp = path + ".tmp"
open(tmp, "w").write(doc)
os.replace(tmp, path)
PY
}

# agent_setup BUILD WORK DC_ADDR ENGINE_ADDR ENGINE_PORT POLICY_ITEMS [PREFIX...]: what a
# registered agent needs, in WORK: test certificates (certs/), a data-center simulator on
# DC_ADDR (state in dc/) whose policy names the engine ENGINE_ADDR and holds the extra
# POLICY_ITEMS (JSON list items, each followed by a comma), started with PREFIX (such as
# "ip netns exec NS") and waited for, its pid in dcenter_pid; and an installation root
# app/ with pellorn, its libraries and a configuration registered with the simulator
# (log level 6: the benchmarks read the boot log's lines).
agent_setup() {
  local build=$1 work=$2 dc=$3 engine=$4 port=$5 items=$6
  shift 6
  "$top/scripts/mkcerts" "$work/certs" "$dc" >/dev/null
  mkdir -p "$work/dc/config" "$work/app/bin" "$work/app/lib" "$work/app/etc"
  cat >"$work/dc/policy.json" <<JSON
[
  {"type": 0, "nod_id": "1", "nod_name": "bench-engine", "nod_ip": "$engine",
   "nod_port": "43778", "nod_ssid": "bench-engine-ssid", "is_builtin": false},
  {"type": 2, "pause_on_heavy": "0", "heavy_threshold": "90", "heavy_duration": "60",
   "resume_on_light": "0", "light_threshold": "30", "light_duration": "60"},
  $items
  {"type": 8, "nod_name": "bench-agent", "remarks": "benchmark"}
]
JSON
  "$@" "$build/bin/orv-dcenter" --listen "$dc" --state "$work/dc" \
    --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
    --client-ca "$work/certs/ca.pem" --log "$work/dc-requests.log" --ready "$work/dc.ready" \
    >"$work/dc.out" 2>&1 &
  dcenter_pid=$!
  for _ in $(seq 100); do [ -s "$work/dc.ready" ] && break; sleep 0.1; done
  [ -s "$work/dc.ready" ] || { echo "orv-dcenter did not start: $(cat "$work/dc.out")" >&2; return 1; }
  cp "$build/bin/pellorn" "$work/app/bin/"
  cp "$build"/lib/*.so* "$work/app/lib/"
  cp "$work/certs/agent.pem" "$work/certs/ca.pem" "$work/app/etc/"
  cat >"$work/app/etc/pellorn.cfg" <<CFG
[LOG]
LOG_LEVEL=6
[LOCAL_NODE]
NAME=bench-agent
[UPPER_NODE]
HOST=$dc
REGISTERED=1
[ENGINE_NODE]
DATA_PORT=$port
[SERVICES]
PELLORN=1
CFG
}

# veth_pair GEN_NS CAP_NS: two new network namespaces joined by a veth pair, orvg0 in
# GEN_NS and orvc0 in CAP_NS, both up, loopback up, IPv6 off.
veth_pair() {
  ip netns add "$1"
  ip netns add "$2"
  ip link add orvg0 netns "$1" type veth peer name orvc0 netns "$2"
  local ns
  for ns in "$1" "$2"; do
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  done
  ip -n "$1" link set orvg0 up
  ip -n "$2" link set orvc0 up
}
