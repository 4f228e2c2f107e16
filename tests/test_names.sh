#!/usr/bin/env bash
# No registered test name carries a printed parameter (a byte dump): every
# discovery passes NO_PRETTY_VALUES, and value-parameterised suites name
# their cases. usage: test_names.sh BUILD_DIR
set -euo pipefail
bad=$(ctest --test-dir "$1" -N | grep -E 'GetParam\(\) =|-byte object <' || true)
if [[ -n $bad ]]; then
  echo "test names with a printed parameter:"
  echo "$bad" | head -n 10
  exit 1
fi
