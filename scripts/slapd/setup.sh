#!/usr/bin/env bash
# Prepares a throwaway slapd for the LDAP tests in a fresh directory DIR:
# a test CA with a server and a client certificate, a configuration that
# demands client certificates on TLS, and a small directory of users under
# dc=orvane,dc=test. It does not start slapd: the test fixture does, on
# loopback ports of its own, and stops it by PID.
#
#   scripts/slapd/setup.sh DIR
#
# Users (password in parentheses): cn=reader,dc=orvane,dc=test (reader-pw);
# below ou=people,dc=orvane,dc=test: uid=alice (alice-pw), uid=a\,b
# (comma-pw), uid=t1 and uid=t2 with description "twins", uid=q1 to uid=q4
# with description "quads" (each <uid>-pw).
set -euo pipefail

dir=${1:?usage: setup.sh DIR}
mkdir -p "$dir/db"
cd "$dir"

# Certificates: a CA, the server's for 127.0.0.1 and localhost, a client's.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Orvane Test CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=orvane-client" -keyout client.key -out client.csr 2>/dev/null
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem 2>/dev/null

cat > slapd.conf <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile $dir/slapd.pid
TLSCACertificateFile $dir/ca.pem
TLSCertificateFile $dir/server.pem
TLSCertificateKeyFile $dir/server.key
TLSVerifyClient demand
database mdb
maxsize 10485760
suffix "dc=orvane,dc=test"
rootdn "cn=admin,dc=orvane,dc=test"
directory $dir/db
access to attrs=userPassword by anonymous auth by * none
access to * by * read
CONF

hash() { slappasswd -h '{SSHA}' -s "$1"; }
person() {  # rdn-value uid description
  printf 'dn: uid=%s,ou=people,dc=orvane,dc=test\nobjectClass: inetOrgPerson\nuid: %s\ncn: %s\nsn: %s\n' "$1" "$2" "$2" "$2"
  if [[ -n "$3" ]]; then printf 'description: %s\n' "$3"; fi
  printf 'userPassword: %s\n\n' "$(hash "$4")"
}
{
  printf 'dn: dc=orvane,dc=test\nobjectClass: dcObject\nobjectClass: organization\ndc: orvane\no: Orvane\n\n'
  printf 'dn: cn=reader,dc=orvane,dc=test\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n'
  printf 'cn: reader\nuserPassword: %s\n\n' "$(hash reader-pw)"
  printf 'dn: ou=people,dc=orvane,dc=test\nobjectClass: organizationalUnit\nou: people\n\n'
  person alice alice "" alice-pw
  person 'a\,b' 'a,b' "" comma-pw
  for u in t1 t2; do person "$u" "$u" twins "$u-pw"; done
  for u in q1 q2 q3 q4; do person "$u" "$u" quads "$u-pw"; done
} > data.ldif
slapadd -q -f slapd.conf -l data.ldif

# slapd drops root's privileges to nobody; it must still read all of this.
if [[ $(id -u) -eq 0 ]]; then
  chown -R nobody:nogroup "$dir"
fi
