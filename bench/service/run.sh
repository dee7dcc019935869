#!/usr/bin/env bash
# bench/service/run.sh [BUILD] [RUNS]: how long pellorn -s -D takes from SIGTERM (the
# service manager's stop control) to its exit, and from its start until the management
# modules run. The agent is registered with a data center that does not answer, so
# every stop also has to abort what is in flight.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-10}
[ -x "$build/bin/pellorn" ] || { echo "no $build/bin/pellorn" >&2; exit 1; }
work=$(mktemp -d /tmp/orv-bench-service-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/app/bin" "$work/app/lib" "$work/app/etc"
cp "$build/bin/pellorn" "$work/app/bin/"
cp "$build"/lib/*.so* "$work/app/lib/"
printf '[UPPER_NODE]\nHOST=127.77.0.1\nREGISTERED=1\n[LOG]\nLOG_LEVEL=6\n' >"$work/app/etc/pellorn.cfg"
ms() { echo $(($(date +%s%N) / 1000000)); }
starts=() stops=()
for ((r = 0; r < runs; r++)); do
  rm -f "$work/app/var/log/pellorn.bootlog"
  t0=$(ms)
  "$work/app/bin/pellorn" -s -D &
  pid=$!
  until grep -q "starting mgmt modules completed" "$work/app/var/log/pellorn.bootlog" 2>/dev/null; do
    sleep 0.01
  done
  t1=$(ms)
  sleep 1
  t2=$(ms)
  kill -TERM "$pid"
  wait "$pid" || { echo "run $r: exit status $?" >&2; exit 1; }
  t3=$(ms)
  starts+=($((t1 - t0)))
  stops+=($((t3 - t2)))
done
stat() { sort -n | awk '{a[NR]=$1} END {printf "min %d ms, median %d ms, max %d ms\n", a[1], a[int((NR+1)/2)], a[NR]}'; }
echo "pellorn -s -D, $runs runs ($build)"
echo "start to modules running: $(printf '%s\n' "${starts[@]}" | stat)"
echo "SIGTERM to exit:          $(printf '%s\n' "${stops[@]}" | stat)"
