#!/bin/sh
# make-certs.sh [ADDRESS...]: a certificate authority, a certificate for an
# etcd member at each ADDRESS, and a client certificate, in the current
# folder. Every member certificate also names 127.0.0.1, for the member's
# own local clients; with no ADDRESS there is one, for 127.0.0.1 alone.
#
#   ca.pem, ca-key.pem                     the authority (keep ca-key.pem off the members)
#   member-ADDRESS.pem, member-ADDRESS-key.pem   server and peer certificate of a member
#   client.pem, client-key.pem             a participant's (or etcdctl's) certificate
#
# Member certificates serve both sides of the peer connections, so they are
# for serverAuth and clientAuth. Existing files are never overwritten.
set -eu

days=${DAYS:-365}
[ $# -gt 0 ] || set -- 127.0.0.1

for f in ca.pem ca-key.pem client.pem client-key.pem; do
    if [ -e "$f" ]; then
        echo "make-certs.sh: $f exists; run it in an empty folder" >&2
        exit 1
    fi
done

umask 077
ext=$(mktemp)
trap 'rm -f "$ext" request.csr' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout ca-key.pem -out ca.pem -days "$days" -subj "/CN=flockgate etcd CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

# sign NAME SUBJECT EXTENSION...: NAME.pem and NAME-key.pem, signed by the CA.
sign() {
    name=$1 subject=$2
    shift 2
    printf '%s\n' "$@" >"$ext"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$name-key.pem" -out request.csr -subj "$subject" 2>/dev/null
    openssl x509 -req -in request.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial \
        -days "$days" -out "$name.pem" -extfile "$ext" 2>/dev/null
    chmod 644 "$name.pem"   # a certificate is public; its key stays 0600
    echo "$name.pem"
}

usage="keyUsage=critical,digitalSignature,keyEncipherment"
for address in "$@"; do
    if [ "$address" = 127.0.0.1 ]; then
        names="IP:127.0.0.1"
    else
        names="IP:$address,IP:127.0.0.1"
    fi
    sign "member-$address" "/CN=etcd member $address" "$usage" \
        "extendedKeyUsage=serverAuth,clientAuth" "subjectAltName=$names"
done
sign client "/CN=flockgate client" "$usage" "extendedKeyUsage=clientAuth"
chmod 644 ca.pem
rm -f ca.srl
