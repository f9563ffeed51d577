# Sourced by bench.sh: which source the figures come from, for its report.
# Prints the commit, with " (src modified)" when src/ differs from it, or
# "not a checkout" when the current directory is not the top of a git work
# tree (an unpacked archive, even one inside another repository).
quorvane_source_state() {
  local top commit
  top=$(git rev-parse --show-toplevel 2>/dev/null) || top=
  if [ -z "$top" ] || [ "$(realpath "$top")" != "$(pwd -P)" ] ||
     ! commit=$(git rev-parse --short HEAD 2>/dev/null); then
    echo "not a checkout"
  elif git diff --quiet HEAD -- src; then
    echo "$commit"
  else
    echo "$commit (src modified)"
  fi
}
