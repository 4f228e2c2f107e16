#!/usr/bin/env bash
# The product carries the configured server and no trust anchor of its own,
# also in a build with tests; the end-to-end program carries the test
# server's. Usage: product_site.sh PRODUCT E2E PRODUCT_URL TEST_URL
set -u
product=$1 e2e=$2 url=$3 test_url=$4
list=/transfer/vorn-sensors/vorn-sensors.json
fail() { echo "$*"; exit 1; }
grep -qaF "$url$list" "$product" || fail "the product lacks $url$list"
grep -qaF "$test_url" "$product" && fail "the product carries the test server $test_url"
grep -qaF "BEGIN CERTIFICATE" "$product" && fail "the product carries a certificate"
grep -qaF "$test_url$list" "$e2e" || fail "the end-to-end program lacks $test_url$list"
grep -qaF "BEGIN CERTIFICATE" "$e2e" || fail "the end-to-end program lacks the test CA"
echo "product: $url; end-to-end program: $test_url"
