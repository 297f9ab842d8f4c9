#!/usr/bin/env bash
# Runs every bench_* binary in a directory, then prints each pair
# BM_<What>_Ours / BM_<What>_Floor (same arguments) with our time, the
# floor's and their ratio. Extra Google Benchmark flags can be passed in
# BENCH_ARGS (for example BENCH_ARGS=--benchmark_filter=Wrap).
set -euo pipefail

dir=${1:?usage: run-benchmarks.sh <dir with bench_* binaries>}
shopt -s nullglob
bins=()
for b in "$dir"/bench_*; do
  [[ -f $b && -x $b ]] && bins+=("$b")
done
if ((${#bins[@]} == 0)); then
  echo "run-benchmarks: no bench_* binaries in $dir" >&2
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for b in "${bins[@]}"; do
  name=$(basename "$b")
  echo "== $name"
  # shellcheck disable=SC2086 # BENCH_ARGS is a list of flags
  "$b" --benchmark_out="$out/$name.json" --benchmark_out_format=json ${BENCH_ARGS:-}
done

echo
/usr/bin/python3 - "$out"/*.json <<'PY'
import json, re, sys

SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
PAIR = re.compile(r"^(BM_.+)_(Ours|Floor)((?:/.*)?)$")

def fmt_ns(ns):
    for unit, div in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= div:
            return f"{ns / div:.3g} {unit}"
    return f"{ns:.3g} ns"

rows = {}  # (binary, what, args) -> {"Ours": ns, "Floor": ns}
for path in sys.argv[1:]:
    binary = path.rsplit("/", 1)[-1].removesuffix(".json")
    with open(path) as f:
        data = json.load(f)
    times = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        ns = b["real_time"] * SCALE.get(b.get("time_unit", "ns"), 1.0)
        if b.get("run_type") == "aggregate":
            # With repetitions the mean stands for the run.
            if b.get("aggregate_name") == "mean":
                times[name] = ("mean", ns)
        elif name not in times or times[name][0] != "mean":
            times[name] = ("iteration", ns)
    for name, (_, ns) in times.items():
        m = PAIR.match(name)
        if m:
            rows.setdefault((binary, m.group(1), m.group(3)), {})[m.group(2)] = ns

if not rows:
    print("no BM_<What>_Ours / BM_<What>_Floor pairs found")
    sys.exit(0)

width = max(len(f"{b} {w}{a}") for b, w, a in rows) + 2
print(f"{'pair':<{width}}{'ours':>12}{'floor':>12}{'ratio':>9}")
for (b, w, a), t in sorted(rows.items()):
    ours, floor = t.get("Ours"), t.get("Floor")
    ratio = f"{ours / floor:.2f}" if ours is not None and floor else "-"
    print(f"{b + ' ' + w + a:<{width}}"
          f"{fmt_ns(ours) if ours is not None else 'missing':>12}"
          f"{fmt_ns(floor) if floor is not None else 'missing':>12}{ratio:>9}")
PY
