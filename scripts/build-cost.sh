#!/usr/bin/env bash
# Where a build's time went, from ninja's own log: the 20 slowest steps and
# the step time summed by top-level directory of the step's output. Run it
# after a cold build to find the change that made the build slower.
#
#   scripts/build-cost.sh [build-dir | path/to/.ninja_log] [count]
set -euo pipefail

target=${1:-build}
count=${2:-20}
log=$target
if [[ -d $target ]]; then log=$target/.ninja_log; fi
if [[ ! -f $log ]]; then
  echo "build-cost: no ninja log at $log" >&2
  exit 1
fi

# A step that writes several files has one line per output with the same
# times and command hash; a later build of the same output replaces the
# earlier line. The awk keeps the last line per output, then one per step.
awk -v count="$count" '
  BEGIN { FS = "\t" }
  /^#/ { next }
  NF >= 5 { line[$4] = $0 }
  END {
    for (out in line) {
      split(line[out], f, "\t")
      key = f[1] SUBSEP f[2] SUBSEP f[5]
      if (key in step) continue
      step[key] = out
      ms = f[2] - f[1]
      n++
      dur[n] = ms
      name[n] = out
      total += ms
      dir = out
      if (dir ~ /^\//) dir = "(absolute)"
      else if (index(dir, "/") > 0) dir = substr(dir, 1, index(dir, "/") - 1)
      else dir = "(top)"
      bydir[dir] += ms
      stepsdir[dir]++
      if (f[2] > wall) wall = f[2]
    }
    # Selecting the slowest `count` steps one by one keeps this in plain awk.
    printf "%d steps, %.1f s of step time, %.1f s from first to last\n\n", n, total / 1000, wall / 1000
    printf "Top %d steps (s):\n", count
    for (i = 1; i <= count && i <= n; i++) {
      best = 0
      for (j = 1; j <= n; j++) if (!(j in taken) && (best == 0 || dur[j] > dur[best])) best = j
      taken[best] = 1
      printf "%8.1f  %s\n", dur[best] / 1000, name[best]
    }
    printf "\nBy top-level directory (s, steps, share):\n"
    cmd = "sort -k1,1 -nr"
    for (d in bydir) printf "%8.1f %6d %5.1f%%  %s\n", bydir[d] / 1000, stepsdir[d], 100 * bydir[d] / total, d | cmd
    close(cmd)
  }
' "$log"
