#!/usr/bin/env bash
# Makes a test CA for the data-service stream in the form of the service's CA
# (P-384 key, ECDSA over SHA-256, subject alternative name DNS:devivozuv).
# Usage: make-test-ca.sh DIR [NAME]   -> DIR/NAME.pem, DIR/NAME.key (owner-only)
set -euo pipefail
dir=$1
name=${2:-ca}
mkdir -p "$dir"
umask 077
cnf=$(mktemp)
trap 'rm -f "$cnf"' EXIT
cat >"$cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
x509_extensions = ext
[dn]
CN = devivozuv
[ext]
subjectAltName = DNS:devivozuv
basicConstraints = critical,CA:TRUE
subjectKeyIdentifier = none
authorityKeyIdentifier = none
CNF
openssl ecparam -name secp384r1 -genkey -noout -out "$dir/$name.key"
openssl req -x509 -new -key "$dir/$name.key" -sha256 -days 30 -config "$cnf" -out "$dir/$name.pem"
chmod 644 "$dir/$name.pem"
