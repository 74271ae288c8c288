# The packaged systemd unit must load without a complaint: systemd-analyze verify reports unknown
# keys, bad values and a missing executable. The unit is checked with ExecStart pointed at the
# built executable, since nothing is installed under /usr/bin here.
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  add_test(NAME systemd_unit_verify
           COMMAND bash -c "set -e
             dir=$(mktemp -d); trap 'rm -rf \"$dir\"' EXIT
             sed 's|/usr/bin/VeltraneCluster|$<TARGET_FILE:VeltraneCluster>|' \
               '${PROJECT_SOURCE_DIR}/packaging/veltrane-cluster.service' > \"$dir/veltrane-cluster.service\"
             out=$('${SYSTEMD_ANALYZE}' verify \"$dir/veltrane-cluster.service\" 2>&1)
             if [ -n \"$out\" ]; then echo \"$out\"; exit 1; fi")
  set_tests_properties(systemd_unit_verify PROPERTIES TIMEOUT 60)
endif()
