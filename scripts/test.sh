#!/usr/bin/env bash
# Sets up, builds and runs every test: the fuzz run first, then the whole ctest suite on the debug
# build, then the whole suite again on the AddressSanitizer build (scripts/test_sanitized.sh asan).
# Each suite's summary is printed again at the end, so the last lines show them all. The
# ThreadSanitizer run of the service is a script of its own: scripts/test_sanitized.sh tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake --preset debug
cmake --build build/debug

# Fuzz the IPC frame reader and the message rendering for a fixed time, in a clang build of its
# own; the corpus starts from a valid frame of every message type, generated here.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQUENLOW_FUZZ=ON -DQUENLOW_TESTS=OFF -DQUENLOW_BENCH=OFF >/dev/null
cmake --build build/fuzz --target ipc_frame_fuzz make_ipc_frame_seeds
rm -rf build/fuzz/corpus
build/fuzz/tests/fuzz/make_ipc_frame_seeds build/fuzz/corpus/ipc_frame_seeds
mkdir -p build/fuzz/corpus/ipc_frame
fuzz_seconds="${QUENLOW_FUZZ_SECONDS:-60}"
echo "Fuzzing the IPC frame reader for ${fuzz_seconds} s (log: build/fuzz/fuzz.log)"
if ! build/fuzz/tests/fuzz/ipc_frame_fuzz -max_total_time="$fuzz_seconds" \
    -close_fd_mask=1 -artifact_prefix=build/fuzz/ build/fuzz/corpus/ipc_frame \
    build/fuzz/corpus/ipc_frame_seeds >build/fuzz/fuzz.log 2>&1; then
  tail -n 60 build/fuzz/fuzz.log
  echo "The fuzz target failed; the crashing input is in build/fuzz/"
  exit 1
fi
grep -E '^Done [0-9]+ runs' build/fuzz/fuzz.log || tail -n 3 build/fuzz/fuzz.log

# Runs one suite with its output also kept in build/<name>-ctest.log; a failure is remembered and
# the next suite still runs.
failed=0
suites=()
run_suite() {
  local name="$1"
  shift
  suites+=("$name")
  if ! "$@" 2>&1 | tee "build/${name}-ctest.log"; then
    failed=1
  fi
}
run_suite debug ctest --test-dir build/debug --output-on-failure -j "$(nproc)"
# The descriptor-exhaustion test is left out of the AddressSanitizer run: the sanitizer runtime
# itself needs free descriptors. With none left, UBSan's vptr check cannot probe memory (it does so
# through a pipe), reports every virtual call, shared_ptr's own included, as made on an invalid
# object and halts the service. It passes on the debug build and under ThreadSanitizer.
# The in-process shell tests are left out there too: now and then, as the web view shuts down,
# JavaScriptCore releases a shared_ptr through the test binary's instrumented copy of libstdc++'s
# control-block code; UBSan cannot read that library's hidden type information, reports an invalid
# vptr and halts the process in the middle of GTK's teardown, where it hangs. The test that kills
# the pop-up's web processes meets the same report in every run, while the program still runs
# (JavaScriptCore's VM released from the main loop after the kills). Run them with
# `bash scripts/test_sanitized.sh asan -R 'ui_shell_test|ui_web_process_test'`.
run_suite asan bash scripts/test_sanitized.sh asan -E '^DescriptorsExhausted\.|^ui_shell_test_scale|^ui_web_process_test$'
# The service side once more under ThreadSanitizer (the desktop program's GTK and WebKit are not
# built for it).
run_suite tsan bash scripts/test_sanitized.sh tsan

for name in "${suites[@]}"; do
  echo
  echo "== ${name} suite =="
  log="build/${name}-ctest.log"
  if grep -q '% tests passed' "$log"; then
    sed -n '/% tests passed/,$p' "$log"
  else
    tail -n 5 "$log"
  fi
done
exit "$failed"
