#!/usr/bin/env bash
# Keeps the layout's include and link rules:
# - the libraries below daemon/ include nothing under daemon/ but the catalogue;
# - pvn's sources include nothing under daemon/ but the catalogue and the
#   WLAN driver layer;
# - the catalogue includes only the common library and itself;
# - the WLAN driver layer includes nothing under daemon/ but the catalogue
#   and itself;
# - pvn's link line names no daemon library but the catalogue and the driver
#   layer, the catalogue's names only the common library, and the driver
#   layer's only the common, crypto, netlink and wlan libraries and the
#   catalogue.
# Usage: check.sh SOURCE_DIR BUILD_DIR
set -u
src=$1 build=$2
fail=0
bad() { echo "layout: $*"; fail=1; }

for dir in libbase ipc crypto inet netlink wlan fabric xdp filter aaa; do
  [ -d "$src/$dir" ] || continue
  while IFS= read -r line; do
    bad "$line includes a daemon header outside the catalogue"
  done < <(grep -rnE '#include "daemon/' "$src/$dir" --include='*.cpp' --include='*.h' |
           grep -vE '#include "daemon/catalogue/')
done
for dir in utility daemon/drivers; do
  [ -d "$src/$dir" ] || continue
  while IFS= read -r line; do
    bad "$line includes a daemon header outside the catalogue and the driver layer"
  done < <(grep -rnE '#include "daemon/' "$src/$dir" --include='*.cpp' --include='*.h' |
           grep -vE '#include "daemon/(catalogue|drivers)/')
done

while IFS= read -r line; do
  bad "$line: the catalogue may include only the common library"
done < <(grep -rnE '#include "[a-z_]+/' "$src/daemon/catalogue" |
         grep -vE '#include "(daemon/catalogue|crypto)/')

link_libs() { tr ' ' '\n' < "$1" | grep -E '\.a$' | sed 's#.*/##'; }
pvn_link=$build/utility/CMakeFiles/pvn.dir/link.txt
if [ -f "$pvn_link" ]; then
  for lib in $(link_libs "$pvn_link"); do
    case $lib in
      libpvcontrol.a|libpvcore.a|libpvnodes.a|libpvdevices.a|libpvdaemon.a) bad "pvn links $lib";;
      libpvdrivers.a|libpvcatalogue.a) ;;
    esac
  done
else
  bad "no link line for pvn at $pvn_link"
fi

cat_deps=$build/daemon/CMakeFiles/pvcatalogue.dir
[ -d "$cat_deps" ] || bad "no pvcatalogue target"
# The catalogue's own link interface, as CMake recorded it for its users.
if [ -f "$build/tests/CMakeFiles/daemon_catalogue_test_catalogue.dir/link.txt" ]; then
  for lib in $(link_libs "$build/tests/CMakeFiles/daemon_catalogue_test_catalogue.dir/link.txt"); do
    case $lib in
      libpvcatalogue.a|libpvcrypto.a|libpvbase.a|libpvtestcommon.a) ;;
      libgtest*|libgmock*) ;;
      *) bad "the catalogue pulls in $lib";;
    esac
  done
fi
[ -d "$build/daemon/CMakeFiles/pvdrivers.dir" ] || bad "no pvdrivers target"
# The driver layer's link interface, as its own tests link it.
for link in "$build"/tests/CMakeFiles/daemon_drivers_*.dir/link.txt; do
  [ -f "$link" ] || continue
  for lib in $(link_libs "$link"); do
    case $lib in
      libpvdrivers.a|libpvcatalogue.a|libpvwlan.a|libpvnetlink.a|libpvcrypto.a|libpvbase.a|libpvtestcommon.a) ;;
      libgtest*|libgmock*) ;;
      *) bad "the driver layer pulls in $lib";;
    esac
  done
done
[ $fail -eq 0 ] && echo "layout: ok"
exit $fail
