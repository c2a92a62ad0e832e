#!/usr/bin/env bash
# scripts/test's own output: each phase says how long it took when it ends (or that it failed),
# and clang-tidy says how far it is, file by file, against a real clang-tidy on a small tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Phases: the start, then the end with its duration, at the next phase and at the end.
out=$(bash -c "source '$root/scripts/lib.sh'; phase one; phase two; phase_end 0")
expected=$'== one\n== one: 0 s\n== two\n== two: 0 s'
[ "$out" = "$expected" ] || fail "phases said: $out"
out=$(bash -c "source '$root/scripts/lib.sh'; trap 'phase_end \$?' EXIT; phase build; false" || true)
[ "$out" = $'== build\n== build: failed after 0 s' ] || fail "a failed phase said: $out"

# clang-tidy's progress: the number of files first, then each file done of the total.
if ! command -v clang-tidy >/dev/null || ! command -v clang++ >/dev/null; then
    echo "SKIP: clang-tidy or clang++ is not installed"
    exit 77
fi
for name in a b; do
    printf 'int %s_value() { return 1; }\n' "$name" >"$work/$name.cpp"
done
cat >"$work/compile_commands.json" <<JSON
[{"directory": "$work", "file": "$work/a.cpp", "command": "clang++ -c a.cpp -o a.o"},
 {"directory": "$work", "file": "$work/b.cpp", "command": "clang++ -c b.cpp -o b.o"}]
JSON
QUORVANE_TIDY_CACHE=$work/cache "$root/scripts/tidy" -p "$work" -j 1 "$work/" 2>"$work/err" >/dev/null ||
    fail "scripts/tidy failed: $(cat "$work/err")"
grep -qx 'clang-tidy: 2 files' "$work/err" || fail "no count of files: $(cat "$work/err")"
grep -q '^clang-tidy: 1 of 2 files done (.*\.cpp, [0-9]* s)$' "$work/err" ||
    fail "no progress line: $(cat "$work/err")"
grep -q '^clang-tidy: 2 of 2 files done (.*\.cpp, [0-9]* s)$' "$work/err" ||
    fail "no last progress line: $(cat "$work/err")"
echo "PASS"
