#!/bin/sh
# Installs the build into a temporary prefix and checks the modes of the
# key files there and of a pair the installed key tool makes.
set -eu
cmake=$1
build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
umask 022
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
fail=0
for f in "$prefix"/data/keys/*_private.hex; do
  mode=$(stat -c %a "$f")
  [ "$mode" = 600 ] || { echo "installed $f has mode $mode"; fail=1; }
done
for f in "$prefix"/data/keys/*_public.hex; do
  mode=$(stat -c %a "$f")
  [ "$mode" = 644 ] || { echo "installed $f has mode $mode"; fail=1; }
done
[ -x "$prefix/vireloft-keygen" ] || { echo "no vireloft-keygen beside vireloft"; exit 1; }
# Help and unknown options make no folder and no keys.
for word in --help -h '-?'; do
  out=$(cd "$prefix" && ./vireloft-keygen "$word") || { echo "keygen $word failed"; fail=1; }
  case $out in usage:*) ;; *) echo "keygen $word printed no usage"; fail=1 ;; esac
  [ ! -e "$prefix/$word" ] || { echo "keygen $word made a folder"; fail=1; }
done
status=0
err=$(cd "$prefix" && ./vireloft-keygen --bogus 2>&1 >/dev/null) || status=$?
[ "$status" = 2 ] || { echo "keygen --bogus exited $status"; fail=1; }
case $err in usage:*) ;; *) echo "keygen --bogus wrote no usage to stderr"; fail=1 ;; esac
[ ! -e "$prefix/--bogus" ] || { echo "keygen --bogus made a folder"; fail=1; }
"$prefix/vireloft-keygen" "$prefix/mykeys" >/dev/null
for name in rsa1_private rsa2_private; do
  mode=$(stat -c %a "$prefix/mykeys/$name.hex")
  [ "$mode" = 600 ] || { echo "generated $name has mode $mode"; fail=1; }
done
for name in rsa1_public rsa2_public; do
  [ -s "$prefix/mykeys/$name.hex" ] || { echo "no $name"; fail=1; }
done
# Pairs of today's strength: 3072 bits, public exponent 65537, as openssl reads them.
for name in rsa1_private rsa2_private rsa1_public rsa2_public; do
  der="$prefix/$name.der"
  python3 -c 'import sys; open(sys.argv[2], "wb").write(bytes.fromhex(open(sys.argv[1]).read()))' \
    "$prefix/mykeys/$name.hex" "$der"
  case $name in *_public) pub=-pubin ;; *) pub= ;; esac
  text=$(openssl pkey $pub -inform DER -in "$der" -text -noout 2>&1) || { echo "openssl cannot read $name"; fail=1; }
  case $text in *"(3072 bit"*) ;; *) echo "$name is not 3072 bits: $(echo "$text" | head -1)"; fail=1 ;; esac
  echo "$text" | grep -Eq '^(public)?[Ee]xponent: 65537 \(0x10001\)' || { echo "$name has not the exponent 65537"; fail=1; }
done
# The new pair differs from the shipped one, and existing keys are not replaced.
cmp -s "$prefix/mykeys/rsa2_private.hex" "$prefix/data/keys/rsa2_private.hex" && { echo "same key as shipped"; fail=1; }
before=$(cat "$prefix/mykeys/rsa2_private.hex")
if "$prefix/vireloft-keygen" "$prefix/mykeys" 2>/dev/null; then echo "existing keys replaced"; fail=1; fi
[ "$before" = "$(cat "$prefix/mykeys/rsa2_private.hex")" ] || { echo "existing key changed"; fail=1; }
# The install step writes the configuration reference, numbered keys in
# their file form.
[ -s "$prefix/hlp/config-index.html" ] || { echo "no hlp/config-index.html"; fail=1; }
grep -q 'Feed0Name=' "$prefix/hlp/config-Feeds.html" || { echo "no Feed0Name in config-Feeds.html"; fail=1; }
# A password protected by the key tool reads back with the installed keys.
protected=$(cd "$prefix" && printf 'pa,ss "word"\n' | ./vireloft-keygen -protect)
case $protected in
  499602D2*) ;;
  *) echo "not protected text: $protected"; fail=1 ;;
esac
plain=$(cd "$prefix" && ./vireloft -decrypt "$protected" </dev/null 2>/dev/null || true)
[ "$plain" = 'pa,ss "word"' ] || { echo "protected text reads back as '$plain'"; fail=1; }
exit $fail
