#!/usr/bin/env bash
# Runs the checks of .clang-tidy (identifier naming) with the build's
# compile_commands.json.
#
#   scripts/tidy.sh              files changed against the merge base with main
#                                (committed, uncommitted and untracked), or
#                                against HEAD where there is no main
#   scripts/tidy.sh --all        every C++ file of the tree
#   scripts/tidy.sh FILE...      the named files
#   --fix                        apply the fixes (clang-apply-replacements),
#                                reformatting only the replaced code
#   --base REF                   compare against REF instead of the merge base
#                                (after a merge on main: --base HEAD^1)
#
# A changed header is checked through the translation units that include it,
# directly or through other headers.
# Environment: BUILD_DIR (default build-tidy), JOBS (default 4). The
# directory is configured for the check alone: without unity batches, so that
# its compile commands name every source file.
# Exits non-zero when a finding remains.
set -euo pipefail

root=$(git rev-parse --show-toplevel)
cd "$root"
build_dir=${BUILD_DIR:-build-tidy}
jobs=${JOBS:-4}
mode=changed
fix=()
base=
files=()
while (($#)); do
  case "$1" in
    --all) mode=all ;;
    --fix) fix=(-fix -format -style=file) ;;
    --base) base=$2; shift ;;
    -*) echo "tidy: unknown option $1" >&2; exit 2 ;;
    *) mode=files; files+=("$1") ;;
  esac
  shift
done

for tool in clang-tidy-14 run-clang-tidy-14 clang-apply-replacements-14; do
  command -v "$tool" >/dev/null || { echo "tidy: $tool missing (scripts/install-deps.sh)" >&2; exit 2; }
done

# The benchmarks are part of the tree, so the build directory is configured
# with them; an existing one without them, with unity batches or with gcc's
# precompiled header (which clang cannot read), is reconfigured.
if [[ ! -f "$build_dir/compile_commands.json" ]] ||
   ! grep -q '"file": "[^"]*/bench/' "$build_dir/compile_commands.json" ||
   grep -q -e '/Unity/unity_' -e 'cmake_pch' "$build_dir/compile_commands.json"; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BENCH=ON \
    -DORVANE_UNITY_BUILD=OFF -DORVANE_TEST_PCH=OFF >/dev/null
fi
# Sources include the generated protobuf headers, which must exist first.
mapfile -t generated < <(ninja -C "$build_dir" -t targets all | sed -n 's/^\([^:/][^:]*\.pb\.h\): .*/\1/p')
if ((${#generated[@]})); then
  cmake --build "$build_dir" -j "$jobs" --target "${generated[@]}" >/dev/null
fi

# Every translation unit of the tree that the build knows.
mapfile -t units < <(python3 - "$build_dir/compile_commands.json" "$root" "$build_dir" <<'PY'
import json, os, sys
root = os.path.realpath(sys.argv[2]) + os.sep
build = os.path.realpath(os.path.join(root, sys.argv[3])) + os.sep
seen = set()
for e in json.load(open(sys.argv[1])):
    f = os.path.realpath(os.path.join(e["directory"], e["file"]))
    if f.startswith(root) and not f.startswith(build) and f not in seen:
        seen.add(f)
        print(f[len(root):])
PY
)

case "$mode" in
  all) targets=("${units[@]}") ;;
  files) mapfile -t changed < <(printf '%s\n' "${files[@]}") ;;
  changed)
    if [[ -z "$base" ]]; then
      base=$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)
    fi
    mapfile -t changed < <({ git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h' '*.cc'
                             git ls-files --others --exclude-standard -- '*.cpp' '*.h' '*.cc'; } | sort -u)
    ;;
esac
if [[ "$mode" != all ]]; then
  # A changed header is checked through every unit that includes it, directly
  # or through other headers, and through the .cpp of its own name: a renamed
  # member must be renamed at each use or the tree stops building.
  mapfile -t targets < <(TIDY_CHANGED=$(printf '%s\n' "${changed[@]}") python3 - "${units[@]}" <<'PY'
import os, re, sys
units = sys.argv[1:]
changed = {l.strip().removeprefix('./') for l in os.environ['TIDY_CHANGED'].split('\n') if l.strip()}
inc = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
includes = {}
def deps(f):
    if f not in includes:
        try:
            includes[f] = set(inc.findall(open(f, errors='replace').read()))
        except OSError:
            includes[f] = set()
    return includes[f]
def reaches(u, wanted):
    seen, todo = set(), [u]
    while todo:
        f = todo.pop()
        for h in deps(f):
            if h in wanted:
                return True
            if h not in seen:
                seen.add(h)
                todo.append(h)
    return False
unit_set = set(units)
headers = {f for f in changed if f.endswith('.h')}
out = set()
for f in sorted(changed - headers):
    if f in unit_set:
        out.add(f)
    else:
        print(f'tidy: {f} is not in the compile commands, skipped', file=sys.stderr)
own = {h[:-2] + '.cpp' for h in headers}
for u in units:
    if u in own or (headers and reaches(u, headers)):
        out.add(u)
print('\n'.join(sorted(out)))
PY
)
  mapfile -t targets < <(printf '%s\n' "${targets[@]}" | sed '/^$/d')
fi
if ((${#targets[@]} == 0)); then
  echo "tidy: no C++ files to check"
  exit 0
fi

# Only our own headers are reported: not the generated ones under the build
# directory, nor the system's.
dirs=$(find . -mindepth 1 -maxdepth 1 -type d ! -name '.*' ! -name "$(basename "$build_dir")" ! -name 'build*' -printf '%f|' | sed 's/|$//')
header_filter="^$root/($dirs)/"
echo "tidy: ${#targets[@]} file(s)"
# run-clang-tidy takes its file arguments as regular expressions.
mapfile -t regexes < <(printf '%s\n' "${targets[@]}" | sed 's/[.[\*^$+?(){}|]/\\&/g; s|^|^'"$root"'/|; s|$|$|')
# The build's -Werror would turn clang's own warnings into errors that are no
# naming finding.
run-clang-tidy-14 -quiet -p "$build_dir" -j "$jobs" -header-filter="$header_filter" -extra-arg=-Wno-error \
  -clang-tidy-binary "$(command -v clang-tidy-14)" \
  -clang-apply-replacements-binary "$(command -v clang-apply-replacements-14)" \
  "${fix[@]}" "${regexes[@]}"
