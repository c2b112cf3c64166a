#!/bin/sh
# Signs the shipped files with Authenticode (SHA-256) through osslsigncode, into a folder of
# signed copies with their own zip and SHA256SUMS; the unsigned files are only read. The signing
# time is SOURCE_DATE_EPOCH, so two signings of one commit with one certificate and one
# osslsigncode give the same bytes, unless a time-stamp server is asked.
#
# usage: sign.sh IN_FOLDER OUT_FOLDER VERSION_FILE
# with, in the environment:
#   SIGN_CERT and SIGN_KEY          the certificate (chain) and its private key, PEM
#   or SIGN_PKCS12                  certificate and key in one PKCS#12 file
#      and SIGN_PASS_FILE           a file holding its password, if it has one
#   SIGN_TIMESTAMP_URL              an RFC 3161 time-stamp server (optional)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 3 ]; then
  echo "usage: sign.sh IN_FOLDER OUT_FOLDER VERSION_FILE" >&2
  exit 2
fi
in=$1 out=$2 version_file=$3
cert=${SIGN_CERT:-} key=${SIGN_KEY:-} pkcs12=${SIGN_PKCS12:-}
pass_file=${SIGN_PASS_FILE:-} timestamp=${SIGN_TIMESTAMP_URL:-}

fail() {
  echo "sign: $*" >&2
  exit 2
}
if [ -n "$pkcs12" ]; then
  [ -z "$cert$key" ] || fail "give SIGN_PKCS12, or SIGN_CERT and SIGN_KEY, not both"
  [ -f "$pkcs12" ] || fail "SIGN_PKCS12: no such file: $pkcs12"
  identity="-pkcs12 $pkcs12"
  if [ -n "$pass_file" ]; then
    [ -f "$pass_file" ] || fail "SIGN_PASS_FILE: no such file: $pass_file"
    identity="$identity -readpass $pass_file"
  fi
elif [ -n "$cert" ] && [ -n "$key" ]; then
  [ -f "$cert" ] || fail "SIGN_CERT: no such file: $cert"
  [ -f "$key" ] || fail "SIGN_KEY: no such file: $key"
  identity="-certs $cert -key $key"
  [ -z "$pass_file" ] || identity="$identity -readpass $pass_file"
else
  fail "a certificate is needed: make sign SIGN_CERT=cert.pem SIGN_KEY=key.pem, or" \
    "make sign SIGN_PKCS12=file.p12 [SIGN_PASS_FILE=password.txt]"
fi
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 315532800)}

mkdir -p "$out"
for file in kvhush.CVX setup.exe cvhost.exe; do
  rm -f "$out/$file.partial"
  # shellcheck disable=SC2086
  osslsigncode sign -h sha256 $identity -time "$epoch" ${timestamp:+-ts "$timestamp"} \
    -in "$in/$file" -out "$out/$file.partial" >"$out/$file.log" 2>&1 ||
    { cat "$out/$file.log" >&2; rm -f "$out/$file.partial"; fail "cannot sign $in/$file"; }
  mv "$out/$file.partial" "$out/$file"
  rm -f "$out/$file.log"
done
/usr/bin/python3 "$root/tools/package.py" "$out" "$root/package" "$version_file"
echo "signed: $(cd "$out" && ls | tr '\n' ' ')"
