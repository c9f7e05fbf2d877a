#!/bin/sh
# Builds the brevakt-range Debian package from a build tree:
#   build-deb.sh SOURCE_DIR BIN_DIR WORK_DIR VERSION ARCH OUTPUT.deb
set -eu
src=$1 bin=$2 work=$3 version=$4 arch=$5 out=$6
root=$work/root
rm -rf "$work"
mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/brevakt-range/web" \
  "$root/lib/systemd/system" "$root/usr/share/doc/brevakt-range" "$root/usr/share/man/man1"

install -m 0755 "$bin/brevakt-range" "$root/usr/bin/brevakt-range"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root/usr/bin/brevakt-range"
install -m 0644 "$src/src/range/web/"* "$root/usr/share/brevakt-range/web/"
install -m 0644 "$src/packaging/range/brevakt-range.service" "$root/lib/systemd/system/"
install -m 0644 "$src/packaging/copyright" "$root/usr/share/doc/brevakt-range/copyright"
sed "s/@BREVAKT_VERSION@/$version/" "$src/packaging/range/changelog" | gzip -9n \
  > "$root/usr/share/doc/brevakt-range/changelog.gz"
gzip -9nc "$src/packaging/range/brevakt-range.1" > "$root/usr/share/man/man1/brevakt-range.1.gz"
chmod 0644 "$root/usr/share/doc/brevakt-range/changelog.gz" "$root/usr/share/man/man1/brevakt-range.1.gz"
for s in postinst prerm postrm; do install -m 0755 "$src/packaging/range/$s" "$root/DEBIAN/$s"; done

# The libraries the program links, as dpkg-shlibdeps finds them.
mkdir -p "$work/shlibs/debian"
printf 'Source: brevakt-range\n\nPackage: brevakt-range\nArchitecture: any\n' > "$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$root/usr/bin/brevakt-range" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@BREVAKT_VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s/@DEPENDS@/$depends/" "$src/packaging/range/control.in" > "$root/DEBIAN/control"
(cd "$root" && find usr lib -type f -exec md5sum {} + | sort -k2) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -type d -exec chmod 0755 {} +
dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
echo "$out"
