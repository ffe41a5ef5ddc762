"""Reads a generated report with Python's email package and prints what a
mail client would see, one fact per line."""
import email
import email.policy
import email.utils
import sys

with open(sys.argv[1], "rb") as f:
    data = f.read()
msg = email.message_from_bytes(data, policy=email.policy.compat32)
print("type", msg.get_content_type())
print("report-type", msg.get_param("report-type"))
print("subjects", len(msg.get_all("Subject", [])))
print("froms", len(msg.get_all("From", [])))
if msg["From"] is not None:
    name, address = email.utils.parseaddr(msg["From"])
    print("from-name", name)
    print("from-address", address)
print("subject", str(email.header.make_header(email.header.decode_header(msg["Subject"]))).replace("\r", "\\r").replace("\n", "\\n"))
parts = msg.get_payload() if msg.is_multipart() else []
print("parts", len(parts))
for p in parts:
    print("part", p.get_content_type())
if parts:
    print("text", parts[0].get_payload(decode=True).decode("utf-8").replace("\r", "\\r").replace("\n", "\\n"))
attached = [p for p in parts if p.get_content_type() == "message/rfc822"]
if attached and len(sys.argv) > 2:
    with open(sys.argv[2], "rb") as f:
        original = f.read()
    inner = attached[0].get_payload()[0].as_bytes(policy=email.policy.compat32.clone(linesep="\r\n"))
    equal = inner.rstrip(b"\r\n") == original.rstrip(b"\r\n")
    print("attached-equal", equal)
    if not equal:
        print("attached", repr(inner))
        print("original", repr(original))
print("mime-version", msg["MIME-Version"])
boundary = msg.get_boundary()
print("closed", boundary is not None and (b"\r\n--" + boundary.encode() + b"--") in data)
defects = list(msg.defects)
for p in parts:
    defects += list(p.defects)
print("defects", len(defects))
for p in parts:
    if p.get_content_type() != "message/delivery-status":
        continue
    blocks = p.get_payload()
    if blocks:
        print("dsn-mta", blocks[0]["Reporting-MTA"])
    for block in blocks[1:]:
        print("dsn", block["Final-Recipient"], "|", block["Action"], "|", block["Status"], "|",
              block["Diagnostic-Code"])
