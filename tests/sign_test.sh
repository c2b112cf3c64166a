#!/bin/sh
# make sign's signing, with a throwaway self-signed certificate: verified signatures, the same
# bytes from two signings and from a PKCS#12 file, the unsigned file back byte for byte once
# the signature is removed, the unsigned files untouched, the gate passed; and make sign without
# a certificate refused with a message that says what to pass. Leaves the signed copies in
# SIGNED for the checks that load and start them under Wine.
# usage: sign_test.sh DIST VERSION_FILE GATE SIGNED
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dist=$1 version_file=$2 gate=$3 signed=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; status=1; }

# A self-signed code-signing certificate, valid from 2000 so that it covers every signing time
# a commit can give.
cd "$work"
cat >ca.cnf <<'CNF'
[ ca ]
default_ca = throwaway
[ throwaway ]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
x509_extensions = code_signing
[ anything ]
commonName = supplied
[ req ]
distinguished_name = name
prompt = no
[ name ]
CN = kvhush throwaway signing certificate
[ code_signing ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, digitalSignature, keyCertSign
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
CNF
: >index.txt
echo 01 >serial
openssl req -new -newkey rsa:2048 -nodes -keyout key.pem -out request.pem -config ca.cnf \
  >openssl.log 2>&1
openssl ca -batch -selfsign -config ca.cnf -keyfile key.pem -in request.pem -out cert.pem \
  -startdate 20000101000000Z -enddate 20991231235959Z -notext >>openssl.log 2>&1
echo "throwaway password" >password.txt
openssl pkcs12 -export -inkey key.pem -in cert.pem -out cert.p12 -passout file:password.txt \
  >>openssl.log 2>&1
cd - >/dev/null

before=$(cd "$dist" && sha256sum kvhush.CVX setup.exe cvhost.exe)
sign() {
  env -u SIGN_CERT -u SIGN_KEY -u SIGN_PKCS12 -u SIGN_PASS_FILE -u SIGN_TIMESTAMP_URL "$@" \
    "$root/tools/sign.sh" "$dist" "$out" "$version_file" >"$out.log" 2>&1 || {
    cat "$out.log"
    bad "signing into $out"
  }
}
out="$work/one" sign SIGN_CERT="$work/cert.pem" SIGN_KEY="$work/key.pem"
out="$work/two" sign SIGN_CERT="$work/cert.pem" SIGN_KEY="$work/key.pem"
out="$work/p12" sign SIGN_PKCS12="$work/cert.p12" SIGN_PASS_FILE="$work/password.txt"

version=$(cat "$version_file")
for file in kvhush.CVX setup.exe cvhost.exe "kvhush-$version-win32.zip" \
  "cvhost-$version-win32.zip" SHA256SUMS; do
  if cmp "$work/one/$file" "$work/two/$file" && cmp "$work/one/$file" "$work/p12/$file"; then
    ok "$file: the same bytes from two signings and from the PKCS#12 file"
  else
    bad "$file: signings differ"
  fi
done
# Signed at the commit's time, not the clock's: two signings within one second would agree
# whatever the time.
epoch=${SOURCE_DATE_EPOCH:-$("$root/tools/source-date.sh" | cut -d" " -f1)}
signing_time=$(LC_ALL=C date -u -d "@$epoch" '+%b %e %H:%M:%S %Y GMT')
for file in kvhush.CVX setup.exe cvhost.exe; do
  if osslsigncode verify -CAfile "$work/cert.pem" -in "$work/one/$file" >"$work/verify.log" 2>&1 &&
    grep -q "Signature verification: ok" "$work/verify.log"; then
    ok "$file: osslsigncode verify says ok"
  else
    cat "$work/verify.log"
    bad "$file: not verified"
  fi
  if grep -qF "Signing time: $signing_time" "$work/verify.log"; then
    ok "$file: signed at SOURCE_DATE_EPOCH ($signing_time)"
  else
    bad "$file: expected the signing time $signing_time, got:" \
      "$(grep "Signing time" "$work/verify.log")"
  fi
  osslsigncode remove-signature -in "$work/one/$file" -out "$work/$file.unsigned" >/dev/null 2>&1
  if cmp "$work/$file.unsigned" "$dist/$file"; then
    ok "$file: without its signature, the unsigned file byte for byte"
  else
    bad "$file: removing the signature does not give back the unsigned file"
  fi
done
if [ "$(cd "$dist" && sha256sum kvhush.CVX setup.exe cvhost.exe)" = "$before" ]; then
  ok "the unsigned files are untouched"
else
  bad "signing changed the unsigned files"
fi
if (cd "$work/one" && sha256sum -c --quiet SHA256SUMS); then
  ok "SHA256SUMS names the signed files"
else
  bad "SHA256SUMS does not match the signed files"
fi
if /usr/bin/python3 "$gate" --plugin "$work/one/kvhush.CVX" --launcher "$work/one/setup.exe" \
  --tool "$work/one/cvhost.exe" >"$work/gate.log"; then
  ok "the signed files pass the hygiene gate (the certificate table is outside the budget)"
else
  cat "$work/gate.log"
  bad "the signed files fail the hygiene gate"
fi

# Paths with blanks and quotes in them reach osslsigncode whole.
odd="$work/my \"signing\" folder's"
mkdir -p "$odd"
cp "$work/cert.pem" "$odd/the cert.pem"
cp "$work/key.pem" "$odd/the key.pem"
cp "$work/cert.p12" "$odd/a 'p12' file.p12"
cp "$work/password.txt" "$odd/pass word.txt"
out="$work/odd pem" sign SIGN_CERT="$odd/the cert.pem" SIGN_KEY="$odd/the key.pem"
out="$work/odd p12" sign SIGN_PKCS12="$odd/a 'p12' file.p12" SIGN_PASS_FILE="$odd/pass word.txt"
for file in kvhush.CVX setup.exe cvhost.exe SHA256SUMS; do
  if cmp "$work/one/$file" "$work/odd pem/$file" && cmp "$work/one/$file" "$work/odd p12/$file"; then
    ok "$file: signed the same from paths with blanks and quotes"
  else
    bad "$file: signing from paths with blanks and quotes"
  fi
done

# A signing that fails leaves nothing that looks signed: not the set it was to make, not the
# earlier one in its folder, no log.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/other key.pem" -out "$work/other.pem" \
  -subj "/CN=another" -days 1 >>"$work/openssl.log" 2>&1
echo "not the password" >"$work/wrong password.txt"
failing() {
  what=$1
  shift
  out="$work/failing"
  rm -rf "$out"
  cp -r "$work/one" "$out"
  if env -u SIGN_CERT -u SIGN_KEY -u SIGN_PKCS12 -u SIGN_PASS_FILE -u SIGN_TIMESTAMP_URL "$@" \
    "$root/tools/sign.sh" "$dist" "$out" "$version_file" >"$work/failing.log" 2>&1; then
    bad "$what: the signing succeeded"
  elif [ -e "$out" ] || [ -e "$out.new" ]; then
    bad "$what: expected nothing signed left, found: $(ls -d "$out" "$out.new" 2>/dev/null)"
  elif ! grep -q "nothing signed is left from before" "$work/failing.log"; then
    cat "$work/failing.log"
    bad "$what: the failure does not say that the earlier set is gone"
  else
    ok "$what: fails, and leaves nothing signed ($(grep -m1 '^sign: ' "$work/failing.log"))"
  fi
}
failing "a wrong password" SIGN_PKCS12="$work/cert.p12" SIGN_PASS_FILE="$work/wrong password.txt"
failing "a PKCS#12 file with a password, without SIGN_PASS_FILE" SIGN_PKCS12="$work/cert.p12"
if grep -q "SIGN_PASS_FILE=password.txt" "$work/failing.log"; then
  ok "a PKCS#12 file with a password, without SIGN_PASS_FILE: the failure names SIGN_PASS_FILE"
else
  cat "$work/failing.log"
  bad "a PKCS#12 file with a password, without SIGN_PASS_FILE: the failure does not name" \
    "SIGN_PASS_FILE"
fi
failing "a key that does not fit the certificate" SIGN_CERT="$work/cert.pem" \
  SIGN_KEY="$work/other key.pem"
# Port 9 (discard) of this machine: refused at once, as a server that does not answer.
failing "a time-stamp server that does not answer" SIGN_CERT="$work/cert.pem" \
  SIGN_KEY="$work/key.pem" SIGN_TIMESTAMP_URL=http://127.0.0.1:9/
failing "a certificate that is not there" SIGN_CERT="$work/missing.pem" SIGN_KEY="$work/key.pem"

# Without a certificate, make sign says what to pass, before it builds anything.
if env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u SIGN_CERT -u SIGN_KEY -u SIGN_PKCS12 \
  make -s -C "$root" sign >"$work/make.log" 2>&1; then
  bad "make sign without a certificate succeeded"
elif grep -q "make sign needs a certificate: make sign SIGN_CERT=cert.pem SIGN_KEY=key.pem" \
  "$work/make.log"; then
  ok "make sign without a certificate fails and says what to pass"
else
  cat "$work/make.log"
  bad "make sign without a certificate does not say what to pass"
fi
# Half a pair is named, also before anything is built: make stops while it reads the Makefile.
for half in "SIGN_CERT=$work/cert.pem:SIGN_KEY is not" "SIGN_KEY=$work/key.pem:SIGN_CERT is not"; do
  if env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u SIGN_CERT -u SIGN_KEY -u SIGN_PKCS12 \
    make -s -C "$root" sign "${half%%:*}" >"$work/make.log" 2>&1; then
    bad "make sign ${half%%=*}=... alone succeeded"
  elif grep -q "${half#*:}" "$work/make.log" && [ "$(grep -c . "$work/make.log")" -le 2 ]; then
    ok "make sign ${half%%=*}=... alone names what is missing ($(grep -o "${half#*:}" "$work/make.log")) and builds nothing"
  else
    cat "$work/make.log"
    bad "make sign ${half%%=*}=... alone does not name the missing one at once"
  fi
done

rm -rf "$signed"
mkdir -p "$(dirname "$signed")"
cp -r "$work/one" "$signed"
exit $status
