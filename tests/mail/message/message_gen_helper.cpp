// Writes messages built the way the product builds them, for the checks
// against Python's email package and a real SMTP server:
//   message_gen_helper page-mail | multipart        the message text
//   message_gen_helper envelope page-mail|multipart the envelope, one line each
//   message_gen_helper inject WHERE [clean]         a message with a line
//                                                   break in one field
//   message_gen_helper addresses                    parses stdin lines: address TAB name
//   message_gen_helper classify FILE...             per file: bounce in modes 0 and 1
//                                                   TAB failed-recipient result TAB recipient
//   message_gen_helper headers FILE...              per file: date TAB Received count
//                                                   TAB the count after removing them
//   message_gen_helper --batch                      runs other than addresses, read
//                                                   from stdin (batch_requests.h)
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "shared/base/charset/charset_converter.h"
#include "shared/base/io/files.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/message/email_message.h"
#include "tests/testutil/batch_requests.h"

using namespace vireloft;

namespace {

constexpr int64_t kDate = 1055876580;  // Tue, 17 Jun 2003 19:03:00 UTC
// The string breaks after \x9F so that the following "e" is not read as another hex digit.
const char kHtml[] =
    "<html><body><p>Gr\xC3\xBC\xC3\x9F"
    "e aus Oslo \xE2\x80\x93 pages</p></body></html>\r\n";
const char kSender[] = "<pages@example.com> \"Page Service\"";

// Bodies are set encoded, as the page code sets them.
CStrBuf QuotedPrintable(const char* text) {
  CStrBuf body(text);
  // Lines are kept to 76 characters, the limit for quoted-printable. The length test below leaves
  // an empty result alone instead of passing a negative count.
  body.ToQuotedPrintable(76);
  // the encoder adds a line break; the writer ends the body with its own
  if (body.length >= 2) body.KeepMid(0, body.length - 2);
  return body;
}

// Builds a single-part HTML mail without a store. The ten readers go into both the To list and the
// envelope, so the message text and the envelope output can be checked against each other.
std::unique_ptr<CEmailMessage> PageMail() {
  auto message = std::make_unique<CEmailMessage>();
  message->CreateInStore(nullptr, nullptr, kDate);
  message->SetSubject("Your news pages");
  message->SetFrom(kSender);
  // Set beside From because the two serve different outputs: WriteEnvelope prints the sender
  // address, while From is a header field.
  message->SetSender(kSender);
  message->SetClientAddress("127.0.0.1");
  message->SetDate(kDate);
  // The encoding named here must match the one already applied to the body by QuotedPrintable.
  message->SetBody(kMimeHtml, kMimeQuotedPrintable, QuotedPrintable(kHtml));
  message->SetContentTypeString("text/html; charset=UTF-8");
  for (int i = 0; i < 10; ++i) {
    CEmailAddress to(("reader" + std::to_string(i) + "@example.org").c_str(), nullptr);
    message->AddRecipientAndTo(&to, true);
  }
  return message;
}

std::unique_ptr<CEmailMessage> Multipart() {
  auto message = std::make_unique<CEmailMessage>();
  message->CreateInStore(nullptr, "example.com", kDate);
  message->SetSubject("Pages with an attachment");
  message->SetFrom(kSender);
  message->SetSender(kSender);
  message->SetDate(kDate);
  message->SetMimeVersion("1.0");
  message->AddTextPart(kMimePlainUtf8, kMimeQuotedPrintable,
                       QuotedPrintable("Plain text \xC3\xA6\xC3\xB8\xC3\xA5\r\n"), nullptr, 3);
  message->AddTextPart(kMimeHtml, kMimeQuotedPrintable, QuotedPrintable(kHtml), nullptr, 3);
  CStrBuf data("attachment bytes\r\n");
  // Encoded in place before the attachment is added, since the "base64" label below describes the
  // bytes as they are handed over.
  data.ToBase64(true);
  message->AddAttachment("application/octet-stream", "base64", "notes.txt", &data, nullptr, nullptr);
  // The comma sits inside the quoted name, so this must stay one recipient and not split into two.
  CEmailAddress to("\"Reader, One\" <one@example.org>", nullptr);
  message->AddRecipientAndTo(&to, true);
  return message;
}

// Starts from a message with ordinary values and then overwrites the one field that where names,
// so any difference in the output comes from that field. An unknown where leaves the ordinary
// message.
std::unique_ptr<CEmailMessage> Injected(const std::string& where, bool clean) {
  std::string payload = clean ? "plain text" : "x\r\nBcc: x@evil.example";
  auto message = std::make_unique<CEmailMessage>();
  message->CreateInStore(nullptr, "example.com", kDate);
  message->SetSubject("subject");
  message->SetFrom("\"Ann\" <ann@example.com>");
  message->SetSender("ann@example.com");
  message->SetDate(kDate);
  message->SetBody(kMimePlainText, kMime7bit, CStrBuf("body\r\n"));
  CEmailAddress to("\"Bob\" <bob@example.org>", nullptr);
  if (where == "subject") {
    message->SetSubject(payload.c_str());
  } else if (where == "dsn-subject") {
    CCharsetText decoded(clean ? "=?utf-8?Q?a_b?=" : "=?utf-8?Q?a=0D=0ABcc:_x@evil.example?=");
    decoded.ConvertEncodedWords("UTF-8");
    message->SetSubject(decoded.c_str());
  } else if (where == "from-name") {
    message->SetFrom(("\"" + payload + "\" <ann@example.com>").c_str());
  } else if (where == "to-name") {
    to.SetParts(nullptr, payload.c_str());
  } else if (where == "reply-to") {
    message->SetReplyTo(payload.c_str());
  } else if (where == "return-path") {
    message->SetReturnPath(payload.c_str());
  } else if (where == "x-header") {
    message->SetXHeader("X-Note:", payload.c_str());
  }
  // TakeTo is given a heap object through a pointer's address, so the local address is copied
  // rather than passed. The name may be null, in which case length 0 and a null pointer go in.
  auto* entry = new CEmailAddress(to.length, to.data, to.displayName ? to.displayName->length : 0,
                                  to.displayName ? to.displayName->data : nullptr);
  message->TakeTo(&entry);
  message->AddRecipientAndTo(nullptr, false);
  // A fixed literal, so the envelope recipient is the same whichever field carries the payload.
  message->AddRecipient("bob@example.org");
  return message;
}

// A null piece ends the loop both at the normal end and after a failure, so WriteFailed decides
// the exit code. Pieces already sent to stdout stay there, and a caller must check the code before
// using the text.
int Write(CEmailMessage& message) {
  while (auto piece = message.NextPiece()) std::fwrite(piece->data, 1, size_t(piece->length), stdout);
  return message.WriteFailed() ? 1 : 0;
}

void WriteEnvelope(CEmailMessage& message) {
  std::printf("%s\n", message.GetSenderAddress()->GetAddress());
  for (int i = 0; i < message.GetRecipientCount(); ++i) std::printf("%s\n", message.GetRecipientAt(i));
}

// Kept apart from main so that batch mode can call it once per request. It returns 0 on success, 1
// when a file can't be read or a message can't be fully written, and 2 for a call that matches no
// mode, including one that lacks its operand.
int Main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "page-mail") return Write(*PageMail());
  if (mode == "multipart") return Write(*Multipart());
  if (mode == "envelope" && argc > 2) {
    std::string kind = argv[2];
    // Any other kind is taken as an injection place, so "envelope from-name" prints the envelope
    // of that injected message.
    auto message = kind == "page-mail"   ? PageMail()
                   : kind == "multipart" ? Multipart()
                                         : Injected(kind, false);
    WriteEnvelope(*message);
    return 0;
  }
  if (mode == "inject" && argc > 2) {
    bool clean = argc > 3 && std::strcmp(argv[3], "clean") == 0;
    return Write(*Injected(argv[2], clean));
  }
  if (mode == "headers") {
    for (int i = 2; i < argc; ++i) {
      CStrBuf text;
      CFileStream file;
      // The first unreadable file ends the run with 1; lines printed for earlier files remain.
      if (file.OpenPath(argv[i], OpenRead) != 0 || file.ReadAllInto(text) < 0) return 1;
      CEmailMessage message;
      CStream* stream = new CMemoryStream(text);
      message.LoadStream(&stream, -1);
      long long date = message.GetDate(false);
      // Stored before RemoveReceived, because the second count in the output line is taken
      // afterwards from the same message.
      int received = message.CountReceived();
      message.RemoveReceived(nullptr);
      std::printf("%lld\t%d\t%d\n", date, received, message.CountReceived());
    }
    return 0;
  }
  if (mode == "classify") {
    for (int i = 2; i < argc; ++i) {
      CStrBuf text;
      CFileStream file;
      if (file.OpenPath(argv[i], OpenRead) != 0 || file.ReadAllInto(text) < 0) return 1;
      // an mbox "From " line is no header field: start after it, as a mailbox reader does
      if (std::strncmp(text.c_str(), "From ", 5) == 0) {
        const char* eol = std::strchr(text.c_str(), '\n');
        // Passes the old full length as the count, an upper bound on what is left after the first
        // line. With no line feed at all the text is loaded unchanged.
        if (eol != nullptr) text.KeepMid(int(eol + 1 - text.c_str()), text.length);
      }
      CEmailMessage message;
      CStream* stream = new CMemoryStream(text);
      message.LoadStream(&stream, -1);
      CStrBuf failed;
      // Called before printf because the order in which arguments are evaluated is unspecified,
      // and failed must be filled before its text is read.
      int rc = message.GetFailedRecipient(failed);
      std::printf("%d\t%d\t%d\t%s\n", message.IsBounce(0), message.IsBounce(1), rc, failed.c_str());
    }
    return 0;
  }
  if (mode == "addresses") {
    std::string line;
    while (std::getline(std::cin, line)) {
      CEmailAddress address(line.c_str(), nullptr);
      // An address parsed without a name has a null displayName; it prints as an empty second
      // column, so each output line keeps its tab.
      const char* name = address.displayName != nullptr ? address.displayName->c_str() : "";
      std::printf("%s\t%s\n", address.c_str(), name);
    }
    return 0;
  }
  std::fprintf(stderr,
               "usage: message_gen_helper page-mail|multipart|envelope K|inject WHERE [clean]|addresses\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken only when --batch is the sole argument. The requests arrive on stdin, which the
  // addresses mode also reads, so the two can't be combined.
  if (argc == 2 && std::strcmp(argv[1], "--batch") == 0) return vireloft::testing::ServeBatch(argv[0], Main);
  return Main(argc, argv);
}
