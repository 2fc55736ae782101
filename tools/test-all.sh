#!/usr/bin/env bash
# Builds every preset, runs every test tier, and ends with one line of its own: "N passed, M failed".
# A preset that does not configure or build counts as one failure, so a broken build never reads as green.
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
presets=(${PRESETS:-host host-clang host-asan host-tsan fuzz windows})
passed=0
failed=0
summary=()

count() {  # name passed failed
    passed=$((passed + $2))
    failed=$((failed + $3))
    summary+=("$(printf '%-14s %4d passed, %d failed' "$1" "$2" "$3")")
}

for preset in "${presets[@]}"; do
    log="build/$preset.log"
    echo "=== $preset"
    if ! { cmake --preset "$preset" && cmake --build --preset "$preset"; } >"$log" 2>&1; then
        tail -40 "$log"
        echo "$preset: the build failed (log: $log)"
        count "$preset" 0 1
        continue
    fi
    ctest --preset "$preset" >>"$log" 2>&1
    line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
    if [ -z "$line" ]; then
        tail -40 "$log"
        echo "$preset: ctest ran no test (log: $log)"
        count "$preset" 0 1
        continue
    fi
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    [ "$bad" -eq 0 ] || sed -n '/The following tests FAILED/,$p' "$log"
    count "$preset" $((total - bad)) "$bad"
done

echo "=== format"
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if [ ${#sources[@]} -eq 0 ] || clang-format --dry-run --Werror "${sources[@]}" >build/format.log 2>&1; then
    count format 1 0
else
    head -40 build/format.log
    echo "format: run 'make format' (log: build/format.log)"
    count format 0 1
fi

echo
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
