#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzzing build for FUZZ_SECONDS (default
# 60) each: the corpus starts from the target's own seeds (written by its
# <name>_seeds program), fuzz/corpus/<name>/ and fuzz/regressions/<name>/.
# Findings land in <build>/fuzz-artifacts/<name>/; the script ends non-zero
# when any target found something. FUZZ_TARGETS="a b" runs only those.
set -uo pipefail

build=${1:?usage: run-fuzz.sh <fuzzing build directory>}
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
shopt -s nullglob

# The fuzzing build compiles every static library of the tree: one that its
# fuzzers target does not reach is code that nothing here checks. The
# libraries are the archives ninja knows; the reach follows the phony
# targets from "fuzzers" (the libraries hang below them).
reached() {
  local todo=(fuzzers) seen=" " t line in_inputs
  while ((${#todo[@]} > 0)); do
    t=${todo[-1]}
    unset 'todo[-1]'
    in_inputs=0
    while IFS= read -r line; do
      case $line in
        "  input: phony"*) in_inputs=1 ;;
        "  input:"* | "  outputs:"*) in_inputs=0 ;;
        "    "*)
          if ((in_inputs)); then
            line=${line#"    "}
            line=${line#"| "}
            line=${line#"|| "}
            if [[ $line == *.a ]]; then
              echo "$line"
            elif [[ $seen != *" $line "* ]]; then
              seen+="$line "
              todo+=("$line")
            fi
          fi
          ;;
      esac
    done < <(ninja -C "$build" -t query "$t" 2>/dev/null)
  done
}
left=$(comm -23 <(ninja -C "$build" -t targets all | sed -n 's/^\([^:]*\/[^:/]*\.a\): .*/\1/p' | grep -v '^/' | sort -u) \
  <(reached | sort -u))
if [[ -n $left ]]; then
  echo "run-fuzz: libraries left out of the fuzzing build (its fuzzers target does not build them):" >&2
  echo "$left" >&2
  exit 1
fi

targets=()
for bin in "$build"/fuzz/*_fuzzer; do
  name=$(basename "$bin" _fuzzer)
  if [[ -n ${FUZZ_TARGETS:-} && " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  targets+=("$name")
done
if ((${#targets[@]} == 0)); then
  echo "run-fuzz: no fuzz targets in $build/fuzz" >&2
  exit 1
fi

failed=()
summary=()
for name in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  if ! "$build/fuzz/${name}_seeds" --write-seeds "$corpus"; then
    failed+=("$name")
    summary+=("$name: seeds failed")
    continue
  fi
  dirs=("$corpus")
  for d in "$root/fuzz/corpus/$name" "$root/fuzz/regressions/$name"; do
    [[ -d $d ]] && dirs+=("$d")
  done
  echo "== $name (${seconds}s)"
  log="$build/fuzz-artifacts/$name.log"
  "$build/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${dirs[@]}" >"$log" 2>&1
  status=$?
  grep -E '^(INFO: seed|Done [0-9]+ runs|==[0-9]+==|SUMMARY|.*fuzz check failed)' "$log" || true
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if ((status != 0)); then
    failed+=("$name")
    summary+=("$name: FOUND (exit $status), see $log and $artifacts")
  else
    summary+=("$name: ${execs:-?} executions")
  fi
done

echo
printf '%s\n' "${summary[@]}"
if ((${#failed[@]} > 0)); then
  echo "run-fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
