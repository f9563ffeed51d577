#!/usr/bin/env bash
# Runs the README's GNU parallel recipe on three synthetic scenes: one
# process per scene, all products present and complete, a joblog with three
# successes.  Exit 77 (skipped) when GNU parallel is not installed.
set -euo pipefail
quorvane_bin=$1
work=$2
if ! parallel --version 2>/dev/null | grep -q 'GNU parallel'; then
  echo "GNU parallel not installed (Debian package 'parallel'); skipping"
  exit 77
fi
export PATH="$(dirname "$quorvane_bin"):$PATH"
rm -rf "$work"
mkdir -p "$work/scenes" "$work/cal"
cd "$work"
for pass in "2025-03-02 -20 40" "2025-06-21 42 -38" "2025-09-14 10 120"; do
  set -- $pass
  files=$(quorvane synth -q --out "tmp-$1" --scans 12 --date "$1" --lat "$2" --lon "$3")
  mv "$(echo "$files" | head -n 1)" scenes/
  cp "tmp-$1/legacy_cal.hdf" cal/
  rm -rf "tmp-$1"
done

# --- the recipe, as in README.md ---
mkdir -p products
find scenes -name '*.L1A_*.nc' | sort |
  parallel --jobs 3 --joblog products/joblog.tsv \
    quorvane process {} --out products/{/.}.L1B.nc --cal cal/legacy_cal.hdf -q
# ---

n=$(find products -name '*.L1B.nc' | wc -l)
[ "$n" -eq 3 ] || { echo "expected 3 products, found $n"; exit 1; }
ok=$(awk -F'\t' 'NR > 1 && $7 == 0' products/joblog.tsv | wc -l)
[ "$ok" -eq 3 ] || { echo "joblog shows $ok successes"; cat products/joblog.tsv; exit 1; }
if find products -name '*.tmp*' | grep -q .; then echo "temporary file left behind"; exit 1; fi
for scene in scenes/*.nc; do
  product="products/$(basename "$scene" .nc).L1B.nc"
  [ -f "$product" ] || { echo "no product for $scene"; exit 1; }
  if command -v ncdump > /dev/null; then
    header=$(ncdump -h "$product")
    grep -q 'scan = 12 ;' <<< "$header" || { echo "$product: wrong scan dimension"; exit 1; }
    grep -q ":scene_file = \"$(basename "$scene")\"" <<< "$header" ||
      { echo "$product: made from another scene"; exit 1; }
  fi
done
echo "parallel recipe: 3 scenes processed"
