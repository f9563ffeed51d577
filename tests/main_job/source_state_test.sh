#!/usr/bin/env bash
# The source state bench.sh reports: a commit, a commit with src/ modified,
# or no checkout at all (an unpacked archive, also one unpacked inside
# another repository).  Without git only the last can be asked.
#   source_state_test.sh SCRIPTS_DIR WORK_DIR
set -euo pipefail
. "$1/source_state.sh"
work=$2
rm -rf "$work"
mkdir -p "$work"
failures=0
expect() {  # case directory expected
  local got
  got=$(cd "$2" && quorvane_source_state)
  if [ "$got" = "$3" ]; then
    echo "ok: $1: $got"
  else
    echo "FAILED: $1: got '$got', expected '$3'"
    failures=$((failures + 1))
  fi
}

mkdir -p "$work/archive/src"
echo 'int x;' >"$work/archive/src/a.cpp"
expect "unpacked archive" "$work/archive" "not a checkout"

if command -v git >/dev/null; then
  g() { git -C "$1" -c user.name=test -c user.email=test@example.invalid "${@:2}"; }
  repo=$work/repo
  mkdir -p "$repo/src" "$repo/docs"
  echo 'int x;' >"$repo/src/a.cpp"
  g "$repo" init -q
  g "$repo" add -A
  g "$repo" commit -qm first
  commit=$(git -C "$repo" rev-parse --short HEAD)
  expect "clean checkout" "$repo" "$commit"
  echo 'notes' >"$repo/docs/notes.md"
  expect "change outside src" "$repo" "$commit"
  echo 'int y;' >>"$repo/src/a.cpp"
  expect "src modified" "$repo" "$commit (src modified)"
  mkdir -p "$repo/vendor/copy/src"
  echo 'int x;' >"$repo/vendor/copy/src/a.cpp"
  expect "archive inside another repository" "$repo/vendor/copy" "not a checkout"
else
  echo "git not installed: only the unpacked archive asked"
fi
[ "$failures" = 0 ]
