# Helpers of the RabbitMQ failover tests in this folder. Source it after setting "cluster" (the
# tests/support/rabbitmq-cluster script), "work" (the test's folder) and "failed" (0).
#   stop_clusters_and_work   stops every cluster started under $work, then keeps $work (and says
#                            so) when the test failed, else removes it
#   now / since <start>      seconds, and seconds elapsed since start
#   fail <what>              prints FAIL, marks the test failed and exits
stop_clusters_and_work() {
  for dir in "$work"/*/; do
    if [ -f "$dir/cluster.env" ]; then "$cluster" stop "$dir" >/dev/null 2>&1 || true; fi
  done
  if ((failed)); then
    echo "logs kept in $work"
  else
    rm -rf "$work"
  fi
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
fail() {
  echo "FAIL: $*"
  failed=1
  exit 1
}
