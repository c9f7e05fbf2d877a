#!/bin/sh
# The brevakt-range package as a range PC gets it: its contents, lintian, and the program from the
# unpacked tree serving its installed pages with its embedded broker.
#   package_test.sh BREVAKT_RANGE_DEB
set -eu
deb=$1
[ -f "$deb" ] || { echo "no package $deb: build the target brevakt-range-package first"; exit 1; }
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/brevakt-range lib/systemd/system/brevakt-range.service \
  usr/share/brevakt-range/web/index.html usr/share/brevakt-range/web/range.js \
  usr/share/doc/brevakt-range/copyright usr/share/man/man1/brevakt-range.1.gz; do
  [ -e "$work/root/$f" ] || { echo "missing: $f"; exit 1; }
done
# Nothing it installs is writable by the group or others.
if dpkg-deb -c "$deb" | awk '{print $1}' | grep -q '^.....w\|^........w'; then
  echo "a file writable by group or others:"; dpkg-deb -c "$deb"; exit 1
fi
dpkg-deb -f "$deb" Depends | grep -q mosquitto || { echo "no dependency on mosquitto"; exit 1; }
dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do sh -n "$work/control/$s"; done

if [ -x /usr/bin/lintian ]; then
  # Status 1 comes with errors only.
  lintian --tag-display-limit 0 "$deb" > "$work/lintian.out" 2>&1 || {
    cat "$work/lintian.out"; echo "lintian found errors"; exit 1; }
  cat "$work/lintian.out"
fi

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http=$(port); mqtt=$(port)
prog="$work/root/usr/bin/brevakt-range"
echo "officer password" | "$prog" --data "$work/data" --set-password
"$prog" --data "$work/data" --http "127.0.0.1:$http" --mqtt-port "$mqtt" --loopback-broker \
  --announce-to 127.0.0.1:9 --web "$work/root/usr/share/brevakt-range/web" > "$work/out" 2>&1 &
pid=$!
for i in $(seq 1 100); do
  grep -q "Range view:" "$work/out" && break
  sleep 0.2
done
mosquitto_pub -h 127.0.0.1 -p "$mqtt" -u shoot -P plume3147 -q 1 -t shoot/score/PKG1 \
  -m '{"gun_id":"1","position":"(1.000000,2.000000)","score":9.5,"shoot_timestamp":1,"token":""}'
curl -fsS "http://127.0.0.1:$http/index.html" | grep -q 'range.js'
for i in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$http/shots.csv" | grep -q '"PKG1"' && break
  sleep 0.2
done
curl -fsS "http://127.0.0.1:$http/shots.csv" | grep -q '"PKG1","1","",.*,9.5,' || {
  cat "$work/out"; echo "the shot did not arrive"; exit 1; }
kill "$pid"; wait "$pid"; pid=
echo "package ok"
