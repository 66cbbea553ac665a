#!/bin/sh
# Runs a test program in a network namespace of its own, with loopback up, where that is
# possible (root, unshare, ip and nft at hand): KZ_GATEWAY_ACCESS=nftables then tells the tests
# to run the gateway with nftables. Elsewhere it says why and runs the program as it is, and the
# tests use the gateway's allow-list.
# The probe asks nftables itself inside a fresh namespace: root may have namespaces without a
# usable nf_tables (a restricted container).
if [ "$(id -u)" = 0 ] && command -v nft >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
   unshare -n nft list ruleset >/dev/null 2>&1; then
  exec unshare -n sh -c 'ip link set lo up && KZ_GATEWAY_ACCESS=nftables exec "$@"' sh "$@"
fi
echo "in_own_netns: no network namespace with nftables here (needs root, unshare, ip and nft):" \
     "the allow-list variant runs"
exec "$@"
