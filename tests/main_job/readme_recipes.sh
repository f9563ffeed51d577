#!/usr/bin/env bash
# Runs the shell recipes of README.md as written, so they cannot drift from
# the program.  Every ```sh block after a line "<!-- recipe -->" is run, in
# README order, in one shell in a scratch directory laid out like the
# repository's top directory (build/tools/quorvane/quorvane is the program
# under test); a block after "<!-- recipe-file: NAME -->" is written to NAME.
# `sbatch` is a stand-in that runs each array task in turn with
# SLURM_ARRAY_TASK_ID set and its output in the script's --output file.
# Then the products are checked.  Exit 77 (skipped) without GNU parallel.
#   readme_recipes.sh README.md QUORVANE_BINARY WORK_DIR
set -euo pipefail
readme=$(realpath "$1")
program=$(realpath "$2")
work=$3
if ! parallel --version 2>/dev/null | grep -q 'GNU parallel'; then
  echo "GNU parallel not installed (Debian package 'parallel'); skipping"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work/build/tools/quorvane" "$work/stand-in"
ln -s "$program" "$work/build/tools/quorvane/quorvane"
cd "$work"

# Recipes into recipes.sh, recipe files into place.
awk -v out=recipes.sh '
  /^<!-- recipe -->$/ { want = "run"; next }
  /^<!-- recipe-file: [^ ]+ -->$/ { want = "file"; file = $3; next }
  /^```sh$/ && want != "" { inside = want; want = ""; n++; next }
  /^```$/ && inside != "" { inside = ""; next }
  inside == "run" { print > out }
  inside == "file" { print > file }
' "$readme"
[ -s recipes.sh ] || { echo "no recipes found in $readme"; exit 1; }
[ -s quorvane.sbatch ] || { echo "no quorvane.sbatch block in $readme"; exit 1; }

cat > stand-in/sbatch <<'SBATCH'
#!/usr/bin/env bash
# sbatch --array=FIRST-LAST[%LIMIT] SCRIPT: runs the tasks one after another.
set -uo pipefail
array=${1#--array=}; script=$2
range=${array%\%*}; first=${range%-*}; last=${range#*-}
pattern=$(sed -n 's/^#SBATCH --output=//p' "$script")
job=4242
for ((task = first; task <= last; task++)); do
  log=${pattern//%A/$job}; log=${log//%a/$task}
  if [ ! -d "$(dirname "$log")" ]; then
    echo "sbatch stand-in: task $task: no directory for its log $log" >&2; exit 1
  fi
  SLURM_ARRAY_JOB_ID=$job SLURM_ARRAY_TASK_ID=$task bash "$script" > "$log" 2>&1 ||
    { echo "sbatch stand-in: task $task failed:" >&2; cat "$log" >&2; exit 1; }
done
echo "Submitted batch job $job"
SBATCH
chmod +x stand-in/sbatch

# One shell, as a reader typing the blocks one after the other would.
PATH="$work/stand-in:$PATH" bash -euo pipefail recipes.sh

fail() { echo "readme recipes: $*"; exit 1; }
for f in quorvane-demo product.nc product-table.nc product.png cal/legacy_cal.hdf scenes.txt; do
  [ -e "$f" ] || fail "$f not made"
done
nscenes=$(find scenes -name '*.L1A_*.nc' | wc -l)
[ "$nscenes" -eq 7 ] || fail "expected 7 scenes (1 + 6 passes), found $nscenes"
ok=$(awk -F'\t' 'NR > 1 && $7 == 0' products/joblog.tsv | wc -l)
[ "$ok" -eq "$nscenes" ] || { cat products/joblog.tsv; fail "joblog shows $ok successes of $nscenes"; }
nlogs=$(find logs -name '4242_*.out' | wc -l)
[ "$nlogs" -eq "$nscenes" ] || fail "expected $nscenes Slurm task logs, found $nlogs"
if find . -name '*.tmp*' | grep -q .; then fail "temporary file left behind"; fi
while read -r scene; do
  product="products/$(basename "$scene" .nc).L1B.nc"
  [ -f "$product" ] || fail "no product for $scene"
  scans=$(ncdump -h "$scene" | sed -n 's/^\tscan = \([0-9]*\) ;/\1/p')
  header=$(ncdump -h "$product")
  grep -q "scan = UNLIMITED ; // ($scans currently)" <<< "$header" || fail "$product: not $scans scans"
  grep -q ":scene_file = \"$(basename "$scene")\"" <<< "$header" || fail "$product: made from another scene"
done < scenes.txt
echo "readme recipes: $(grep -c . recipes.sh) lines run, $nscenes scenes processed by parallel and by the Slurm script"
