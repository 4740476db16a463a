#!/usr/bin/env bash
# Builds and runs the tests under a sanitizer, with the project's suppressions:
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer, the whole suite (build/asan)
#   tsan  ThreadSanitizer, the service, its libraries and their tests (build/tsan); the desktop
#         program is left out (GTK and WebKit are not built for ThreadSanitizer)
# Usage: scripts/test_sanitized.sh asan|tsan [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-}"
shift || true
supp="$PWD/tests/sanitizers"
case "$kind" in
  asan)
    export ASAN_OPTIONS="detect_leaks=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  tsan)
    export TSAN_OPTIONS="suppressions=$supp/tsan.supp:second_deadlock_stack=1"
    ;;
  *)
    echo "usage: $0 asan|tsan [ctest arguments]" >&2
    exit 2
    ;;
esac
cmake --preset "$kind" >/dev/null
cmake --build "build/$kind"
ctest --test-dir "build/$kind" --output-on-failure -j "${QUENLOW_TEST_JOBS:-$(nproc)}" "$@"
