#!/usr/bin/env bash
# Makes a throw-away PKI for signature tests in FOLDER, with the openssl command:
#   root.pem              trusted root (tests embed it as the extra root)
#   intermediate.pem      CA below the root, signs the leaves
#   good.pem/.key         code-signing leaf with the publisher's SUBJECT
#   self.pem/.key         self-signed leaf with SUBJECT and code signing
#   server.pem/.key       leaf with SUBJECT for server authentication only
#   expired.pem/.key      code-signing leaf with SUBJECT, valid in 2020 only
#   revoked.pem/.key      code-signing leaf with SUBJECT, revoked in intermediate.crl
#   other.pem/.key        code-signing leaf of another subject
# and stores (PKCS #7 DER unless named .pem):
#   store_good.p7b store_self.p7b store_server.p7b store_expired.p7b store_other.p7b
#   store_revoked.p7b (with the CRL), store_revoked_nocrl.p7b (without it),
#   store_good_crl.p7b (good leaf, with the CRL),
#   store_good.pem (PEM sequence)
# Usage: make_test_pki.sh FOLDER SUBJECT
set -euo pipefail
dir=$1
subject=$2
mkdir -p "$dir/ca/new"
cd "$dir"
: > ca/index.txt
echo 1000 > ca/serial
echo 1000 > ca/crlnumber
cat > ca.cnf <<CNF
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = $dir/ca
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = $dir/intermediate.pem
private_key = $dir/intermediate.key
default_md = sha256
default_days = 365
default_crl_days = 30
policy = any
unique_subject = no
copy_extensions = none
[ any ]
commonName = supplied
organizationName = optional
[ code_signing ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[ server ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
[ ca_ext ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
CNF

quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; exit 1; }; }

quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 \
  -subj "/CN=Brennamor Test Root" -addext "basicConstraints=critical,CA:true" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
quiet openssl req -new -newkey rsa:2048 -nodes -keyout intermediate.key -out intermediate.csr \
  -subj "/CN=Brennamor Test Intermediate"
quiet openssl x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -CAcreateserial -days 3650 \
  -out intermediate.pem -extfile ca.cnf -extensions ca_ext

leaf() {  # name subject extensions [extra ca arguments]
  local name=$1 cn=$2 extensions=$3
  shift 3
  quiet openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/O=Brennamor Test/CN=$cn"
  quiet openssl ca -batch -config ca.cnf -extensions "$extensions" -in "$name.csr" -out "$name.pem" -notext "$@"
}
leaf good "$subject" code_signing
leaf server "$subject" server
leaf expired "$subject" code_signing -startdate 20200101000000Z -enddate 20200201000000Z
leaf revoked "$subject" code_signing
leaf other "other.example" code_signing
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 365 \
  -subj "/O=Brennamor Test/CN=$subject" -addext "basicConstraints=CA:false" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning"

quiet openssl ca -config ca.cnf -revoke revoked.pem
quiet openssl ca -config ca.cnf -gencrl -out intermediate.crl

for name in good server expired other; do
  quiet openssl crl2pkcs7 -nocrl -certfile "$name.pem" -certfile intermediate.pem -outform DER -out "store_$name.p7b"
done
quiet openssl crl2pkcs7 -nocrl -certfile self.pem -outform DER -out store_self.p7b
quiet openssl crl2pkcs7 -in intermediate.crl -certfile revoked.pem -certfile intermediate.pem -outform DER -out store_revoked.p7b
quiet openssl crl2pkcs7 -in intermediate.crl -certfile good.pem -certfile intermediate.pem -outform DER -out store_good_crl.p7b
quiet openssl crl2pkcs7 -nocrl -certfile revoked.pem -certfile intermediate.pem -outform DER -out store_revoked_nocrl.p7b
cat good.pem intermediate.pem > store_good.pem
