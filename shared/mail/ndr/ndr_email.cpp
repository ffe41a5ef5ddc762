/*
 * Builds non-delivery reports from a subject and a body template. CNdrSettings::Load reads the
 * templates and sender settings, BuildNdr copies them into a new report, and a FillFrom method
 * then gathers recipient text and statuses for FillTemplates. That step replaces the placeholders
 * and adds the parts: readable text, the block from DeliveryStatusText and, where wanted, the
 * failed message. Filling uses up the placeholders, so ReplaceField must run before it to show in
 * the report, and a report is filled once.
 */
#include "shared/mail/ndr/ndr_email.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "shared/mail/queue/queued_email.h"

namespace vireloft {

namespace {

constexpr char kDefaultSubject[] = "Undeliverable: <subject>";
constexpr char kDefaultMessage[] =
    "The email could not be delivered to it's final destination. \r\n\r\n<reason>";

std::string Text(const CStrBuf& buffer) {
  return std::string(buffer.data != nullptr ? buffer.data : "", size_t(buffer.length));
}

void Assign(CStrBuf& buffer, const std::string& text) { buffer.Assign(int(text.size()), text.data()); }

// Replaces every occurrence of find, optionally ignoring case.
void ReplaceAll(CStrBuf& buffer, const char* find, const char* replacement, bool ignoreCase) {
  std::string text = Text(buffer);
  const size_t n = std::strlen(find);
  const std::string with = replacement != nullptr ? replacement : "";
  std::string out;
  size_t at = 0;
  // The scan runs left to right and builds a new string, so inserted text is not searched again in
  // the same call: replacing <to> by "x<to>" ends after one pass. A null replacement deletes the
  // placeholder.
  while (at < text.size()) {
    bool match = at + n <= text.size() &&
                 (ignoreCase ? strncasecmp(text.c_str() + at, find, n) == 0 : text.compare(at, n, find) == 0);
    if (match) {
      out += with;
      at += n;
    } else {
      out += text[at++];
    }
  }
  Assign(buffer, out);
}

// Printable ASCII on one line: control bytes become blanks, other bytes
// '?'; at most limit bytes.
std::string OneLine(const std::string& text, size_t limit = 400) {
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) break;
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // turn them into blanks instead of '?'.
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7f ? ' ' : byte > 0x7e ? '?' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  // Trimming comes after the limit, so leading blanks count towards it and the result can be
  // shorter than limit even for a long text.
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "550 5.1.1 ..." -> "5.1.1"; "550 ..." -> "5.0.0"; else from permanent.
std::string StatusOf(const std::string& reason, bool permanent) {
  // A reply starts with exactly three digits, the first 4 or 5. "5501 x" is therefore no reply and
  // falls through to the permanent flag.
  const bool reply = reason.size() >= 3 && IsDigit(reason[0]) && IsDigit(reason[1]) && IsDigit(reason[2]) &&
                     (reason[0] == '4' || reason[0] == '5') && (reason.size() == 3 || !IsDigit(reason[3]));
  if (reply) {
    size_t at = 3;
    while (at < reason.size() && (reason[at] == ' ' || reason[at] == '-')) ++at;
    // class.subject.detail: one digit, then one to three digits twice
    size_t p = at;
    // The enhanced code must have the same class as the reply code: "550 4.1.1" is not taken over
    // and yields "5.0.0".
    bool enhanced =
        p < reason.size() && reason[p] == reason[0] && p + 1 < reason.size() && reason[p + 1] == '.';
    if (enhanced) {
      p += 2;
      for (int field = 0; field < 2 && enhanced; ++field) {
        // Up to four digits are read so that an overlong field ends with digits at 4 and fails the
        // range test below.
        size_t digits = 0;
        while (p < reason.size() && IsDigit(reason[p]) && digits < 4) ++p, ++digits;
        enhanced = digits >= 1 && digits <= 3;
        // Only the first field must be followed by a dot. The && order matters: p is checked
        // against the size before it is read and moved past the dot.
        if (field == 0) enhanced = enhanced && p < reason.size() && reason[p++] == '.';
      }
      enhanced = enhanced && (p == reason.size() || reason[p] == ' ');
    }
    // For "550 5.1.1 User unknown", at is 4 and p stops at the blank at 9, so five bytes from 4
    // are returned: "5.1.1".
    if (enhanced) return reason.substr(at, p - at);
    return std::string(1, reason[0]) + ".0.0";
  }
  // Only a text that is no reply gets here. A reply's own class wins over the flag, so "421 busy"
  // gives "4.0.0" even when permanent is true.
  return permanent ? "5.0.0" : "4.0.0";
}

}  // namespace

std::string DeliveryStatusText(const char* reportingMta, int64_t arrival,
                               const std::vector<CNdrEmail::RecipientStatus>& statuses) {
  std::string mta =
      OneLine(reportingMta != nullptr && *reportingMta != '\0' ? reportingMta : "localhost", 255);
  std::string text = "Reporting-MTA: dns; " + mta + "\r\n";
  // An arrival of 0 means the date is not known, and the field is left out.
  if (arrival > 0) {
    CStrBuf date;
    date.SetDateTimeText(arrival, true, true);
    text += "Arrival-Date: " + OneLine(Text(date), 80) + "\r\n";
  }
  for (const CNdrEmail::RecipientStatus& status : statuses) {
    const std::string reason = OneLine(status.reason);
    // The leading line break makes the blank line that separates this recipient's block from the
    // fields before it.
    text += "\r\nFinal-Recipient: rfc822; " + OneLine(status.recipient, 320) + "\r\n";
    text += "Action: failed\r\n";
    text += "Status: " + StatusOf(reason, status.permanent) + "\r\n";
    // StatusOf and this test both work on the cleaned reason. Any three leading digits count here,
    // while a text such as "Unknown error" is no SMTP reply and gets no Diagnostic-Code.
    if (reason.size() >= 3 && IsDigit(reason[0]) && IsDigit(reason[1]) && IsDigit(reason[2]))
      text += "Diagnostic-Code: smtp; " + reason + "\r\n";
  }
  return text;
}

// --- settings ---

int CNdrSettings::Load(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) {
  int flag = 0;
  if (configuration != nullptr) {
    configuration->GetString(descriptor, "customndrfrom", fromName, sectionUid, -1, -1);
    // The older-style fallback key is read only when the first lookup answers -1; any other answer
    // keeps the first result.
    if (configuration->GetString(descriptor, "customndrsender", senderAddress, sectionUid, -1, -1) == -1)
      configuration->GetString(descriptor, "maxretryndrsender", senderAddress, sectionUid, -1, -1);
    configuration->GetString(descriptor, "customndrsubject", subjectTemplate, sectionUid, -1, -1);
    configuration->GetString(descriptor, "customndrmessage", messageTemplate, sectionUid, -1, -1);
    // The && chain tries the next key only while the lookup before it answers nonzero, so the
    // first key that answers 0 decides the flag.
    if (configuration->GetBool(descriptor, "attachoriginal", flag, sectionUid, -1, -1) != 0 &&
        configuration->GetBool(descriptor, "customndrinclude", flag, sectionUid, -1, -1) != 0)
      configuration->GetBool(descriptor, "maxretryndrincludeoriginal", flag, sectionUid, -1, -1);
  }
  // Defaults also apply without a configuration. sizeof counts the terminating NUL, hence the - 1:
  // 25 - 1 = 24 bytes for the subject.
  if (subjectTemplate.length == 0) subjectTemplate.Assign(int(sizeof kDefaultSubject - 1), kDefaultSubject);
  if (messageTemplate.length == 0) messageTemplate.Assign(int(sizeof kDefaultMessage - 1), kDefaultMessage);
  includeMessage = flag;
  return 1;
}

// The caller owns the returned report. Until release() the unique_ptr holds it, so it is freed
// when the store refuses it.
CNdrEmail* CNdrSettings::BuildNdr(const char* domain, const char* systemType, CItemCollection* store,
                                  const CStringList* addresses) {
  auto report = std::make_unique<CNdrEmail>();
  if (report->CreateInStore(store, domain, 0) != 0) return nullptr;
  report->SetDeliveryReportType();
  report->SetMimeVersion("1.0");
  // An empty name is allowed here; DeliveryStatusText then reports "localhost".
  report->reportingMta.Set(domain != nullptr ? domain : "");
  std::string name = fromName.length > 0 ? Text(fromName) : "Postmaster";
  const char* first = addresses != nullptr && addresses->count > 0 ? addresses->GetAt(0) : nullptr;
  std::string from;
  // The sender address is chosen in order: the configured one, the first of addresses, the
  // domain's postmaster, and last a blank one. A domain containing a blank cannot form an address
  // and also ends in the last case.
  if (senderAddress.length > 0) {
    from = "\"" + name + "\" <" + Text(senderAddress) + ">";
  } else if (first != nullptr) {
    from = "\"" + name + "\" <" + first + ">";
  } else if (domain != nullptr && *domain != '\0' && std::strchr(domain, ' ') == nullptr) {
    // An empty address would drop the header; the domain's postmaster
    // keeps the display name in front of a real address.
    from = "\"" + name + "\" <postmaster@" + domain + ">";
  } else {
    from = "\"" + name + "\" < >";
  }
  report->SetFrom(from.c_str());
  // an empty envelope sender: no report is ever sent about a report
  report->SetSender("");
  // The report gets the templates as its own members, so filling it leaves the settings ready for
  // the next report.
  report->subjectTemplate = subjectTemplate;
  report->bodyTemplate = messageTemplate;
  report->includeMessage = includeMessage;
  report->SetMeta("systype", systemType);
  report->SetXHeader("X-QVT-AutoGenerated:", systemType);
  return report.release();
}

// --- the report ---

void CNdrEmail::ReplaceField(const char* placeholder, const char* text) {
  if (placeholder == nullptr) return;
  ReplaceAll(subjectTemplate, placeholder, text, false);
  ReplaceAll(bodyTemplate, placeholder, text, false);
}

void CNdrEmail::FillFromFailed(CLocalDomainList* domains, CEmailMessage* failed) {
  // Without a failed message nothing is filled and no part is added, unlike the two list methods,
  // which still build a report.
  if (failed == nullptr) return;
  auto* queued = dynamic_cast<CQueuedEmail*>(failed);
  std::string recipients;
  std::vector<RecipientStatus> statuses;
  for (int i = 0; i < failed->GetRecipientCount(); ++i) {
    const char* recipient = failed->GetRecipientAt(i);
    if (recipient == nullptr || *recipient == '\0') continue;
    // Only recipients marked as failed are reported. A message that is not a CQueuedEmail has no
    // such marks, so its report names no recipient and its status part holds just the per-message
    // fields.
    if (queued == nullptr || !queued->HasFailed(recipient)) continue;
    recipients += recipient;
    recipients += ",\r\n";
    RecipientStatus status;
    status.recipient = recipient;
    if (const CRecipientStatus* result = queued->FindResult(recipient); result != nullptr) {
      status.reason = result->error != nullptr ? result->error : "";
      // Code -1 marks a permanent failure. A recipient without a stored result keeps the defaults:
      // permanent, with an empty reason, which gives status 5.0.0.
      status.permanent = result->code == -1;
    }
    statuses.push_back(std::move(status));
  }
  const char* error = failed->GetMeta("error");
  // <reason> must be replaced here, since FillTemplates does not know this placeholder.
  ReplaceAll(bodyTemplate, "<reason>", error != nullptr ? error : "Unknown error", false);
  const char* subjectField = failed->GetHeader(8, "Subject:");
  std::string subject = subjectField != nullptr ? subjectField : "";
  while (!subject.empty() && (subject.front() == ' ' || subject.front() == '\t')) subject.erase(0, 1);
  ReplaceAll(subjectTemplate, "<reason>", subject.c_str(), false);
  FillTemplates(domains, failed, recipients.c_str(), false, statuses);
}

void CNdrEmail::FillFromRecipientList(CLocalDomainList* domains, CEmailMessage* failed,
                                      const CStringList* recipients, const CStringList* reasons,
                                      bool attach) {
  std::string text;
  std::vector<RecipientStatus> statuses;
  const int count = recipients != nullptr ? recipients->count : 0;
  // Reasons are matched to recipients by index. When the counts differ, all reasons are dropped,
  // since a shifted one would be pinned to the wrong recipient; the statuses then become 5.0.0
  // without a Diagnostic-Code.
  const bool withReasons = reasons != nullptr && reasons->count == count;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += recipients->GetAt(i) != nullptr ? recipients->GetAt(i) : "";
    RecipientStatus status;
    status.recipient = recipients->GetAt(i) != nullptr ? recipients->GetAt(i) : "";
    if (withReasons) {
      text += " - ";
      text += reasons->GetAt(i) != nullptr ? reasons->GetAt(i) : "";
      status.reason = reasons->GetAt(i) != nullptr ? reasons->GetAt(i) : "";
    }
    statuses.push_back(std::move(status));
  }
  FillTemplates(domains, failed, text.c_str(), attach, statuses);
}

void CNdrEmail::FillFromAddressList(CLocalDomainList* domains, CEmailMessage* failed,
                                    const CEmailAddressList* addresses, bool attach) {
  std::string text;
  std::vector<RecipientStatus> statuses;
  for (int i = 0; addresses != nullptr && i < addresses->count; ++i) {
    const CEmailAddress* a = addresses->GetAt(i);
    const char* display = a->GetDisplayName();
    if (i > 0) text += ",";
    text += "\"" + std::string(display != nullptr ? display : "") + "\" <" +
            (a->GetAddress() != nullptr ? a->GetAddress() : "") + ">";
    RecipientStatus status;
    status.recipient = a->GetAddress() != nullptr ? a->GetAddress() : "";
    statuses.push_back(std::move(status));
  }
  FillTemplates(domains, failed, text.c_str(), attach, statuses);
}

// The common last step of the FillFrom methods. A null failed message is allowed: its placeholders
// are replaced by empty text, the arrival date is left out and nothing is attached.
void CNdrEmail::FillTemplates(CLocalDomainList* domains, CEmailMessage* failed, const char* recipients,
                              bool attach, const std::vector<RecipientStatus>& statuses) {
  std::string subject;
  CStrBuf date;
  CStrBuf size;
  std::string from;
  if (failed != nullptr) {
    const char* decoded = failed->GetSubjectDecoded();
    subject = decoded != nullptr ? decoded : "";
    int64_t when = failed->GetDate(false);
    if (when > 0) date.SetDateTimeText(when, true, true);
    size.AppendByteSize(long(failed->GetSize()), "KB", 1);
    CEmailAddress* sender = failed->GetSenderAddress();
    // The sender address is preferred, and the From address stands in when the sender is missing
    // or empty.
    if (sender != nullptr && sender->length > 0) {
      from = sender->GetAddress();
    } else if (const char* address = failed->GetFromAddress(); address != nullptr) {
      from = address;
    }
  }
  const std::string dateText = Text(date);
  const std::string sizeText = Text(size);
  // These five placeholders match in any case, so <Subject> works too, while <domain> below must
  // be in lower case.
  for (CStrBuf* target : {&subjectTemplate, &bodyTemplate}) {
    ReplaceAll(*target, "<subject>", subject.c_str(), true);
    ReplaceAll(*target, "<date>", dateText.c_str(), true);
    ReplaceAll(*target, "<size>", sizeText.c_str(), true);
    ReplaceAll(*target, "<to>", recipients, true);
    ReplaceAll(*target, "<from>", from.c_str(), true);
  }
  const char* domain = domains != nullptr ? domains->GetPrimary() : nullptr;
  ReplaceAll(bodyTemplate, "<domain>", domain != nullptr ? domain : "", false);
  ReplaceAll(subjectTemplate, "<domain>", domain != nullptr ? domain : "", false);
  // The subject is set only now, after the last replacement in its template.
  SetSubject(Text(subjectTemplate).c_str());
  AddTextPart(kMimePlainUtf8, kMime8bit, bodyTemplate, nullptr, 0);
  const std::string status =
      DeliveryStatusText(reportingMta.c_str(), failed != nullptr ? failed->GetDate(false) : 0, statuses);
  // The order of the parts is that of a multipart/report: readable text first, then the
  // machine-readable status, then the original message.
  AddPart("message/delivery-status", "7bit", CStrBuf(int(status.size()), status.data()), nullptr, 3);
  // Either the setting or the caller's attach is enough to include the failed message.
  if ((includeMessage != 0 || attach) && failed != nullptr) AttachMessage(failed);
}

}  // namespace vireloft
