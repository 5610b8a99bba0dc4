#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each of them.
#
#   bash scripts/fuzz.sh            # every target for FUZZ_SECONDS (default 600) from its corpus
#   bash scripts/fuzz.sh --smoke    # every target over its seed corpus plus a short run (CI)
#   FUZZ_TARGETS="jws_fuzz url_path_fuzz" bash scripts/fuzz.sh   # only these targets
# FUZZ_TIMEOUT (default 10) is the seconds one input may take before it counts as a hang.
#
# New inputs found while fuzzing stay in build-fuzz/corpus/<target>; copy the interesting
# ones (and every crash, once fixed) into test/fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache share objects between clones of the repository.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

seconds=${FUZZ_SECONDS:-600}
# The configuration decoders and validators take the most varied input: in smoke runs they
# get longer than the rest.
config_seconds=$seconds
if [[ ${1:-} == --smoke ]]; then
  seconds=${FUZZ_SMOKE_SECONDS:-10}
  config_seconds=${FUZZ_SMOKE_CONFIG_SECONDS:-30}
fi

bash scripts/bootstrap.sh
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELQUOR_FUZZ=ON -DVELQUOR_TESTS=OFF -DVELQUOR_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(request_head_fuzz response_headers_fuzz config_yaml_fuzz config_json_fuzz url_path_fuzz jws_fuzz jwks_fuzz edge_policy_fuzz exchange_fuzz http2_fuzz)
if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
fi
ninja -C build-fuzz "${targets[@]}"

# Returning freed memory to the system (madvise) has been seen to stall for over ten seconds
# on a loaded virtual machine, which libFuzzer then reports as a hang of the input.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_release_to_os_interval_ms=-1}

passed=0
failed=()
summary=()
for t in "${targets[@]}"; do
  seeds=test/fuzz/corpus/${t%_fuzz}
  work=build-fuzz/corpus/${t%_fuzz}
  mkdir -p "$work"
  run_for=$seconds
  [[ $t == config_* ]] && run_for=$config_seconds
  echo "fuzz: $t for ${run_for}s"
  log=build-fuzz/$t.log
  if "build-fuzz/test/fuzz/$t" -max_total_time="$run_for" -max_len=8192 -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/$t-" -print_final_stats=0 "$work" "$seeds" >"$log" 2>&1; then
    passed=$((passed + 1))
  else
    failed+=("$t")
  fi
  tail -n 2 "$log"
  # libFuzzer ends with "Done N runs in S second(s)"; a crash ends before it.
  runs=$(awk '/^Done [0-9]+ runs/ {print $2 " runs in " $5 " s"}' "$log" | tail -n 1)
  note=""
  [[ " ${failed[*]} " == *" $t "* ]] && note=", FAILED (see $log)"
  summary+=("$t: ${runs:-no run count}$note")
done
printf 'fuzz: %s\n' "${summary[@]}"
echo "fuzz: $passed passed, ${#failed[@]} failed${failed[*]:+: ${failed[*]}}"
((${#failed[@]} == 0))
