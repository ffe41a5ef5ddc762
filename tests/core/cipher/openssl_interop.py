"""Type-2 text made by the cipher decrypts with openssl pkeyutl (OAEP, SHA-1)
and a block encrypted by openssl decrypts in the cipher."""
import os
import subprocess
import sys
import tempfile

tool = sys.argv[1]
OPENSSL = "openssl"
OAEP = ["-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1",
        "-pkeyopt", "rsa_mgf1_md:sha1"]


def run(args, data=b""):
    done = subprocess.run(args, input=data, capture_output=True, timeout=60)
    if done.returncode != 0:
        sys.exit("%s failed: %s" % (args[:2], done.stderr.decode(errors="replace")))
    return done.stdout


def der_from_hex(hex_path, der_path):
    with open(hex_path) as f:
        text = f.read()
    if text != text.strip().upper() or len(text) % 2:
        sys.exit("key file is not plain upper-case hexadecimal: " + hex_path)
    with open(der_path, "wb") as f:
        f.write(bytes.fromhex(text))


with tempfile.TemporaryDirectory() as keys:
    private_hex = os.path.join(keys, "rsa2_private.hex")
    public_hex = os.path.join(keys, "rsa2_public.hex")
    run([tool, "genkey", "1024", private_hex, public_hex])
    private_der = os.path.join(keys, "private.der")
    public_der = os.path.join(keys, "public.der")
    der_from_hex(private_hex, private_der)
    der_from_hex(public_hex, public_der)
    if os.stat(private_hex).st_mode & 0o077:
        sys.exit("private key file is readable by others")

    # Our lines -> openssl. 130 bytes make three lines, the last one short.
    plain = bytes(range(32, 127)) + b"tail of the text that makes a third line."
    text = run([tool, "encrypt", keys], plain)
    assert text.startswith(b"499602D2"), text[:16]
    lines = text[8:].split(b"\n")
    assert lines[-1] == b"" and len(lines) == 4, len(lines)
    got = b""
    for line in lines[:-1]:
        assert len(line) == 256 and line == line.upper(), line
        got += run([OPENSSL, "pkeyutl", "-decrypt", "-inkey", private_der, "-keyform", "DER"] + OAEP,
                   bytes.fromhex(line.decode()))
    assert got == plain, (got, plain)

    # openssl blocks -> our decryption, two lines.
    parts = [b"first block from openssl, 64 bytes long........................",
             b"and a second one"]
    text = b"499602D2"
    for part in parts:
        block = run([OPENSSL, "pkeyutl", "-encrypt", "-pubin", "-inkey", public_der, "-keyform", "DER"]
                    + OAEP, part)
        text += block.hex().upper().encode() + b"\n"
    got = run([tool, "decrypt", keys], text)
    assert got == b"".join(parts), got

print("ok")
