#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
#   scripts/deps.sh [--user] [PACKAGE...]
# --user: only what building and installing the programs needs (no
# GoogleTest, Google Benchmark or Python). Further names are installed too.
set -euo pipefail

user=false
if [ "${1:-}" = "--user" ]; then
  user=true
  shift
fi

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
[ -f /usr/include/isa-l/igzip_lib.h ] || need+=(libisal-dev)
[ -f /usr/include/libdeflate.h ] || need+=(libdeflate-dev)
if ! $user; then
  command -v gzip >/dev/null 2>&1 || need+=(gzip)
  command -v bgzip >/dev/null 2>&1 || need+=(tabix)
  command -v python3 >/dev/null 2>&1 || need+=(python3)
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  command -v man >/dev/null 2>&1 || need+=(man-db)
  # The Debian package and its test: cpack finds the dependencies with
  # dpkg-shlibdeps (dpkg-dev), which needs file.
  command -v dpkg-shlibdeps >/dev/null 2>&1 || need+=(dpkg-dev)
  command -v file >/dev/null 2>&1 || need+=(file)
  # The all-against-all workflow and its tests: Snakemake, the Python that
  # runs it with matplotlib and scipy, and a SLURM cluster of one node.
  command -v snakemake >/dev/null 2>&1 || need+=(snakemake)
  /usr/bin/python3 -c 'import matplotlib, scipy' >/dev/null 2>&1 || need+=(python3-matplotlib python3-scipy)
  # igzip, with which a job inflates its gzip samples four times faster than gzip.
  command -v igzip >/dev/null 2>&1 || need+=(isal)
  # Readers of its results that the tests run: scikit-bio and MultiQC.
  /usr/bin/python3 -c 'import skbio' >/dev/null 2>&1 || need+=(python3-skbio)
  command -v multiqc >/dev/null 2>&1 || need+=(multiqc)
  # The workflow's report is opened in headless Chromium by its test.
  command -v chromium >/dev/null 2>&1 || need+=(chromium)
  command -v munged >/dev/null 2>&1 || [ -x /usr/sbin/munged ] || need+=(munge)
  [ -x /usr/sbin/slurmctld ] || need+=(slurmctld)
  [ -x /usr/sbin/slurmd ] || need+=(slurmd)
  command -v sbatch >/dev/null 2>&1 || need+=(slurm-client)
fi
for extra in "$@"; do
  dpkg -s "$extra" >/dev/null 2>&1 || need+=("$extra")
done

if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages (${need[*]}); run as root or install them." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # munge and slurm start their daemons when installed; the tests start
  # their own. Without a policy of its own, the system is asked to start
  # none during this install (policy-rc.d exit status 101), and the policy
  # file is removed afterwards.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi
