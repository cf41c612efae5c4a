#!/usr/bin/env bash
# The test suites under sanitizers, each build in a folder of its own that builds only the test
# binaries it runs:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer: the unit and integration suites;
#   build-tsan  ThreadSanitizer: the tests of the runtime and its locks, the target queue, the
#               transfer gate, the SSH connection's loop, the page's channel queue, and the listing
#               replies that threads write (packed listings, an FTP listing written as it arrives).
# Any report fails its test. On a machine with fewer than 4 cores only the ASan + UBSan unit
# suite runs, and this script says so. JOBS, when set, bounds the build's and the tests' jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
cores=$(nproc)
jobs=${JOBS:-$cores}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# A report ends the test with its stack; leaks count as reports.
# The quarantine of freed blocks counts in resident memory: tests/support/resident_memory.hpp allows
# for the same 64 MB.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:quarantine_size_mb=64"
# A leak a library makes of itself is named, with why, in its suppression file.
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitize/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/sanitize/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# -O1 -g1: the sanitizers need no more optimisation, and line tables are enough for their stacks;
# it compiles in about two thirds of the CPU time of -O2 -g.
run_build() {  # run_build FOLDER SANITIZER SUITES PATTERN
  local folder=$1 sanitizer=$2 suites=$3 pattern=$4
  cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DQUILLORA_SANITIZE="$sanitizer" -DQUILLORA_SANITIZE_SUITES="$suites" -DQUILLORA_SANITIZE_TESTS="$pattern" >/dev/null
  cmake --build "$folder" -j "$jobs" --target sanitize_tests
  ctest --test-dir "$folder" --output-on-failure -j "$jobs" --timeout 900
}

if (( cores < 4 )); then
  echo "test-sanitize: $cores cores: running only the ASan + UBSan unit suite (integration and ThreadSanitizer need 4)"
  run_build build-asan address "unit" ""
  exit 0
fi
run_build build-asan address "unit;integration" ""
run_build build-tsan thread "unit;integration" \
  "(core_runtime|core_oneshot|core_target_queue|core_transfer_gate|shell_channels|ssh_session|core_listing|ftp_session)_test"
