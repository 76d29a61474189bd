#!/usr/bin/env bash
# The operator reconciliation test, played for longer: players spin against the reference
# operator with every fault knob on (calls failed before or after they apply, dropped, applied
# twice, wrongly signed), the server is killed halfway while a bet is at the wallet, and once the
# wallet behaves every round must hold exactly one bet (or a bet and its rollback) and one win, and
# every balance agree. On Redis (a redis-server of the test's own).
#
#   bench/wallet/reconcile.sh                 # 600 s of play
#   SECONDS_OF_PLAY=120 bench/wallet/reconcile.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=$repo/build/bin
[[ -x $bin/operator_process_test ]] || { echo "build first: make build" >&2; exit 2; }
QORM_BIN_DIR=$bin QORM_SOURCE_DIR=$repo QORM_RECONCILE_SECONDS=${SECONDS_OF_PLAY:-600} \
  "$bin/operator_process_test" --qorm-store=redis --gtest_filter='OperatorReconciliation.*'
