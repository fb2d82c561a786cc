# What the package tests share, sourced with TEST set to the test's name:
# messages that name the step a failure came in; a folder of their own,
# removed on exit with the packages still installed purged first; and the
# record of the paths the packages hold, to tell what a purge leaves behind
# from what the machine had all along.

fail() {
  echo "$TEST: FAILED${current_step:+ in \"$current_step\"}: $*" >&2
  exit 1
}
step() {
  current_step=$*
  echo "$TEST: $*"
}

work=$(mktemp -d)
# The packages to purge if the test ends before it purges them itself, and
# the files it put among the machine's own.
installed_packages=()
placed_files=()
cleanup() {
  if [ ${#placed_files[@]} -gt 0 ]; then
    rm -f "${placed_files[@]}"
  fi
  if [ ${#installed_packages[@]} -gt 0 ]; then
    dpkg --purge "${installed_packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Sets package_paths to every path the packages DEB... hold and
# existing_paths to those the machine has already.
record_paths() {
  mapfile -t package_paths < <(for deb in "$@"; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done |
    sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort -u)
  existing_paths=()
  local path
  for path in "${package_paths[@]}"; do
    [ -e "$path" ] && existing_paths+=("$path")
  done
  return 0
}

# Appends to the array left the paths of package_paths that exist now and
# did not before.
add_left_behind() {
  local path
  for path in "${package_paths[@]}"; do
    if [ -e "$path" ] && ! printf '%s\n' "${existing_paths[@]}" | grep -qxF "$path"; then
      left+=("$path")
    fi
  done
  return 0
}
