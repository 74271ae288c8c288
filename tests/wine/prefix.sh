#!/usr/bin/env bash
# The Wine prefix of one test run: "create" makes it afresh and leaves its server running until
# "end" (a Wine server that stays saves every later wine command its start-up, several seconds
# on a busy machine); "end" ends the server with every Wine process of the prefix (the service
# manager among them) and removes the prefix.
source "$(dirname "$0")/wine_test_lib.sh"

case "$1" in
  create)
    if [ -e "$WINEPREFIX" ]; then
      "$VELTRANE_WINESERVER" -k 2>/dev/null || true
      rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$WINEPREFIX"
    started=$SECONDS
    wine wineboot --init >"$work/wineboot" 2>&1 || { cat "$work/wineboot"; fail "wineboot"; }
    "$VELTRANE_WINESERVER" -w
    [ -e "$WINEPREFIX/system.reg" ] || fail "no prefix in $WINEPREFIX"
    # The server, then Wine's own services started by a first command, all with their output
    # away from this test's pipes (a later command's pipe would otherwise stay open in them).
    "$VELTRANE_WINESERVER" -p </dev/null >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1
    echo "Wine prefix $WINEPREFIX created in $((SECONDS - started)) s ($(wine --version))"
    ;;
  end)
    [ -e "$WINEPREFIX" ] || exit 0
    "$VELTRANE_WINESERVER" -k 2>/dev/null || true
    "$VELTRANE_WINESERVER" -w 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    ;;
  *) fail "usage: prefix.sh create|end" ;;
esac
