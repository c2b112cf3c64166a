#!/bin/sh
# Signs the shipped files with Authenticode (SHA-256) through osslsigncode, into a folder of
# signed copies with their own zips and SHA256SUMS; the unsigned files are only read. The signing
# time is SOURCE_DATE_EPOCH, so two signings of one commit with one certificate and one
# osslsigncode give the same bytes, unless a time-stamp server is asked.
#
# The new set is built beside the folder and takes its place only once all of it is done. A
# signing that fails leaves nothing that looks signed: the folder is removed, an earlier set in
# it too, and no log stays behind.
#
# usage: sign.sh IN_FOLDER OUT_FOLDER VERSION_FILE
# with, in the environment (any path, blanks and quotes included):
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
files="kvhush.CVX setup.exe cvhost.exe"

new="$out.new"
logs=$(mktemp -d)
finished=no
cleanup() {
  rm -rf "$logs" "$new"
  if [ $finished = no ]; then rm -rf "$out"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fail() {
  echo "sign: $*" >&2
  [ -e "$out" ] && echo "sign: $out removed: nothing signed is left from before" >&2
  exit 2
}

# The identity, as osslsigncode's arguments: each path one argument, whatever it holds.
if [ -n "$pkcs12" ]; then
  [ -z "$cert$key" ] || fail "give SIGN_PKCS12, or SIGN_CERT and SIGN_KEY, not both"
  [ -f "$pkcs12" ] || fail "SIGN_PKCS12: no such file: $pkcs12"
  set -- -pkcs12 "$pkcs12"
elif [ -n "$cert" ] && [ -n "$key" ]; then
  [ -f "$cert" ] || fail "SIGN_CERT: no such file: $cert"
  [ -f "$key" ] || fail "SIGN_KEY: no such file: $key"
  set -- -certs "$cert" -key "$key"
elif [ -n "$cert" ]; then
  fail "SIGN_CERT is given but SIGN_KEY is not: pass its private key too (SIGN_KEY=key.pem)"
elif [ -n "$key" ]; then
  fail "SIGN_KEY is given but SIGN_CERT is not: pass its certificate too (SIGN_CERT=cert.pem)"
else
  fail "a certificate is needed: make sign SIGN_CERT=cert.pem SIGN_KEY=key.pem, or" \
    "make sign SIGN_PKCS12=file.p12 [SIGN_PASS_FILE=password.txt]"
fi
if [ -n "$pass_file" ]; then
  [ -f "$pass_file" ] || fail "SIGN_PASS_FILE: no such file: $pass_file"
  set -- "$@" -readpass "$pass_file"
fi
if [ -n "$timestamp" ]; then set -- "$@" -ts "$timestamp"; fi
epoch=${SOURCE_DATE_EPOCH:-$("$root/tools/source-date.sh" | cut -d" " -f1)}

rm -rf "$new"
mkdir -p "$new"
for file in $files; do
  osslsigncode sign -h sha256 "$@" -time "$epoch" -in "$in/$file" -out "$new/$file" \
    >"$logs/$file.log" 2>&1 || {
    cat "$logs/$file.log" >&2
    if [ -n "$pkcs12" ] && [ -z "$pass_file" ]; then
      fail "cannot sign $in/$file; if the PKCS#12 file has a password, give a file that holds" \
        "it: SIGN_PASS_FILE=password.txt"
    fi
    fail "cannot sign $in/$file"
  }
done
/usr/bin/python3 "$root/tools/package.py" "$new" "$root/package" "$version_file" ||
  fail "cannot package the signed files"
# All of it is there: the new set takes the old one's place.
rm -rf "$out"
mv "$new" "$out"
finished=yes
echo "signed: $(cd "$out" && ls | tr '\n' ' ')"
