// Runs the MIME part tree for the Python differential test.
//   mime_dump_helper FILE           one JSON line per part, depth first
//   mime_dump_helper --write FILE   the file parsed, walked and written out
//   mime_dump_helper --rewrite FILE write(parse(write(parse(FILE))))
//   mime_dump_helper --meta FILE    the metadata block of the walked tree, in a root
//   mime_dump_helper --reload FILE  written again after a metadata save and load
//   mime_dump_helper --edit FILE    written after edits of the children of its root:
//                                   the first gets a disposition, the second is left
//                                   out, the third gets a new type and text at both
//                                   ends of its body
//   mime_dump_helper --build NAME   a built message (alternative, related, mixed, report)
//   mime_dump_helper --inject NAME PAYLOAD  a message with PAYLOAD in a file name,
//                                   an X-header value or a Content-ID
//   mime_dump_helper --batch        any of these runs, read from stdin (batch_requests.h)
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "shared/base/xml/xml_document.h"
#include "shared/mail/mime/mime_metadata.h"
#include "tests/mail/mime/mime_test_support.h"
#include "tests/testutil/batch_requests.h"

namespace vireloft {
namespace {

using mimetest::MakeStoredTree;
using mimetest::WalkAll;
using mimetest::WriteAll;

// Binary mode keeps CR LF pairs and NUL bytes as they are in the file. A file that cannot be
// opened gives an empty string and no error, so the run goes on with an empty message.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The digest is 32 bytes and each becomes two lowercase hex digits, so the result has 64
// characters, also for empty input.
std::string Sha256(const char* data, size_t length) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(data, length, digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits and the closing NUL that snprintf writes.
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::string Json(const char* text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += char(*p);
    } else if (*p < 0x20 || *p >= 0x7F) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", *p);
      out += u;
    } else {
      out += char(*p);
    }
  }
  return out + "\"";
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes from 0x80 up would be where char is signed.
std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Prints the line of the part before it descends, which gives the depth-first order. Both child
// loops pass the same flags, so the printed count agrees with the lines that follow one level
// deeper.
void DumpPart(CMimePart* part, int depth) {
  CStrBuf media;
  part->GetMediaType(media);
  int children = 0;
  for (CMimePart* c = part->GetFirstChild(true, false); c != nullptr;
       c = part->GetNextChild(c, true, false)) {
    ++children;
  }
  std::string body = "null";
  // Only a part without children gets a body hash; a part with children prints null. A leaf whose
  // body comes back null is hashed as zero bytes, so a leaf has a hash in every case.
  if (children == 0) {
    int64_t length = part->GetBodyLength();
    auto bytes = part->GetBody(0, length);
    body = "\"" + (bytes != nullptr ? Sha256(bytes->data, size_t(bytes->length)) : Sha256("", 0)) + "\"";
  }
  const char* charset = part->GetCharset();
  std::string disposition = "null";
  if (const char* d = part->GetDisposition(); d != nullptr) {
    // Only the kind is compared, without its parameters or case: "Attachment; filename=x" gives
    // "attachment". A value that starts with a separator leaves an empty kind and stays null.
    std::string kind(d, std::strcspn(d, "; \t\r\n"));
    if (!kind.empty()) disposition = Json(Lower(kind).c_str());
  }
  // A boundary is asked for only on containers, so other parts print null even if their header
  // carries such a parameter.
  const char* boundary = part->IsContainer(true) ? part->GetBoundary() : nullptr;
  std::printf(
      "{\"depth\": %d, \"type\": %s, \"boundary\": %s, \"charset\": %s, \"disposition\": %s, "
      "\"children\": %d, \"body\": %s}\n",
      depth, Json(media.c_str()).c_str(), Json(boundary).c_str(),
      charset != nullptr ? Json(Lower(charset).c_str()).c_str() : "null", disposition.c_str(), children,
      body.c_str());
  for (CMimePart* c = part->GetFirstChild(true, false); c != nullptr;
       c = part->GetNextChild(c, true, false)) {
    DumpPart(c, depth + 1);
  }
}

// The length is passed explicitly so that NUL bytes in a message reach the output; a %s format
// would stop at the first one.
void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The block has no enclosing element of its own, so callers that need a complete document wrap it
// in a root.
std::string MetaBlock(CMimePart* root) {
  CMemoryStream block;
  WriteContentXml(root, &block);
  return std::string(block.Text().c_str(), size_t(block.Text().length));
}

// Deterministic inputs the Python side rebuilds the same way.
std::string Pattern(int seed, int length) {
  // Byte i is i * 31 + seed * 7, cut to eight bits: seed 1 starts 7, 38, 69. Any change here has
  // to be made on the Python side too.
  std::string out;
  for (int i = 0; i < length; ++i) out += char((i * 31 + seed * 7) & 0xFF);
  return out;
}

// Callers name base64 as the transfer encoding and hand over text that is already encoded, so the
// conversion has to happen here.
CStrBuf Base64Of(const std::string& bytes) {
  CStrBuf text(int(bytes.size()), bytes.data());
  text.ToBase64(true);
  return text;
}

// Each branch fills the same message, which is written once at the end. An unknown name returns 2
// before anything is printed.
int Build(const std::string& name) {
  CMimeMultipart message;
  message.SetMimeVersion("1.0");
  message.SetXHeader("Subject:", "built");
  CStrBuf text("Hello in plain text.\r\nSecond line.");
  CStrBuf html("<html><body><p>Hello in <b>HTML</b>.</p></body></html>");
  if (name == "alternative") {
    message.SetContentType(kMimePlainText);
    message.SetTransferEncoding(kMime8bit);
    message.SetBodyText(text);
    message.AddPart("text/html; charset=us-ascii", "7bit", html, nullptr, 2);
  } else if (name == "related") {
    message.SetContentType(kMimeHtml);
    message.SetTransferEncoding(kMime7bit);
    message.SetBodyText(html);
    CStrBuf image = Base64Of(Pattern(1, 3000));
    message.AddAttachment("image/png", "base64", "logo.png", &image, "logo@example.test", nullptr);
  } else if (name == "mixed") {
    message.SetContentType(kMimePlainText);
    message.SetTransferEncoding(kMime7bit);
    message.SetBodyText(text);
    // The seed and the size both change with i, giving 5000, 10000 and 15000 bytes before
    // encoding, so swapped or truncated attachments show up as differences.
    for (int i = 1; i <= 3; ++i) {
      CStrBuf data = Base64Of(Pattern(i, 5000 * i));
      std::string file = "file" + std::to_string(i) + ".bin";
      message.AddAttachment("application/octet-stream", "base64", file.c_str(), &data, nullptr, nullptr);
    }
  } else if (name == "report") {
    message.SetDeliveryReportType();
    message.SetBodyText(CStrBuf("This is a delivery report."));
    message.AddTextPart(kMimePlainText, kMime7bit, CStrBuf("Your message could not be delivered."), nullptr,
                        4);
    message.AddPart(
        "message/delivery-status", "7bit",
        CStrBuf("Reporting-MTA: dns; mx.example.test\r\n\r\nFinal-Recipient: rfc822; a@example.test\r\n"
                "Action: failed\r\nStatus: 5.1.1\r\n"),
        nullptr, 3);
    message.AddPart("message/rfc822", "7bit",
                    CStrBuf("From: a@example.test\r\nSubject: original\r\n\r\nThe original text.\r\n"),
                    nullptr, 3);
  } else {
    return 2;
  }
  Print(WriteAll(&message));
  return 0;
}

// The payload goes into one place only, and the other fields keep harmless fixed values, so a
// difference in the output can be traced to that field. With "filename" and a payload of CR LF and
// "X: y", the name handed over is "name", the line break, then "X: y.txt".
int Inject(const std::string& where, const std::string& payload) {
  CMimeMultipart message;
  message.SetMimeVersion("1.0");
  message.SetContentType(kMimePlainText);
  message.SetBodyText(CStrBuf("Body."));
  std::string value = "value" + payload;
  message.SetXHeader("X-Note:", where == "xheader" ? value.c_str() : "plain");
  CStrBuf data = Base64Of("attachment");
  std::string file = "name" + (where == "filename" ? payload : std::string()) + ".txt";
  std::string id = "id" + (where == "contentid" ? payload : std::string()) + "@example.test";
  message.AddAttachment("text/plain", "base64", file.c_str(), &data,
                        where == "contentid" ? id.c_str() : nullptr, nullptr);
  Print(WriteAll(&message));
  return 0;
}

// Returns 0 on success and 2 for unusable arguments. The code 3 means fewer than three children
// for an edit, or a metadata block that did not parse; 4 means that the block parsed but did not
// load.
int Run(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "--build" && argc == 3) return Build(argv[2]);
  if (mode == "--inject" && argc == 4) return Inject(argv[2], argv[3]);
  // With a single argument argv[1] is the file, and mode holds that same path. It then matches
  // none of the option names and ends in the dump branch.
  const char* path = argc == 3 ? argv[2] : argv[1];
  std::string message = ReadFile(path);
  auto tree = MakeStoredTree(message);
  if (mode == "--write") {
    WalkAll(tree.root.get());
    Print(WriteAll(tree.root.get()));
  } else if (mode == "--rewrite") {
    WalkAll(tree.root.get());
    auto again = MakeStoredTree(WriteAll(tree.root.get()));
    WalkAll(again.root.get());
    Print(WriteAll(again.root.get()));
  } else if (mode == "--edit") {
    WalkAll(tree.root.get());
    if (tree.root->ChildCount() < 3) return 3;
    tree.root->ChildAt(0)->SetDisposition(2, nullptr);
    tree.root->ChildAt(1)->SetActive(0);
    CMimePart* third = tree.root->ChildAt(2);
    third->SetContentTypeString("text/plain; charset=utf-8");
    // Both positions refer to the body as it was before any edit. The end position is read before
    // the first edit is attached, so the inserted start text cannot shift it.
    auto* start = new CMimeContentEdit("EDIT-START ", -1, 0, 0);
    auto* end = new CMimeContentEdit("EDIT-END\r\n", -1, third->GetBodyLength(), 0);
    third->AddContentEdit(&start);
    third->AddContentEdit(&end);
    Print(WriteAll(tree.root.get()));
  } else if (mode == "--meta") {
    WalkAll(tree.root.get());
    Print("<qvtml>" + MetaBlock(tree.root.get()) + "</qvtml>\n");
  } else if (mode == "--reload") {
    WalkAll(tree.root.get());
    std::string block = "<qvtml>" + MetaBlock(tree.root.get()) + "</qvtml>";
    CXmlDocument document;
    if (document.Parse(int(block.size()), block.data()) != kXmlOk) return 3;
    CMimeMultipart fresh;
    // The new root gets the range of the message in the stream of the first tree, starting at
    // kLead, before the block is loaded. Structure then comes from the XML and content from the
    // stored bytes, so tree has to stay alive until the write below is done.
    fresh.SetSourceRange(tree.stream.get(), mimetest::kLead, int64_t(message.size()));
    if (LoadContentXml(&fresh, document.root.get()) != 0) return 4;
    Print(WriteAll(&fresh));
  } else if (argc == 2) {
    DumpPart(tree.root.get(), 0);
  } else {
    return 2;
  }
  return 0;
}

}  // namespace
}  // namespace vireloft

// Batch mode hands Run to the server loop, so a batched request goes through the same argument
// handling as a single run.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--batch") == 0)
    return vireloft::testing::ServeBatch(argv[0], vireloft::Run);
  return vireloft::Run(argc, argv);
}
