#!/usr/bin/env bash
# A demonstration of the cipher suite through the murkvale tool (not the main
# job, which run.sh starts: scripts/drive-demo.sh).
set -euo pipefail
MURKVALE=${1:-build/bin/murkvale}
work=$(mktemp -d /tmp/murk-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT

key=00112233445566778899AABBCCDDEEFF0123456789ABCDEF0011223344556677
nonce=9C0102030405060D
cat >"$work/plain.txt" <<'TEXT'
Quarterly report, third draft.
Figures in this file are confidential until the board meets.
TEXT

echo "== the same file under each algorithm (first 32 bytes as stored on the share)"
for alg in none standard blowfish idea aes; do
  "$MURKVALE" crypt --alg "$alg" --key "$key" --nonce "$nonce" <"$work/plain.txt" >"$work/$alg.enc"
  printf '%-9s %s\n' "$alg" "$(head -c 32 "$work/$alg.enc" | od -An -tx1 | tr -d ' \n')"
done

echo
echo "== one byte range decrypted on its own (bytes 31..90, AES)"
tail -c +32 "$work/aes.enc" | head -c 60 |
  "$MURKVALE" crypt --alg aes --key "$key" --nonce "$nonce" --offset 31 --decrypt
echo
cmp <(tail -c +32 "$work/plain.txt" | head -c 60) \
    <(tail -c +32 "$work/aes.enc" | head -c 60 |
      "$MURKVALE" crypt --alg aes --key "$key" --nonce "$nonce" --offset 31 --decrypt) &&
  echo "(matches the plain file's bytes 31..90)"

echo
echo "== round trip of 256 MiB through the tool, per algorithm"
for alg in standard blowfish idea aes; do
  start=$(date +%s.%N)
  head -c $((256 << 20)) /dev/zero |
    "$MURKVALE" crypt --alg "$alg" --key "$key" --nonce "$nonce" |
    "$MURKVALE" crypt --alg "$alg" --key "$key" --nonce "$nonce" --decrypt |
    cmp -s - <(head -c $((256 << 20)) /dev/zero) || { echo "$alg: round trip FAILED"; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$alg" -v s="$start" -v e="$end" \
    'BEGIN { printf "%-9s ok  %6.0f MB/s (encrypt and decrypt in a pipe)\n", a, 268.435456 / (e - s) }'
done
