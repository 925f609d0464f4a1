#!/usr/bin/env bash
# Makes a throwaway certificate authority and a server certificate for localhost and
# 127.0.0.1, for tests and the demo only. Usage: make-test-certs.sh DIR
# Writes DIR/ca.pem (the CA to trust), DIR/server.pem (server certificate followed by
# the CA: the chain a server presents) and DIR/server.key (the server's private key).
set -euo pipefail

dir=${1:?usage: make-test-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.pem -days 30 -subj "/CN=tablebot test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null

cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT

openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -out server.crt -days 30 -extfile server.ext 2>/dev/null

cat server.crt ca.pem > server.pem
rm -f server.csr server.ext ca.srl
chmod 644 ca.pem server.pem server.crt
echo "make-test-certs: wrote $dir/ca.pem $dir/server.pem $dir/server.key"
