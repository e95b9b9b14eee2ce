#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#
# Checks that the packages can be rebuilt bit for bit. Each package preset
# (package, package-arm and package-arm64 by default) is built three times
# from this source tree, each time in another build directory, at another
# time, under another umask (022, 002, 077), time zone, locale and number of
# parallel jobs, with SOURCE_DATE_EPOCH unset as a packager who does not
# know it would leave it; every .deb and .tar.gz must be byte-identical
# across the three. On a difference it shows what differs: diffoscope where
# it is installed, otherwise the member listings with their modes and times
# and the first differing bytes.
#
# The first of the three is the preset's own build directory
# (build/<preset>) where its workflow has made one, as CI runs the package
# workflows before this check: the workflow is run again there (configure,
# an incremental build that has nothing to do when the tree is up to date,
# and cpack) under the first variation, and the packages that this cpack run
# reports are the first build's. Only the compilation is saved: it was done
# by the workflow, in another directory, at another time, with the caller's
# umask and the default number of jobs, which are differences from the
# other two builds as much as the first variation's are; the packages are
# staged and made again under the first variation. A packager's
# SOURCE_DATE_EPOCH in the environment made the workflow's packages with
# that time, so then, as where there is no such build, the first build is a
# fresh one in a directory of its own like the others. VOK_REPRODUCIBLE_FRESH=1
# makes it fresh in any case.
#
# The packages built under umask 002 also go through lintian, which must
# report neither an error nor a warning.
#
# Usage: check-reproducible.sh [package preset ...]
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
if (($# == 0)); then
  set -- package package-arm package-arm64
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vok-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
me=check-reproducible

fail() {
  echo "$me: $*" >&2
  exit 1
}
step() { printf '\n== %s\n' "$*"; }

# The variations, one per build: umask, time zone, locale, parallel jobs.
variations=(
  "022 UTC C 2"
  "002 Pacific/Chatham C.UTF-8 1"
  "077 America/St_Johns POSIX 3"
)
# What each build of the preset at hand was: its variation, or for build 0
# what the workflow's build had.
described=()

# build <preset> <index>: one build of the preset's packages into
# $work/<preset>-<index>/packages, under variation <index>.
build() {
  local preset=$1 index=$2 mask tz locale jobs
  read -r mask tz locale jobs <<<"${variations[$index]}"
  local dir=$work/$preset-$index
  described[index]="umask $mask, TZ=$tz, LC_ALL=$locale, $jobs jobs"
  step "$preset, build $index: ${described[index]}, in $dir"
  (
    umask "$mask"
    export TZ=$tz LC_ALL=$locale
    unset SOURCE_DATE_EPOCH
    cd "$repo"
    cmake --preset "$preset" -B "$dir" -DVOK_PACKAGE_DIR="$dir/packages" >"$dir.log" 2>&1 &&
      cmake --build "$dir" --parallel "$jobs" >>"$dir.log" 2>&1 &&
      cd "$dir" && cpack >>"$dir.log" 2>&1
  ) || {
    tail -n 30 "$dir.log"
    fail "$preset: build $index failed"
  }
  (cd "$dir/packages" && ls)
}

# workflow_build <preset>: build 0 from the preset's own build directory,
# its workflow run again there under variation 0; the packages that cpack
# reports go to $work/<preset>-0/packages. Fails (status 1, nothing done)
# where that build cannot stand for a fresh one.
workflow_build() {
  local preset=$1 mask tz locale jobs
  read -r mask tz locale jobs <<<"${variations[0]}"
  local build=$repo/build/$preset dir=$work/$preset-0
  [[ ${VOK_REPRODUCIBLE_FRESH:-0} != 1 && -z ${SOURCE_DATE_EPOCH+set} && -f $build/CMakeCache.txt ]] || return 1
  grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$repo" "$build/CMakeCache.txt" || return 1
  described[0]="the workflow's build, packaged under umask $mask, TZ=$tz, LC_ALL=$locale"
  step "$preset, build 0: ${described[0]}, in $build"
  mkdir -p "$dir/packages"
  (
    umask "$mask"
    cd "$repo"
    TZ=$tz LC_ALL=$locale cmake --workflow --preset "$preset"
  ) >"$dir.log" 2>&1 || {
    tail -n 30 "$dir.log"
    fail "$preset: the workflow failed in $build"
  }
  local made
  mapfile -t made < <(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$dir.log")
  ((${#made[@]})) || fail "$preset: cpack reported no package in $dir.log"
  cp -p "${made[@]}" "$dir/packages/" || fail "$preset: cannot copy the packages of $build"
  (cd "$dir/packages" && ls)
}

# listing <file>: the members of a package with their modes, owners, sizes
# and times.
listing() {
  case $1 in
    *.deb)
      echo "ar members:"
      ar tv "$1"
      echo "control:"
      dpkg-deb --ctrl-tarfile "$1" | tar -tv --full-time
      echo "data:"
      dpkg-deb --fsys-tarfile "$1" | tar -tv --full-time
      ;;
    *.tar.gz)
      gzip -l --verbose "$1"
      tar -tvzf "$1" --full-time
      ;;
  esac
}

# show_difference <file a> <file b>
show_difference() {
  if command -v diffoscope >/dev/null; then
    diffoscope --text - "$1" "$2" || true
  else
    echo "(diffoscope is not installed: the member listings and the first differing bytes)"
    diff <(listing "$1") <(listing "$2") || true
    cmp -l "$1" "$2" | head -n 20 || true
  fi
}

status=0
for preset in "$@"; do
  workflow_build "$preset" || build "$preset" 0
  for index in 1 2; do
    build "$preset" "$index"
  done
  reference=$work/$preset-0/packages
  files=$(cd "$reference" && ls)
  [[ -n $files ]] || fail "$preset: no packages made"
  for index in 1 2; do
    other=$work/$preset-$index/packages
    [[ $(cd "$other" && ls) == "$files" ]] || {
      echo "$preset: build $index made other files: $(cd "$other" && ls | tr '\n' ' ')"
      status=1
    }
  done

  step "$preset: sha256 of every package of the three builds"
  (cd "$work" && sha256sum "$preset"-*/packages/*)
  for file in $files; do
    for index in 1 2; do
      if ! cmp -s "$reference/$file" "$work/$preset-$index/packages/$file"; then
        echo "$preset: $file of build $index differs from build 0 (${described[index]} vs ${described[0]}):"
        show_difference "$reference/$file" "$work/$preset-$index/packages/$file"
        status=1
      fi
    done
  done

  step "$preset: lintian on the packages built under umask 002"
  lintian_status=0
  lintian --display-info --fail-on error,warning "$work/$preset-1/packages"/*.deb \
    >"$work/$preset-lintian.log" 2>&1 || lintian_status=$?
  grep -v '^running with root privileges' "$work/$preset-lintian.log" || true
  if ((lintian_status != 0)) || grep -Eq '^[EW]: ' "$work/$preset-lintian.log"; then
    echo "$preset: lintian reports errors or warnings (status $lintian_status)"
    status=1
  fi
done

((status == 0)) || fail "the packages are not reproducible, or lintian complains (see above)"
printf '\n%s: every package identical in all builds, lintian clean\n' "$me"
