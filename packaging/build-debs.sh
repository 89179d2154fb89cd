#!/usr/bin/env bash
# Builds the Debian packages from a built tree, without rebuilding it:
#   i386: libledrodll, libledrodll-dev, ledro-sandbox, ledro-bridge;
#   amd64 (from the tree's amd64/ part, the 64-bit bridge client):
#   libledrobridge1, libledrobridge-dev;
#   and a -dbgsym package with the debug symbols of each package that has
#   binaries.
#   packaging/build-debs.sh <build-dir> <out-dir>
# Each package is its CMake install component (packaging/packaging.cmake)
# staged under /usr, then, as debhelper would: binaries stripped, their
# debug symbols moved to /usr/lib/debug/.build-id/, static libraries
# stripped of their debug sections, manual pages compressed,
# copyright and changelog.Debian.gz added, dependencies from dpkg-shlibdeps,
# an ldconfig trigger for packages with a library in the multiarch folder.
# Field texts come from packaging/control; the version and maintainer from
# the top entry of packaging/changelog.
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 <build-dir> <out-dir>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
arch=i386
multiarch=i386-linux-gnu

# Version and maintainer: "ledro (1.0.0-1) unstable; ..." and " -- NAME <MAIL>  DATE".
version=$(sed -n '1s/^ledro (\([^)]*\)).*/\1/p' "$here/changelog")
maintainer=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$here/changelog" | head -n 1)
upstream=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if [[ ${version%-*} != "$upstream" ]]; then
  echo "build-debs: packaging/changelog is at $version, the project at $upstream" >&2
  exit 1
fi
if grep -Eq '^LEDRO_(SANITIZE|FUZZ):BOOL=ON' "$build/CMakeCache.txt"; then
  echo "build-debs: $build is a sanitizer/fuzz build; package a normal one" >&2
  exit 1
fi

stage=$(mktemp -d "$build/debs-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# The stanza of one package from packaging/control.
stanza() {
  awk -v pkg="$1" 'BEGIN { RS = ""; ORS = "\n" } $0 ~ "^Package: " pkg "\n" { print }' \
    "$here/control"
}

elf_files() {
  find "$1" -type f ! -path '*/DEBIAN/*' -print0 | sort -z |
    while IFS= read -r -d '' f; do
      [[ $(head -c 4 "$f" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] && printf '%s\n' "$f"
    done
  return 0
}

# Policy: dirs 0755; files 0644; programs 0755.
fix_modes() {
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -exec chmod 0644 {} +
  [[ -d $1/usr/bin ]] && find "$1/usr/bin" -type f -exec chmod 0755 {} +
  return 0
}

add_docs() {
  local root=$1 pkg=$2 doc=$1/usr/share/doc/$2
  mkdir -p "$doc"
  cp "$here/copyright" "$doc/copyright"
  gzip -9n <"$here/changelog" >"$doc/changelog.Debian.gz"
  # Policy 12.3: documentation over 4 kB is compressed; a picture the pages
  # show stays as it is, as dh_compress leaves images.
  find "$doc" -type f ! -name copyright ! -name '*.gz' ! -name '*.svg' -size +4k -exec gzip -9n {} +
  if [[ -d $root/usr/share/man ]]; then
    find "$root/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} +
  fi
}

write_package() {
  local root=$1 pkg=$2 fields=$3
  mkdir -p "$root/DEBIAN"
  fix_modes "$root"
  local size
  size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  {
    printf 'Package: %s\nSource: ledro\nVersion: %s\nArchitecture: %s\nMaintainer: %s\nInstalled-Size: %s\n' \
      "$pkg" "$version" "$arch" "$maintainer" "$size"
    printf '%s\n' "$fields"
  } >"$root/DEBIAN/control"
  # A library itself, not only its development link.
  if [[ -n $(find "$root/usr/lib/$multiarch" -maxdepth 1 -type f -name '*.so*' 2>/dev/null) ]]; then
    echo "activate-noawait ldconfig" >"$root/DEBIAN/triggers"
  fi
  (cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z |
     xargs -0 -r md5sum) >"$root/DEBIAN/md5sums"
  [[ -s $root/DEBIAN/md5sums ]] || rm "$root/DEBIAN/md5sums"
  chmod 0644 "$root"/DEBIAN/*
  for script in postinst prerm; do
    if [[ -f $root/DEBIAN/$script ]]; then chmod 0755 "$root/DEBIAN/$script"; fi
  done
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${pkg}_${version}_${arch}.deb" >/dev/null
  echo "build-debs: $out/${pkg}_${version}_${arch}.deb"
}

# dpkg-shlibdeps reads debian/control; a minimal one in a scratch folder.
mkdir -p "$stage/shlibs/debian"
printf 'Source: ledro\n\nPackage: ledro\nArchitecture: i386\n' >"$stage/shlibs/debian/control"

rm -f "$out"/*.deb
# tree:component:package, i386 then amd64.
parts=("$build:runtime:libledrodll" "$build:dev:libledrodll-dev" "$build:sandbox:ledro-sandbox"
       "$build:bridge:ledro-bridge")
if [[ -f $build/amd64/CMakeCache.txt ]]; then
  parts+=("$build/amd64:runtime:libledrobridge1" "$build/amd64:dev:libledrobridge-dev")
fi
for part in "${parts[@]}"; do
  tree=${part%%:*}
  pair=${part#*:}
  component=${pair%%:*}
  pkg=${pair#*:}
  if [[ $tree == "$build/amd64" ]]; then
    arch=amd64
    multiarch=x86_64-linux-gnu
  fi
  root=$stage/$pkg
  dbg=$stage/$pkg-dbgsym
  DESTDIR=$root cmake --install "$tree" --prefix /usr --component "$component" >/dev/null
  add_docs "$root" "$pkg"

  # Strip the binaries; their debug symbols go to the -dbgsym package under
  # their build id, where gdb looks for them.
  mapfile -t elves < <(elf_files "$root")
  ids=()
  for f in "${elves[@]}"; do
    id=$(readelf -n "$f" | awk '/Build ID:/ { print $3; exit }')
    [[ -n $id ]] || { echo "build-debs: $f has no build id" >&2; exit 1; }
    ids+=("$id")
    mkdir -p "$dbg/usr/lib/debug/.build-id/${id:0:2}"
    objcopy --only-keep-debug --compress-debug-sections "$f" \
      "$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    if [[ $f == *.so* ]]; then
      strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f"
    else
      strip --remove-section=.comment --remove-section=.note "$f"
    fi
  done

  # Static libraries keep their symbols, not their debug sections (as
  # dh_strip does).
  find "$root" -type f -name '*.a' -exec strip --strip-debug --remove-section=.comment \
    --remove-section=.note --enable-deterministic-archives {} +

  fields=$(stanza "$pkg" | grep -v '^Package: ')
  if [[ $fields == *'${shlibs:Depends}'* ]]; then
    shlibs=$(cd "$stage/shlibs" &&
      dpkg-shlibdeps -O -l"$root/usr/lib/$multiarch" "${elves[@]}" 2>/dev/null |
      sed -n 's/^shlibs:Depends=//p')
    [[ -n $shlibs ]] || { echo "build-debs: dpkg-shlibdeps found nothing for $pkg" >&2; exit 1; }
    fields=${fields//'${shlibs:Depends}'/$shlibs}
  fi
  fields=${fields//'${binary:Version}'/$version}
  # A public shared library: its shlibs entry for the packages built
  # against it.
  if [[ $pkg == libledrobridge1 ]]; then
    mkdir -p "$root/DEBIAN"
    echo "libLedroBridge 1 libledrobridge1 (>= ${version%-*})" >"$root/DEBIAN/shlibs"
  fi
  write_package "$root" "$pkg" "$fields"

  if ((${#elves[@]})); then
    mkdir -p "$dbg/usr/share/doc"
    ln -s "$pkg" "$dbg/usr/share/doc/$pkg-dbgsym"
    multi=$(grep -q '^Multi-Arch: same' <<<"$fields" && echo $'\nMulti-Arch: same' || true)
    write_package "$dbg" "$pkg-dbgsym" "Section: debug
Priority: optional${multi}
Depends: $pkg (= $version)
Auto-Built-Package: debug-symbols
Build-Ids: ${ids[*]}
Description: debug symbols for $pkg"
  fi
done

# python3-ledro (Architecture: all): the Python package of bindings/python,
# laid out as dh_python3 lays out a pure-Python module: its files in
# /usr/lib/python3/dist-packages with the dist-info of its wheel (built by
# pip from the tree with the installed setuptools, offline; RECORD dropped,
# so pip leaves a Debian-installed package alone), byte-compiled by
# py3compile when installed and cleaned by py3clean when removed.
pysrc=$here/../bindings/python
py_version=$(sed -n 's/^version = "\(.*\)"$/\1/p' "$pysrc/pyproject.toml")
if [[ $py_version != "$upstream" ]]; then
  echo "build-debs: bindings/python is at $py_version, the project at $upstream" >&2
  exit 1
fi
# Debian's interpreter, with Debian's setuptools and wheel: the package is
# for it, whatever python3 comes first on PATH.
debian_python=/usr/bin/python3
pkg=python3-ledro
root=$stage/$pkg
site=$root/usr/lib/python3/dist-packages
mkdir -p "$stage/pysrc" "$stage/wheel" "$site"
cp -r "$pysrc/pyproject.toml" "$pysrc/README.md" "$pysrc/ledro" "$stage/pysrc/"
find "$stage/pysrc" -name __pycache__ -prune -exec rm -rf {} +
PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1 \
  "$debian_python" -m pip wheel --no-build-isolation --no-deps --wheel-dir "$stage/wheel" "$stage/pysrc" \
  >"$stage/wheel.log" 2>&1 || { cat "$stage/wheel.log" >&2; exit 1; }
"$debian_python" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$stage/wheel/ledro-$py_version-py3-none-any.whl" "$site"
rm "$site/ledro-$py_version.dist-info/RECORD"
add_docs "$root" "$pkg"
gzip -9n <"$pysrc/README.md" >"$root/usr/share/doc/$pkg/README.md.gz"
mkdir -p "$root/DEBIAN"
printf '#!/bin/sh\nset -e\nif command -v py3compile >/dev/null 2>&1; then\n\tpy3compile -p %s\nfi\n' \
  "$pkg" >"$root/DEBIAN/postinst"
cat >"$root/DEBIAN/prerm" <<EOF
#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
	py3clean -p $pkg
else
	dpkg -L $pkg | sed -En -e '/^(.*)\/(.+)\.py\$/s,,rm "\1/__pycache__/\2".*,e'
	find /usr/lib/python3/dist-packages/ -type d -name __pycache__ -empty -print0 | xargs --null --no-run-if-empty rmdir
fi
EOF
fields=$(stanza "$pkg" | grep -v '^Package: ')
fields=${fields//'${binary:Version}'/$version}
arch=all
write_package "$root" "$pkg" "$fields"
