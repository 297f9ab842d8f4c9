#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Only what is missing is installed: on a machine that has everything this
# runs no apt-get at all. Any failure stops the script with a non-zero status.
set -euo pipefail

# --run: only what `make run` needs; the locale and the Ceph packages serve
# the tests alone. --bench: also the peers that only benchmarks run against
# (`make bench`), which `make test` never needs.
run_only=0
bench=0
for arg in "$@"; do
  case "$arg" in
    --run) run_only=1 ;;
    --bench) bench=1 ;;
    *) echo "install-deps: unknown argument $arg" >&2; exit 2 ;;
  esac
done

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config lld clang-format clang-14 libclang-rt-14-dev
  clang-tidy-14 clang-tools-14
  # libraries
  librocksdb-dev libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libfmt-dev nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libcpp-httplib-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev zlib1g-dev libre2-dev libldap2-dev
  libjwt-dev libcrypt-dev uuid-dev prometheus-cpp-dev libhowardhinnant-date-dev tzdata
  libicu-dev libpugixml-dev libexpected-dev libboost1.74-dev
  # the programs' allocator
  libtcmalloc-minimal4
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev liblua5.4-dev
  # real peers for the integration tests
  slapd ldap-utils apache2-utils openssl python3 python3-grpcio python3-protobuf python3-grpc-tools python3-h2
  python3-boto3 awscli prometheus tinyproxy curl iproute2
  # a failing disk of the tests' own: a FUSE file system under an ext4 on a loop device
  fuse3 libfuse3-dev e2fsprogs mount util-linux
  xfsprogs  # a file system whose files share extents: the archive's clones
  # a locale that writes a decimal comma, under which numbers must still read as in C
  locales
)
# The S3 tests run a one-node Ceph cluster with its S3 gateway.
if ((!run_only)); then
  packages+=(ceph-mon ceph-osd radosgw ceph-common)
fi
# The key-value store whose unary puts the real-client benchmark measures
# beside our transactions, and the tool that runs the trivial commands of
# the jobs benchmark beside the server's.
if ((bench)); then
  packages+=(etcd-server parallel)
fi

# One query for all of them: a query per package cost most of a second of
# every `make run` and `make test`. A package dpkg has never heard of is
# missing from the answer and so counted as missing.
declare -A installed=()
while read -r name state; do
  if [[ "$state" == "install ok installed" ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [[ -z "${installed[$p]:-}" ]]; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo -E); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  # Debian starts slapd, tinyproxy and prometheus on install (and the Ceph
  # packages their daemons where a cluster is configured); the tests run
  # their own throwaway copies, and a running prometheus would hold
  # 0.0.0.0:9090, the server's default monitoring port. A policy-rc.d that
  # refuses every start keeps them down while the packages install.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 0755 "$policy"
    own_policy=1
  fi
  status=0
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
  if ((own_policy)); then "${sudo[@]}" rm -f "$policy"; fi
  if ((status != 0)); then exit "$status"; fi
  # Where systemd runs, the units would start again at the next boot;
  # elsewhere the refused starts left nothing running, and a copy that was
  # already running is stopped through its init script.
  for svc in slapd tinyproxy prometheus etcd; do
    if command -v systemctl >/dev/null 2>&1 && [[ -d /run/systemd/system ]]; then
      "${sudo[@]}" systemctl disable --now "$svc" >/dev/null 2>&1 || true
    elif [[ -x "/etc/init.d/$svc" ]]; then
      "${sudo[@]}" "/etc/init.d/$svc" stop >/dev/null 2>&1 || true
    fi
  done
fi

if ((run_only)); then exit 0; fi

# The scripting language reads numbers the same under every locale; a test
# runs it under one that writes a decimal comma, which Debian does not
# generate by default.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "install-deps: generating the locale de_DE.UTF-8"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  "${sudo[@]}" localedef -i de_DE -c -f UTF-8 de_DE.UTF-8 ||
    echo "install-deps: de_DE.UTF-8 could not be generated; the decimal-comma test will skip"
fi
