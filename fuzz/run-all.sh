#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz") and runs each of them for a
# bounded time, starting from its seed corpus in fuzz/corpus/<target>/.
# Fails when any target finds a crash; the input that caused it is kept in
# build/fuzz/artifacts/. FUZZ_SECONDS sets the time per target (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-30}"
targets=(fuzz_group_line fuzz_gshadow_line fuzz_continued_line fuzz_logindefs
         fuzz_group_file fuzz_written_files fuzz_batch_input)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"${FUZZ_JOBS:-2}" --target "${targets[@]}"

work=build/fuzz/run
rm -rf "$work"
mkdir -p "$work/logs" build/fuzz/artifacts
failed=()
for target in "${targets[@]}"; do
  # The working corpus grows during the run; the seeds stay as committed.
  mkdir -p "$work/corpus/$target"
  extra=()
  # The definitions reader reports unknown items on standard error for
  # almost every input; sanitizer reports still get through.
  [[ $target == fuzz_logindefs ]] && extra+=(-close_fd_mask=2)
  log="$work/logs/$target.log"
  if build/fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=20 \
       -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$target-" \
       "${extra[@]}" "$work/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $target: ${runs:-?} executions in ${seconds}s, no crash"
  else
    echo "fuzz: $target FAILED; end of its log:"
    tail -n 60 "$log"
    failed+=("$target")
  fi
done
if ((${#failed[@]} > 0)); then
  echo "fuzz: crashes in ${failed[*]}"
  exit 1
fi
