# Sourced by the shell tests: skip_missing WHAT... says what is missing and skips the test
# (exit 77, the tests' SKIP_RETURN_CODE), except under CI (ORV_CI=1, set by scripts/test),
# where every prerequisite is promised and a missing one fails the test.
skip_missing() {
  echo "missing prerequisite: $*" >&2
  if [ "${ORV_CI:-}" = 1 ]; then
    echo "prerequisite missing under CI (ORV_CI=1)" >&2
    exit 1
  fi
  exit 77
}
