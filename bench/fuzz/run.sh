#!/usr/bin/env bash
# bench/fuzz/run.sh [SECONDS]: runs every fuzz harness for SECONDS (default one hour) on
# one core each, in parallel, fuzzing on after a crash, and writes the executions, the
# coverage and the crashes of each into docs/reliability.md (between the fuzz-results
# marks). Run by hand; new corpus entries stay in build-fuzz/fuzz/work/, crashing inputs
# in build-fuzz/fuzz/crashes/.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
seconds=${1:-3600}
build=${FUZZ_BUILD:-build-fuzz}
out=$top/$build/fuzz
doc=${RELIABILITY_DOC:-$top/docs/reliability.md}
started=$(date -u '+%Y-%m-%d %H:%M UTC')

rc=0
FUZZ_KEEP_GOING=1 FUZZ_BUILD=$build scripts/fuzz "$seconds" || rc=$?

table=$(mktemp)
{
  echo "Run of $started: each harness ${seconds} s on one core (\`bench/fuzz/run.sh\`, libFuzzer"
  echo "fork mode, clang $(clang --version | sed -n 's/.*clang version \([0-9.]*\).*/\1/p;q'), ASan + UBSan), $(nproc) cores."
  echo
  echo "| harness | executions | exec/s | edges covered | of instrumented | features | corpus | crashes |"
  echo "|---|---|---|---|---|---|---|---|"
  while IFS=$'\t' read -r h secs execs cov ft corp crashes _; do
    pcs=$(sed -n 's/.*PC tables (\([0-9]*\) PCs).*/\1/p' "$out/$h.log" | head -1)
    pct=$(awk -v c="$cov" -v p="${pcs:-0}" 'BEGIN { if (p > 0) printf "%.1f%%", 100 * c / p; else print "-" }')
    rate=$(awk -v e="$execs" -v s="$secs" 'BEGIN { printf "%d", e / s }')
    echo "| $h | $execs | $rate | $cov | $pct of ${pcs:-?} | $ft | $corp | $crashes |"
  done <"$out/summary.tsv"
  echo
  echo "Edges are counted over everything instrumented in the harness's process (the"
  echo "agent's libraries as well as the code under test)."
  found=$(find "$out/crashes" -type f | sort || true)
  if [ -n "$found" ]; then
    echo
    echo "Inputs that crashed (each is kept as a regression input under tests/fuzz/corpus/ once fixed):"
    echo
    sed "s|^$out/crashes/|- |" <<<"$found"
  fi
} >"$table"

python3 - "$doc" "$table" <<'PY'
import sys
doc, table = sys.argv[1], open(sys.argv[2]).read()
text = open(doc).read()
begin, end = '<!-- fuzz-results -->', '<!-- /fuzz-results -->'
a, b = text.index(begin) + len(begin), text.index(end)
open(doc, 'w').write(text[:a] + '\n' + table + text[b:])
PY
rm -f "$table"
echo "bench/fuzz: figures written to $doc"
exit $rc
