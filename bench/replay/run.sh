#!/usr/bin/env bash
# bench/replay/run.sh [BUILD_DIR] [FRAMES]: replays one synthetic database-like capture
# through the agent's road into orv-engine-sink, and the same file through
# "tcpdump -r FILE -w - | socat" into a TCP receiver and through "tcpdump -r FILE -w
# /dev/null"; prints frames per second, MB/s and the ratios.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
frames=${2:-2000000}
for tool in tcpdump socat; do
  command -v $tool >/dev/null || { echo "replay: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"; jobs -p | xargs -r kill 2>/dev/null || true' EXIT
cap=$work/db.pcap
"$build/bin/orv-replay-gen" "$cap" "$frames"
bytes=$(stat -c %s "$cap")
echo "replay: $frames frames, $((bytes / 1048576)) MiB of capture file"

now() { date +%s.%N; }
rate() { awk -v n="$1" -v b="$2" -v s="$3" 'BEGIN { printf "%10.0f frames/s %8.1f MB/s %7.3f s", n / s, b / s / 1e6, s }'; }

# The road: device -> ring -> upload -> node client -> sink.
"$build/bin/orv-engine-sink" --listen 127.0.0.1:0 --ready-file "$work/ready" --count "$frames" \
  >"$work/sink.json" 2>"$work/sink.err" &
sink=$!
for _ in $(seq 500); do [ -s "$work/ready" ] && break; sleep 0.01; done
port=$(sed 's/.*://' "$work/ready")
t0=$(now)
"$build/bin/orv-replay-road" "$cap" 127.0.0.1 "$port" "$frames" >"$work/road.json"
wait $sink
t1=$(now)
road_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
got=$(sed 's/.*"frames":\([0-9]*\).*/\1/' "$work/sink.json")

# tcpdump into a TCP receiver through socat.
port2=$(( (RANDOM % 20000) + 30000 ))
socat -u TCP-LISTEN:$port2,bind=127.0.0.1,reuseaddr OPEN:/dev/null &
recv=$!
sleep 0.2
t0=$(now)
tcpdump -r "$cap" -w - 2>/dev/null | socat -u - TCP:127.0.0.1:$port2
wait $recv
t1=$(now)
pipe_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')

t0=$(now)
tcpdump -r "$cap" -w /dev/null 2>/dev/null
t1=$(now)
plain_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')

echo "road (agent -> sink):       $(rate "$frames" "$bytes" "$road_s")  delivered $got of $frames"
echo "tcpdump | socat -> TCP:     $(rate "$frames" "$bytes" "$pipe_s")"
echo "tcpdump -w /dev/null:       $(rate "$frames" "$bytes" "$plain_s")"
awk -v r="$road_s" -v p="$pipe_s" -v q="$plain_s" 'BEGIN {
  printf "ratio road/pipeline: %.2fx   road/plain read: %.2fx (speed; above 1 is faster)\n", p / r, q / r }'
echo "road counters: $(cat "$work/road.json")"
[ "$got" = "$frames" ] || { echo "replay: frames lost" >&2; exit 1; }
