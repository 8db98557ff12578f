#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking need, saying which and
# why; prints nothing and changes nothing when all are present.
set -euo pipefail
# package|what it is for
wanted=(
  "cmake|build: configures the build (3.25 or newer)"
  "ninja-build|build: runs the build"
  "g++|build: the C++23 compiler (GCC 12)"
  "pkg-config|build: lets CMake find libcurl"
  "ccache|build: reuses compiled objects across builds and worktrees"
  "libcurl4-openssl-dev|build: HTTP client headers (libcurl is loaded when a command first calls the network)"
  "nlohmann-json3-dev|build: JSON values"
  "libssl-dev|build: digests and signatures (libcrypto); TLS for the test servers"
  "libicu-dev|build: Unicode character properties (linked statically)"
  "libgtest-dev|tests: GoogleTest"
  "libgmock-dev|tests: GoogleMock"
  "git|tests and build: the source digest, real repositories in the tests"
  "procps|tests: process listings (ps) in the process-tree tests"
  "acl|tests: setfacl, which gives another account write through an ACL in the folder tests"
  "zsh|tests: a shell the fix commands a message offers are pasted into"
  "busybox|tests: busybox sh, a shell the fix commands are pasted into"
  "mksh|tests: a shell the fix commands are pasted into"
  "openssl|tests: certificates for the loopback TLS servers"
  "clang-format-14|CI: the formatting check (scripts/format.sh)"
  "libbenchmark-dev|benchmarks: Google Benchmark"
  "hyperfine|benchmarks: start-up timing (bench/startup.sh)"
  "python3|benchmarks: bench/startup.sh, idle_code_layout.sh, idle_instructions.sh"
  "time|benchmarks: peak memory (/usr/bin/time)"
  "valgrind|benchmarks: bench/idle_code_layout.sh and idle_instructions.sh"
  "strace|benchmarks: the databases a command opens (bench/account_databases.sh)"
)
names=()
for entry in "${wanted[@]}"; do names+=("${entry%%|*}"); done
# One query for all of them: a query per package made a rerun with nothing to do take seconds.
# A package dpkg does not know is left out of the answer (and makes the status non-zero).
declare -A installed=()
while IFS=$'\t' read -r p status; do
  if [ "$status" = "install ok installed" ]; then installed["$p"]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${names[@]}" 2>/dev/null || true)
missing=()
reasons=()
for entry in "${wanted[@]}"; do
  p="${entry%%|*}"
  [ -n "${installed[$p]:-}" ] && continue
  missing+=("$p")
  reasons+=("$(printf '  %-22s %s' "$p" "${entry#*|}")")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup: ${#missing[@]} Debian package(s) to install:"
printf '%s\n' "${reasons[@]}"
# Said in place of the shell's or sudo's last word when they cannot be installed from here: the
# packages, and the one command that installs them as root.
cannot_install() {
  echo "setup: $1, so setup has not installed them." >&2
  echo "setup: an administrator installs them, as root, with:" >&2
  echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
  echo "setup: then run this again." >&2
  exit 1
}
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || cannot_install "installing needs root and there is no sudo here"
  sudo_cmd=(sudo)
  # Asked once before apt-get: a refusal (not in sudoers, no password given) is told apart from
  # apt-get's own failures. sudo remembers the password for the commands below.
  "${sudo_cmd[@]}" true || cannot_install "installing needs root and sudo refused (exit $?)"
fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: apt-get update"
"${sudo_cmd[@]}" apt-get update -qq || cannot_install "apt-get update failed (exit $?, said above)"
echo "setup: apt-get install (a few minutes on a new machine)"
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
  cannot_install "apt-get install failed (exit $?, said above)"
echo "setup: done"
