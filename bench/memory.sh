#!/usr/bin/env bash
# Peak memory of the Release account tool on hostile input, measured from outside the process
# (the kernel's maximum resident set size, as /usr/bin/time -v reports it):
#   - one refresh line (the baseline),
#   - a 100 MB line without a line feed,
#   - 100,000 short lines.
# Usage: bench/memory.sh [path of QuorlenAccount]   (default build/release/QuorlenAccount, built
# with scripts/build release when missing). Not a test: it prints the figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$root/build/release/QuorlenAccount}
if [ ! -x "$tool" ]; then
  "$root/scripts/build" release >/dev/null
fi
if [ ! -x /usr/bin/time ]; then
  "$root/scripts/bootstrap"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# measure <name> <generator command...>: feeds the generator's output to the tool.
measure() {
  local name=$1
  shift
  # The generators end on SIGPIPE (yes | head): only the tool's status counts.
  set +o pipefail
  "$@" | /usr/bin/time -v -o "$work/time" "$tool" >"$work/out" 2>"$work/err" || true
  set -o pipefail
  local kib lines
  kib=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time")
  lines=$(wc -l <"$work/out")
  printf '%-34s %8.1f MiB peak RSS, %7d reply lines\n' "$name" "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" "$lines"
}

one_refresh() { printf '{"action":"refresh"}\n'; }
long_line() { head -c 104857600 /dev/zero | tr '\0' 'a'; }
short_lines() { yes '{"action":"refresh"}' | head -n 100000; }
short_bad_lines() { yes '{"action":' | head -n 100000; }

echo "tool: $tool"
measure "one refresh line" one_refresh
measure "100 MB line without a line feed" long_line
measure "100,000 refresh lines" short_lines
measure "100,000 lines that are not JSON" short_bad_lines
