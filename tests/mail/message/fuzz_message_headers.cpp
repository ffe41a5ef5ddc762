// Fuzz target for the message's reading side: the bytes are imported as a
// plain message, every accessor and classifier runs, then the text is
// generated with fuzzed Subject, From and X-header values. The generated
// header block holds only the original block's field names and those set,
// and every line ends in CR LF.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "shared/mail/message/email_message.h"

using namespace vireloft;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

// Field names at line starts of a header block (up to its blank line).
std::set<std::string> Names(const std::string& block) {
  std::set<std::string> names;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line[0] != ' ' && line[0] != '\t' && line.find(':') != std::string::npos)
      names.insert(Lower(line.substr(0, line.find(':'))));
    pos = end + 1;
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CEmailMessage message;
  CStream* stream = new CMemoryStream(CStrBuf(int(text.size()), text.data()));
  message.AnalyseHeaders(&stream);
  message.GetFrom();
  message.GetReplyTo();
  message.GetReplyAddress();
  message.GetReturnPath();
  message.GetSubjectDecoded();
  message.GetDate(true);
  message.GetDeliveredTo();
  message.GetEnvelopeTo();
  message.GetOriginAddress();
  message.GetEnvelopeRecipientFor("*");
  message.GetMessageId();
  message.GetToCcCount();
  for (int i = 0; i < message.GetToCcCount(); ++i) message.GetToCcAddressAt(i);
  for (int mode = 0; mode < 3; ++mode) message.IsBounce(mode);
  message.IsDelayWarning();
  message.IsAutoReply();
  message.IsVerificationRequest();
  message.IsReply();
  message.IsForward();
  message.GetImportance();
  message.GetSensitivity();
  CStrBuf failed;
  message.GetFailedRecipient(failed);
  CLocalDomainList local;
  local.Load("example.com *.example.org");
  message.ClassifyDirection(&local);
  CStrBuf summary;
  message.WriteSummaryXml(summary, nullptr);
  CStrBuf original;
  CStrBuf generated;
  bool whole = message.GenerateAll(original);

  // fuzzed values from the input's own bytes
  std::string value = text.substr(0, std::min<size_t>(text.size(), 200));
  std::string cleaned = value.substr(0, value.find('\0'));
  message.SetSubject(cleaned.c_str());
  message.SetFrom(cleaned.c_str());
  message.SetXHeader("X-Fuzz:", cleaned.c_str());
  bool whole2 = message.GenerateAll(generated);
  if (!whole || !whole2) return 0;
  std::string before(original.c_str(), size_t(original.length));
  std::string after(generated.c_str(), size_t(generated.length));
  std::string header = after.substr(0, after.find("\r\n\r\n") + 2);
  std::set<std::string> allowed = Names(before);
  for (const char* name : {"subject", "from", "x-fuzz", "message-id", "date"}) allowed.insert(name);
  for (const auto& name : Names(header)) Require(allowed.count(name) != 0);
  // the header block this generator writes ends every line in CR LF
  for (size_t pos = header.find('\n'); pos != std::string::npos; pos = header.find('\n', pos + 1)) {
    Require(pos > 0 && header[pos - 1] == '\r');
  }
  return 0;
}
