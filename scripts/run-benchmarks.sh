#!/usr/bin/env bash
# Runs every bench_* binary in a directory, then prints each pair
# BM_<What>_Ours / BM_<What>_Floor (same arguments) with our time, the
# floor's and their ratio. Every binary runs, whatever an earlier one did;
# the script fails at its end when a binary crashed or exited non-zero, when a
# benchmark reported an error of its own check, or when a benchmark of a pair
# has no partner that ran. Extra Google Benchmark flags can be passed in
# BENCH_ARGS (for example BENCH_ARGS=--benchmark_filter=Wrap). With
# BENCH_README set to bench/README.md, the measured column of its tables is
# written from the run.
#
# --smoke: every benchmark once, at the shortest time the library allows (one
# iteration), the binaries side by side (BENCH_SMOKE_JOBS at once, default a
# third of the CPUs), each within BENCH_SMOKE_TIMEOUT seconds (default 600),
# the real clients' window at BENCH_WINDOW_SECONDS (default 0.2 here); what
# fails is as above, and the ratios are printed, not judged. No README is
# written.
set -euo pipefail

smoke=0
if [[ ${1:-} == --smoke ]]; then
  smoke=1
  shift
fi
dir=${1:?usage: run-benchmarks.sh [--smoke] <dir with bench_* binaries>}
shopt -s nullglob
bins=()
for b in "$dir"/bench_*; do
  [[ -f $b && -x $b ]] && bins+=("$b")
done
if ((${#bins[@]} == 0)); then
  echo "run-benchmarks: no bench_* binaries in $dir" >&2
  exit 1
fi

flags=()
if ((smoke)); then
  # A minimum time of 0 ends every benchmark after its first iteration;
  # those that fix their own count or time take the smoke pass's from
  # bench/smoke.h, which BENCH_SMOKE turns on.
  flags+=(--benchmark_min_time=0 --benchmark_repetitions=1)
  export BENCH_WINDOW_SECONDS=${BENCH_WINDOW_SECONDS:-0.2}
  unset BENCH_README
fi
# With repetitions, a binary's runs are interleaved in random order: the load
# of a shared machine changes from second to second, and the three runs of one
# side of a pair would otherwise fall in one window and the other side's in
# the next. A flag in BENCH_ARGS given after this one overrides it.
if [[ ${BENCH_ARGS:-} == *--benchmark_repetitions=* ]]; then
  flags+=(--benchmark_enable_random_interleaving=true)
fi
# shellcheck disable=SC2206 # BENCH_ARGS is a list of flags
flags+=(${BENCH_ARGS:-})
export BENCH_FLAGS="${flags[*]}"
# The stamp of the README says when the run started and at what load.
BENCH_START=$(date -u +%H:%M)
BENCH_LOAD=$(cut -d' ' -f1 /proc/loadavg)
export BENCH_START BENCH_LOAD

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# A binary that fails is reported and the others still run, so that one
# crash does not hide what the rest would show.
failed=()
# run_one <binary> <job> [<filter> <log>]: runs the binary (only the
# benchmarks of filter, when given), its output to the terminal or to log;
# what it measured goes to $out/<job>.json, why it failed to
# $out/<job>.status.
run_one() {
  local b=$1 job=$2 filter=${3:-} log=${4:-} status=0 started=$SECONDS why
  local run=("$b" --benchmark_out="$out/$job.json" --benchmark_out_format=json "${flags[@]}")
  [[ -n $filter ]] && run+=(--benchmark_filter="$filter")
  if ((smoke)); then
    # A hang fails the pass instead of holding it; ABRT leaves a core where
    # the system keeps them.
    run=(timeout --signal=ABRT --kill-after=10 "${BENCH_SMOKE_TIMEOUT:-600}" "${run[@]}")
  fi
  if [[ -n $log ]]; then
    "${run[@]}" >"$log" 2>&1 || status=$?
  else
    "${run[@]}" || status=$?
  fi
  if ((status != 0)); then
    why="exit status $status"
    if ((smoke && status == 124)); then
      why="still running after ${BENCH_SMOKE_TIMEOUT:-600} s"
    elif ((status > 128)); then
      why="killed by SIG$(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128)))"
    fi
    echo "$why" >"$out/$job.status"
    # What a crashed binary wrote is incomplete; its pairs are not reported.
    rm -f "$out/$job.json"
  fi
  echo "$((SECONDS - started))" >"$out/$job.seconds"
}

# finish <job>: reports a job that has ended.
finish() {
  local job=$1
  [[ -f $out/$job.log ]] && cat "$out/$job.log"
  echo "== $job: $(cat "$out/$job.seconds") s"
  if [[ -f $out/$job.status ]]; then
    echo "run-benchmarks: $job: $(cat "$out/$job.status")" >&2
    failed+=("$job ($(cat "$out/$job.status"))")
  fi
}

if ((smoke)); then
  # The pass judges no time, so its jobs run side by side, a third as many
  # as there are CPUs (at least one). One after the other they took eight
  # minutes on 15 CPUs; the longest start first, and the benchmarks of the
  # two longest binaries are jobs of their own (a job is named
  # <binary>~<n>), which leaves one benchmark's set-up and run, the
  # controllers' 10,000 watches, as the bound of the pass.
  jobs=${BENCH_SMOKE_JOBS:-$(($(nproc) / 3))}
  ((jobs >= 1)) || jobs=1
  export BENCH_SMOKE=1
  split=(bench_controllers bench_templates)
  first=("${split[@]}" bench_api bench_transfer bench_storage)
  ordered=()
  for f in "${first[@]}"; do
    for b in "${bins[@]}"; do [[ $(basename "$b") == "$f" ]] && ordered+=("$b"); done
  done
  for b in "${bins[@]}"; do
    [[ " ${first[*]} " == *" $(basename "$b") "* ]] || ordered+=("$b")
  done
  declare -A running=()  # pid -> job
  start() {
    while ((${#running[@]} >= jobs)); do
      wait -n -p done_pid || true
      finish "${running[$done_pid]}"
      unset "running[$done_pid]"
    done
    echo "== $2 started"
    run_one "$1" "$2" "${3:-}" "$out/$2.log" &
    running[$!]=$2
  }
  for b in "${ordered[@]}"; do
    name=$(basename "$b")
    if [[ " ${split[*]} " == *" $name "* ]]; then
      n=0
      while read -r bm; do
        [[ -n $bm ]] || continue
        start "$b" "$name~$((++n))" "^${bm//./\\.}\$"
      done < <("$b" --benchmark_list_tests "${flags[@]}")
    else
      start "$b" "$name"
    fi
  done
  while ((${#running[@]} > 0)); do
    wait -n -p done_pid || true
    finish "${running[$done_pid]}"
    unset "running[$done_pid]"
  done
else
  for b in "${bins[@]}"; do
    name=$(basename "$b")
    echo "== $name"
    run_one "$b" "$name"
    finish "$name"
  done
fi

echo
status=0
/usr/bin/python3 - "${BENCH_README:-}" "$out"/*.json <<'PY' || status=$?
import json, os, re, sys, time

SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
PAIR = re.compile(r"^(BM_.+)_(Ours|Floor)((?:/.*)?)$")

def fmt_ns(ns):
    for unit, div in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= div:
            return f"{ns / div:.3g} {unit}"
    return f"{ns:.3g} ns"

readme = sys.argv[1]
sides = {}  # (binary, what) -> {"Ours": {args: ns}, "Floor": {args: ns}}
errors = []  # the benchmarks whose own check failed, with their messages
for path in sys.argv[2:]:
    # A job of the smoke pass that ran some of a binary's benchmarks is
    # named <binary>~<n>.
    binary = path.rsplit("/", 1)[-1].removesuffix(".json").split("~")[0]
    with open(path) as f:
        data = json.load(f)
    times = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            errors.append(f"{binary} {b['name']}: {b.get('error_message', '')}")
            continue
        name = b.get("run_name", b["name"])
        ns = b["real_time"] * SCALE.get(b.get("time_unit", "ns"), 1.0)
        if b.get("run_type") == "aggregate":
            # With repetitions the median stands for the run.
            if b.get("aggregate_name") == "median":
                times[name] = ("median", ns)
        elif name not in times or times[name][0] != "median":
            times[name] = ("iteration", ns)
    for name, (_, ns) in times.items():
        m = PAIR.match(name)
        if m:
            sides.setdefault((binary, m.group(1)), {"Ours": {}, "Floor": {}})[m.group(2)][m.group(3)] = ns

# Each of ours with the floor of the same arguments; where one side has a
# single benchmark without arguments, it is the partner of every run of the
# other side (BM_Copy_Ours/1, /4, /8 beside BM_Copy_Floor).
rows, unpaired = {}, []

# What the library appends for run modes (/real_time, /iterations:1, ...)
# is no argument of the pair.
MODE = re.compile(r"^(real_time|manual_time|process_time|(iterations|repeats|min_time|min_warmup_time):.*)$")

def bare(args):
    return "/".join(p for p in args.split("/") if p and not MODE.match(p))

def partner(side, args):
    if args in side:
        return args
    same = [a for a in side if bare(a) == bare(args)]
    if len(same) == 1:
        return same[0]
    return list(side)[0] if len(side) == 1 and bare(list(side)[0]) == "" else None

for (b, w), t in sides.items():
    ours, floor = t["Ours"], t["Floor"]
    used = set()
    for a, ns in ours.items():
        p = partner(floor, a)
        if p is None:
            unpaired.append(f"{b} {w}_Ours{a}")
        else:
            rows[(b, w, a)] = (ns, floor[p])
            used.add(p)
    for a, ns in floor.items():
        if a in used:
            continue
        p = partner(ours, a)
        if p is None:
            unpaired.append(f"{b} {w}_Floor{a}")
        else:
            rows[(b, w, a)] = (ours[p], ns)

if not rows and not unpaired:
    print("no BM_<What>_Ours / BM_<What>_Floor pairs found")

if rows:
    width = max(len(f"{b} {w}{a}") for b, w, a in rows) + 2
    print(f"{'pair':<{width}}{'ours':>12}{'floor':>12}{'ratio':>9}")
    for (b, w, a), (ours, floor) in sorted(rows.items()):
        ratio = f"{ours / floor:.2f}" if floor else "-"
        print(f"{b + ' ' + w + a:<{width}}{fmt_ns(ours):>12}{fmt_ns(floor):>12}{ratio:>9}")

# BENCH_README: the measured column of every table in that file is written
# from this run, so that the figures there are never typed by hand.
if readme and rows:
    area = re.compile(r"^## .*\(`(bench_\w+)`\)")
    head = "| pair | what is measured | target ratio |"
    load = os.getloadavg()[0]
    cpus = len(os.sched_getaffinity(0))
    ran = {b for b, _ in sides}
    text = open(readme).read()
    areas = {m.group(1) for m in map(area.match, text.split("\n")) if m}

    # A stamp names the binaries it measured, so that a run of some of them
    # (the real clients after the rest, say) keeps the stamp of the others.
    def named(bins):
        if bins >= areas:
            return "every binary"
        if len(bins) * 2 > len(areas):
            return "every binary but " + ", ".join(sorted(areas - bins))
        return ", ".join(sorted(bins))

    def stamped(line):
        m = re.search(r"; binaries: (.*) -->$", line)
        if not m:
            return set(areas)  # written before stamps named their binaries
        got = m.group(1)
        if got == "every binary":
            return set(areas)
        if got.startswith("every binary but "):
            return set(areas) - set(got.removeprefix("every binary but ").split(", "))
        return set(got.split(", "))

    server = os.environ.get("BENCH_SERVER_CPUS", "").strip()
    stamp = (f"<!-- measured: {time.strftime('%Y-%m-%d', time.gmtime())} "
             f"{os.environ.get('BENCH_START', '?')}-{time.strftime('%H:%M', time.gmtime())} UTC, "
             f"{cpus} CPUs{', servers on CPUs ' + server if server else ''}, "
             f"load {float(os.environ.get('BENCH_LOAD', 'nan')):.1f} at the start and {load:.1f} at the end, "
             f"{os.environ.get('BENCH_FLAGS', '').strip() or 'no flags'}; binaries: {named(ran)} -->")
    stamps, covered = [stamp], set(ran)
    for line in text.split("\n"):
        if line.startswith("<!-- measured:"):
            bins = stamped(line)
            if not bins <= covered:
                # What this run measured again no longer stands on that one.
                stamps.append(re.sub(r"; binaries: .* -->$",
                                     lambda _: f"; binaries: {named(bins - covered)} -->", line))
                covered |= bins

    def natural(key):
        return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", key[0][2])]

    out, binary, skip_blank, in_pairs = [], None, False, False
    for line in text.split("\n"):
        if line.startswith("<!-- measured:"):
            skip_blank = True
            continue
        if skip_blank and not line:
            skip_blank = False
            continue
        skip_blank = False
        m = area.match(line)
        if m:
            binary = m.group(1)
        if not line.startswith("|"):
            in_pairs = False
        if line.startswith(head):
            line = head + " measured |"
            in_pairs = True
        elif line.startswith("|---|---|---|") and line.count("|") == 4 and in_pairs:
            line = "|---|---|---|---|"
        elif line.startswith("| `BM_") and binary and in_pairs:
            cells = line.split(" | ")
            kept = cells[3].removesuffix(" |") if len(cells) > 3 else "-"
            line = " | ".join(cells[:3]).removesuffix(" |") + " |"
            first = re.match(r"\| `(BM_[^`/]+?)(?:_Ours|_Floor)?(?:/[^`]*)?`", line)
            if binary in ran and first:
                got = [f"{bare(a) + ': ' if bare(a) else ''}{ours / floor:.2f}"
                       for (b, w, a), (ours, floor) in sorted(rows.items(), key=natural)
                       if b == binary and w == first.group(1) and floor]
                kept = ", ".join(got) or "-"
            line = line + " " + kept + " |"
        out.append(line)
    text = "\n".join(out)
    text = text.replace("\n## ", "\n" + "\n\n".join(stamps) + "\n\n## ", 1)
    open(readme, "w").write(text)
    print(f"\nmeasured column of {readme} written from this run")

for e in errors:
    print(f"run-benchmarks: error: {e}", file=sys.stderr)
if unpaired:
    print("\nrun-benchmarks: benchmarks without a partner: " + ", ".join(sorted(unpaired)), file=sys.stderr)
sys.exit(1 if errors or unpaired else 0)
PY
if ((${#failed[@]} > 0)); then
  printf 'run-benchmarks: failed: %s\n' "${failed[@]}" >&2
  status=1
fi
exit "$status"
