#!/bin/sh
# The package's maintainer scripts in a scratch root (DPKG_ROOT): a unit that an administrator enabled with
# `systemctl enable` and edited with `systemctl edit` leaves no link, mask, drop-in or state behind once the
# package is removed and purged; a reinstallation lifts the mask. Debian's helpers are stand-ins that log their
# calls (the real ones would act on this machine), so the links are the scripts' own work.
#   maintainer_scripts_test.sh DEBIAN_DIR UNIT_FILE
set -eu
scripts=$1
unit_file=$2
unit=vorn-browser-admin.service
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -p "$scratch/bin"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$scratch" > "$scratch/bin/$tool"
  chmod +x "$scratch/bin/$tool"
done
export PATH="$scratch/bin:$PATH" DPKG_ROOT="$root"

# The installed package, enabled and edited by hand, with logs in its state directory.
mkdir -p "$root/lib/systemd/system" "$root/etc/systemd/system/multi-user.target.wants" \
  "$root/etc/systemd/system/$unit.d" "$root/var/lib/private/vorn-browser-admin/vorn/var/logs"
cp "$unit_file" "$root/lib/systemd/system/$unit"
ln -s "/lib/systemd/system/$unit" "$root/etc/systemd/system/multi-user.target.wants/$unit"
echo "[Service]" > "$root/etc/systemd/system/$unit.d/override.conf"
ln -s private/vorn-browser-admin "$root/var/lib/vorn-browser-admin"
echo log > "$root/var/lib/private/vorn-browser-admin/vorn/var/logs/01-01.log"

sh "$scripts/prerm" remove
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "prerm left the wants link"
[ ! -L "$root/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "prerm left the wants link"
grep -qx "deb-systemd-helper disable $unit" "$scratch/calls" || fail "prerm did not disable through the helper"
rm "$root/lib/systemd/system/$unit"  # dpkg removes the package's files between the two
# A mask as the helper would make it.
ln -s /dev/null "$root/etc/systemd/system/$unit"
sh "$scripts/postrm" remove
grep -qx "deb-systemd-helper mask $unit" "$scratch/calls" || fail "postrm remove did not mask"
[ -d "$root/var/lib/private/vorn-browser-admin" ] || fail "a removal without purge deleted the logs"

# A reinstallation in between lifts the mask through the helper.
sh "$scripts/postinst" configure
grep -qx "deb-systemd-helper unmask $unit" "$scratch/calls" || fail "postinst did not unmask"

sh "$scripts/postrm" purge
grep -qx "deb-systemd-helper purge $unit" "$scratch/calls" || fail "postrm purge did not purge through the helper"
left=$(cd "$root" && find etc var -mindepth 1 \( -type l -o -type f \) | sort)
[ -z "$left" ] || fail "purge left: $left"
echo "maintainer scripts: nothing left after remove and purge"
