#!/usr/bin/env bash
# OpenSC's pkcs11-tool against the built-in token module, one process per
# step as a user runs it: a key pair generated with a label and an ID is
# found by both in the next process, which reads its size (CKA_MODULUS_BITS),
# signs with it, and OpenSSL verifies the signature with the public key read
# from the token; pkcs11-tool's own test verifies with the key too. The
# pair's usage and access flags read the same in the next process as where
# it was made (the key database records neither "local" nor "derive"), and a
# size the token does not offer is refused as such.
#
#   pkcs11_tool_keys_test.sh MODULE KS_SSL_MKDB [ASAN_RUNTIME]
#
# MODULE is libks_token_module.so, KS_SSL_MKDB the program that makes the
# key database (password 1234); ASAN_RUNTIME, when the module is built with
# the sanitizers, is preloaded for the tool. Exit 77 (skipped) when
# pkcs11-tool is not installed.
set -euo pipefail

module=$1
mkdb=$2
asan=${3:-}

command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool (Debian opensc) is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pkcs11-tool-keys.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/db"
printf '1234\n' >"$work/password"
"$mkdb" "$work/db" --prefix test --password "$work/password"

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# One run of the tool on the key slot, logged in; its output in $out.
tool() {
  local env=(KS_TOKEN_DBDIR="$work/db")
  [ -n "$asan" ] && env+=(LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=0)
  out=$(env "${env[@]}" pkcs11-tool --module "$module" --slot 2 --login --pin 1234 "$@" 2>&1) || {
    echo "pkcs11-tool $* failed:"
    echo "$out"
    exit 1
  }
}

# A run of the tool that must fail; its output in $out.
tool_fails() {
  local env=(KS_TOKEN_DBDIR="$work/db")
  [ -n "$asan" ] && env+=(LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=0)
  if out=$(env "${env[@]}" pkcs11-tool --module "$module" --slot 2 --login --pin 1234 "$@" 2>&1); then
    fail "pkcs11-tool $* succeeded: $out"
  fi
}

# How many lines of $out contain the text.
count() { grep -c -F -- "$1" <<<"$out" || true; }

# The usage and access lines of the tool's listing in $out, in order.
flags() { grep -E '^ +(Usage|Access):' <<<"$out" || true; }

# 1. The pair, labelled, with an ID; a size beyond the token's is refused.
tool --keypairgen --key-type rsa:1024 --id 0400 --label k1024
made=$(flags)
[ -n "$made" ] || fail "no usage or access shown for the new pair: $out"
tool_fails --keypairgen --key-type rsa:4096 --id 0401 --label k4096
[ "$(count 'CKR_KEY_SIZE_RANGE')" = 1 ] || fail "a 4096-bit pair: $out"

# 2. The next process lists it once, under that label and ID, with the
# flags it showed when made.
tool --list-objects --type privkey --id 0400
private=$(flags)
tool --list-objects --type pubkey --id 0400
[ "$private"$'\n'"$(flags)" = "$made" ] || fail "flags made: $made; read later: $private $(flags)"
[ "$(grep -c -E 'local|derive' <<<"$made")" = 0 ] || fail "a token key claims local or derive: $made"
tool --list-objects
[ "$(count 'Private Key Object')" = 1 ] || fail "one private key expected: $out"
[ "$(count 'Public Key Object; RSA 1024 bits')" = 1 ] || fail "one 1024-bit public key expected: $out"
[ "$(count 'label:      k1024')" = 2 ] || fail "both keys labelled k1024: $out"
[ "$(count 'ID:         0400')" = 2 ] || fail "both keys with ID 0400: $out"

# 3. Found by label and ID: the public key read out, a signature made.
tool --list-objects --type pubkey --label k1024 --id 0400
[ "$(count 'RSA 1024 bits')" = 1 ] || fail "the public key by label and ID: $out"
tool --read-object --type pubkey --label k1024 --id 0400 -o "$work/pub.der"
printf 'signed on the token, checked outside' >"$work/data"
tool --sign --mechanism SHA1-RSA-PKCS --label k1024 --id 0400 -i "$work/data" -o "$work/sig"
verified=$(openssl dgst -sha1 -verify "$work/pub.der" -keyform DER -signature "$work/sig" "$work/data" 2>&1) ||
  fail "OpenSSL does not verify: $verified"
[ "$verified" = "Verified OK" ] || fail "OpenSSL: $verified"

# 4. The tool's own test verifies with the key (it skips keys of no size).
tool --test
[ "$(count 'testing key 0 (k1024)')" -ge 1 ] || fail "pkcs11-tool --test did not verify with the key: $out"
[ "$(count 'No errors')" = 1 ] || fail "pkcs11-tool --test: $out"

[ "$failed" = 0 ] && echo "pkcs11-tool: labelled key found, sized, signed and verified"
exit "$failed"
