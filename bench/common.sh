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
