#!/usr/bin/env bash
# bench/replay/upload-cost.sh [BUILD_DIR] [FRAMES]: instructions per frame of the agent's
# upload path, from the ring to the socket.
#
# bench/replay/run.sh replays a capture of FRAMES frames (default 100000) with the policy
# that passes every frame, the agent under callgrind collecting only inside the upload
# task's loop (AgentPktupdTask::Run and all it calls: taking records off the ring, framing,
# the node client's queue, the socket writes and the acknowledgements). The instructions
# counted in the timed run, over the frames the sink received, are the upload path's per
# frame (the loop's idle sweeps while the agent starts are among them: a few thousand
# instructions); the functions costing most follow. Only the process's own instructions are counted: the
# system calls' work in the kernel is not (see a cpu-clock profile for that).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
frames=${2:-100000}
command -v valgrind >/dev/null || { echo "upload-cost: valgrind is not installed" >&2; exit 1; }
out=$(mktemp -d /tmp/bench-upload-cost.XXXXXX)
trap 'rm -rf "$out"' EXIT

wrap="valgrind --tool=callgrind --callgrind-out-file=$out/cg.%p --separate-threads=yes"
wrap+=" --collect-atstart=no --toggle-collect=AgentPktupdTask::Run*"
AGENT_WRAP=$wrap POLICIES=all AGENT_ONLY=1 \
  "$top/bench/replay/run.sh" "$build" "$frames" 1 >"$out/run.out" 2>&1 ||
  { cat "$out/run.out" >&2; exit 1; }
# run.sh's agent runs, oldest first: one that stops at the first frame, a check run and
# the timed run of all frames, which is the one counted.
mapfile -t pids < <(ls -tr "$out"/cg.* | sed 's,.*/cg\.\([0-9]*\).*,\1,' | uniq)
[ ${#pids[@]} -ge 1 ] || { echo "upload-cost: no callgrind output" >&2; cat "$out/run.out" >&2; exit 1; }
python3 - "$out" "${pids[-1]}" "$frames" <<'PY'
import glob, sys
out, pid, frames = sys.argv[1], sys.argv[2], int(sys.argv[3])
run = 0
for f in glob.glob(f"{out}/cg.{pid}-*"):
    for line in open(f):
        if line.startswith("totals:"):
            run += int(line.split()[1])
print(f"upload path: {run} instructions for {frames} frames: {run / frames:.0f} instructions a frame")
PY
echo "Most costly functions of the run of $frames frames (own instructions a frame):"
for f in "$out"/cg."${pids[-1]}"-*; do
  grep -qE '^totals: [1-9]' "$f" || continue
  callgrind_annotate --inclusive=no "$f" 2>/dev/null | sed -n '/file:function/,$p' | sed -n '3,22p' |
    awk -v n="$frames" '{ v = $1; gsub(",", "", v); $1 = ""; $2 = ""; printf "%8.1f %s\n", v / n, $0 }'
done
