#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: unit tests under CTest,
# then the end-to-end tests against the real binary.
#
#   bash scripts/test.sh              # regular build in build/
#   bash scripts/test.sh --sanitize   # AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   bash scripts/test.sh --tsan       # ThreadSanitizer build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache share objects between clones of the repository.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

sanitize=OFF
tsan=OFF
build=build
for arg in "$@"; do
  case "$arg" in
    --sanitize)
      sanitize=ON
      build=build-asan
      # The sanitizers' shadow memory and quarantine count in RSS: the memory bounds of the
      # streaming tests are for the regular build.
      export VELQUOR_E2E_RSS_LIMIT_MIB=${VELQUOR_E2E_RSS_LIMIT_MIB:-1024}
      ;;
    --tsan)
      tsan=ON
      build=build-tsan
      export VELQUOR_E2E_RSS_LIMIT_MIB=${VELQUOR_E2E_RSS_LIMIT_MIB:-1024}
      ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done

bash scripts/bootstrap.sh

cmake -S . -B "$build" -G Ninja -DVELQUOR_SANITIZE="$sanitize" -DVELQUOR_TSAN="$tsan" >/dev/null
ninja -C "$build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A race report stops the process: a unit test fails, a gateway under test dies.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$build" --output-on-failure -j2

# Debian's interpreter carries the python3-* packages the end-to-end tests use.
VELQUOR_BIN="$PWD/$build/src/velquor" /usr/bin/python3 -m pytest test/e2e -q -p no:cacheprovider
