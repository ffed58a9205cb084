# libFuzzer (clang 14) on the API with arbitrary parameter-service answers,
# for about a minute, starting from the committed corpus. Any crash, leak,
# sanitizer report or broken contract fails the stage. New inputs found go to
# build/fuzz/corpus, not into the source tree.
set -euo pipefail
scripts/install-deps sanitizers
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"
seconds=${JU_FUZZ_SECONDS:-60}
targets=(fuzz_api)
for target in "${targets[@]}"; do
  work=build/fuzz/corpus/$target
  mkdir -p "$work" build/fuzz/artifacts
  log=build/fuzz/$target.log
  export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  status=0
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -detect_leaks=1 -timeout=10 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ "$work" "fuzz/corpus/$target" \
    > "$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzz: $target failed (status $status); the input is in build/fuzz/artifacts" >&2
    exit 1
  fi
  # The figures: executions, time and the coverage reached.
  grep -E '^#[0-9]+[[:space:]]+DONE|^Done [0-9]+ runs' "$log" | sed "s/^/$target: /"
done
