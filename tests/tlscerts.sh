#!/bin/sh
# tlscerts.sh DIR -- the certificates of the TLS tests, made afresh with the
# openssl command line: a test CA, a second CA that nobody trusts, and for
# each case a key NAME.key and its certificate NAME.pem. Every certificate
# is dated explicitly, so that the unit tests' clock (late 2023) and the
# real one both fall inside the good ones' validity.
#
#   ca, otherca          the two CAs (2020 to 2040)
#   good                 collector.example.net (dNSName, CN too), IP 127.0.0.1
#   expired              as good, valid 2010 to 2015
#   notyet               as good, valid from 2039
#   wrongname            elsewhere.example.net only
#   cnbeside             CN collector.example.net, dNSName elsewhere.example.net
#   cnonly               CN collector.example.net, no subjectAltName
#   cnip                 CN collector.example.net, iPAddress 127.0.0.1 only
#   wild                 *.example.net
#   partwild             f*.example.net
#   twowild              *.*.example.net
#   ipindns              dNSName "127.0.0.1", no iPAddress
#   cnaddr               CN 127.0.0.1, no subjectAltName
#   selfsigned           as good, signed by its own key
#   unknownca            as good, signed by otherca
#   clientonly           as good, but for TLS clients only
#   weakkey              as good, with a 1024-bit RSA key
#   client               the sender "gate", for TLS clients
#
# Also pin.txt: the SHA-256 fingerprint of selfsigned as openssl prints it.
set -eu
dir=${1:?usage: tlscerts.sh DIR}
mkdir -p "$dir"
cd "$dir"

# One CA's files: a config for `openssl ca`, its database and serial.
caconf() {
  name=$1
  mkdir -p "$name.db"
  : >"$name.db/index.txt"
  echo 1000 >"$name.db/serial"
  cat >"$name.cnf" <<EOF
[ca]
default_ca = this
[this]
dir = $dir/$name.db
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[v3_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF
}

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

# sign NAME CA SUBJECT START END [EXTENSION...]: NAME.pem for NAME.key,
# issued by CA (or by its own key when CA is "self").
sign() {
  name=$1 ca=$2 subj=$3 start=$4 end=$5
  shift 5
  {
    echo "[ext]"
    echo "basicConstraints = critical, CA:false"
    echo "keyUsage = critical, digitalSignature"
    for e in "$@"; do echo "$e"; done
  } >"$name.ext"
  openssl req -new -key "$name.key" -subj "$subj" -out "$name.csr" 2>/dev/null
  if [ "$ca" = self ]; then
    caconf "$name"
    openssl ca -batch -config "$name.cnf" -selfsign -keyfile "$name.key" -in "$name.csr" \
      -startdate "$start" -enddate "$end" -extfile "$name.ext" -extensions ext \
      -notext -out "$name.pem" 2>/dev/null
  else
    openssl ca -batch -config "$ca.cnf" -cert "$ca.pem" -keyfile "$ca.key" -in "$name.csr" \
      -startdate "$start" -enddate "$end" -extfile "$name.ext" -extensions ext \
      -notext -out "$name.pem" 2>/dev/null
  fi
}

makeca() {
  caconf "$1"
  key "$1"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr" 2>/dev/null
  openssl ca -batch -config "$1.cnf" -selfsign -keyfile "$1.key" -in "$1.csr" \
    -startdate 20200101000000Z -enddate 20400101000000Z -extensions v3_ca \
    -notext -out "$1.pem" 2>/dev/null
}

from=20200101000000Z
to=20400101000000Z
server="extendedKeyUsage = serverAuth"
makeca ca "jotter test CA"
makeca otherca "jotter other CA"
for n in good expired notyet wrongname cnbeside cnonly cnip wild partwild twowild ipindns \
  cnaddr selfsigned unknownca clientonly client; do key "$n"; done
sign good ca /CN=collector.example.net $from $to "$server" \
  "subjectAltName = DNS:collector.example.net, IP:127.0.0.1"
sign expired ca /CN=collector.example.net 20100101000000Z 20150101000000Z "$server" \
  "subjectAltName = DNS:collector.example.net, IP:127.0.0.1"
sign notyet ca /CN=collector.example.net 20390101000000Z $to "$server" \
  "subjectAltName = DNS:collector.example.net, IP:127.0.0.1"
sign wrongname ca /CN=elsewhere.example.net $from $to "$server" \
  "subjectAltName = DNS:elsewhere.example.net"
sign cnbeside ca /CN=collector.example.net $from $to "$server" \
  "subjectAltName = DNS:elsewhere.example.net"
sign cnonly ca /CN=collector.example.net $from $to "$server"
sign cnip ca /CN=collector.example.net $from $to "$server" "subjectAltName = IP:127.0.0.1"
sign wild ca /CN=wild $from $to "$server" "subjectAltName = DNS:*.example.net"
sign partwild ca /CN=partwild $from $to "$server" "subjectAltName = DNS:f*.example.net"
sign twowild ca /CN=twowild $from $to "$server" "subjectAltName = DNS:*.*.example.net"
sign ipindns ca /CN=ipindns $from $to "$server" "subjectAltName = DNS:127.0.0.1"
sign cnaddr ca /CN=127.0.0.1 $from $to "$server"
sign selfsigned self /CN=collector.example.net $from $to "$server" \
  "subjectAltName = DNS:collector.example.net, IP:127.0.0.1"
sign unknownca otherca /CN=collector.example.net $from $to "$server" \
  "subjectAltName = DNS:collector.example.net, IP:127.0.0.1"
sign clientonly ca /CN=collector.example.net $from $to "extendedKeyUsage = clientAuth" \
  "subjectAltName = DNS:collector.example.net, IP:127.0.0.1"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out weakkey.key 2>/dev/null
sign weakkey ca /CN=collector.example.net $from $to "$server" \
  "subjectAltName = DNS:collector.example.net, IP:127.0.0.1"
sign client ca /CN=gate $from $to "extendedKeyUsage = clientAuth" "subjectAltName = DNS:gate"
openssl x509 -noout -fingerprint -sha256 -in selfsigned.pem | sed 's/^[^=]*=//' >pin.txt
for n in good expired notyet wrongname cnbeside cnonly cnip wild partwild twowild ipindns \
  cnaddr selfsigned unknownca clientonly weakkey client; do
  [ -s "$n.pem" ] || { echo "tlscerts: $n.pem was not made" >&2; exit 1; }
done
