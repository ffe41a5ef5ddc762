// What a message is, from its subject and headers alone: bounces, delay
// warnings, automatic replies, verification requests, replies and forwards,
// importance, sensitivity, system kinds and direction.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/text/encodings.h"
#include "shared/base/text/search.h"
#include "shared/mail/message/email_message.h"

namespace vireloft {

namespace {

// Tests a prefix without regard to case, as strncasecmp does. A null text never matches, so
// callers may pass a missing header or name straight in; prefix itself must not be null.
bool StartsWith(const char* text, const char* prefix) {
  return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

bool Contains(const char* text, const char* phrase) {
  return text != nullptr && StrFindNoCase(text, phrase, int(std::strlen(phrase))) != nullptr;
}

// Unlike Contains, this respects case: "Warning: message" matches only in exactly that spelling.
bool ContainsExactly(const char* text, const char* phrase) {
  return text != nullptr && std::strstr(text, phrase) != nullptr;
}

bool ContainsLoosely(const char* text, const char* phrase) {
  return text != nullptr && FindFuzzyChecked(text, phrase, " \t\r\n") != nullptr;
}

// N comes from the array itself, so a phrase can be added to a table without touching a count. The
// match rule is the function passed as test; the helpers above return false for null text, so a
// missing subject simply matches nothing.
template <size_t N>
bool AnyOf(const char* text, const char* const (&phrases)[N], bool (*test)(const char*, const char*)) {
  for (const char* phrase : phrases) {
    if (test(text, phrase)) return true;
  }
  return false;
}

// Trims only the two ends and leaves characters of the set inside the text alone. strchr also
// finds the terminator of set, so NUL bytes at either end are removed too.
std::string Strip(std::string text, const char* set) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && std::strchr(set, text[b]) != nullptr) ++b;
  while (e > b && std::strchr(set, text[e - 1]) != nullptr) --e;
  return text.substr(b, e - b);
}

// A field value: past the name, then blanks and TABs, never past the end.
std::string ValueAfter(const char* field, size_t nameLength) {
  // A missing field reads as an empty value, which spares callers a second check. For
  // "Sensitivity: Private" and 12 the result begins at "Private"; whatever follows the value, such
  // as a line break, is kept.
  if (field == nullptr) return std::string();
  size_t n = std::strlen(field);
  const char* p = field + std::min(n, nameLength);
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// The recipient text of a delivery-status body.
bool RecipientFromStatus(const std::string& body, CStrBuf& out) {
  // The original recipient is preferred, as it is the address the sender wrote, while the final
  // one may be the result of forwarding. Only the first field found is read, so a report on
  // several recipients yields one address.
  const char* text = body.c_str();
  const char* hit = StrFindNoCase(text, "Original-Recipient:", 19);
  size_t skip = 19;
  if (hit == nullptr) {
    hit = StrFindNoCase(text, "Final-Recipient:", 16);
    skip = 16;
  }
  if (hit == nullptr) return false;
  const char* p = hit + skip;
  while (*p == ' ' || *p == '\t') ++p;
  if (strncasecmp(p, "rfc822;", 7) == 0) p += 7;
  while (*p == ' ' || *p == '\t') ++p;
  std::string value = Strip(std::string(p, std::strcspn(p, "\r\n,")), "<> \t\r\n");
  // An empty value returns false with out untouched, so the caller can go on to the next source.
  if (value.empty()) return false;
  out.Assign(int(value.size()), value.data());
  return true;
}

// The first bytes of a part's body, decoded by its transfer encoding.
std::string DecodedStart(CMimePart* part, int64_t limit) {
  // Reads enough encoded bytes for limit decoded ones. Base64 turns 3 bytes into 4 characters, so
  // a limit of 2048 asks for 2730 + 8 = 2738; quoted-printable may spend three characters on one
  // byte, hence 6144. Line breaks inside base64 use up some of that, so the result can be shorter
  // than limit.
  int64_t want = std::min<int64_t>(part->GetBodyLength(), part->IsBase64() ? limit * 4 / 3 + 8 : limit * 3);
  if (want <= 0) return std::string();
  std::unique_ptr<CStrBuf> raw = part->GetBody(0, want);
  if (raw == nullptr) return std::string();
  std::string text(raw->c_str(), size_t(raw->length));
  if (part->IsBase64()) {
    char* decoded = nullptr;
    // The decoder hands back a buffer that this function owns and must release with free, also
    // when the length is not positive.
    int n = Base64Decode(text.c_str(), &decoded);
    text = decoded != nullptr && n > 0 ? std::string(decoded, size_t(n)) : std::string();
    std::free(decoded);
  } else if (part->IsQuotedPrintable()) {
    int n = QuotedPrintableDecode(int(text.size()), text.data(), true);
    text.resize(size_t(std::max(0, n)));
  }
  // Text that needed little or no decoding can exceed limit because of the generous read, so it is
  // cut here.
  if (text.size() > size_t(limit)) text.resize(size_t(limit));
  return text;
}

// Returns a pointer into address, valid only as long as that string. Null means there is no "@",
// which ClassifyDirection treats as a local recipient.
const char* DomainOf(const char* address) {
  const char* at = address != nullptr ? std::strchr(address, '@') : nullptr;
  return at != nullptr ? at + 1 : nullptr;
}

}  // namespace

// --- bounces and automatic messages ---

int CEmailMessage::IsBounce(int mode) {
  // Mode 0 trusts the message structure alone. Other modes also look at the subject and two vendor
  // headers, and mode 2 adds phrases loose enough to hit ordinary mail.
  if (IsDeliveryReport()) return 1;
  if (mode == 0) return 0;
  const char* subject = GetSubjectDecoded();
  if (subject != nullptr && *subject != '\0') {
    static const char* const kStarts[] = {"returned mail", "delivery failure"};
    static const char* const kContains[] = {"Delivery Status",
                                            "failure notice",
                                            "Delivery unsuccessful:",
                                            "Mail delivery failed",
                                            "Failed message delivery",
                                            "Automatically rejected mail",
                                            "Your email message was blocked",
                                            "Mail System Error - Returned Mail",
                                            "Auto-response for your message"};
    // These phrases count only at the start of the subject, since words such as "Rejected:" or
    // "AutoReply" further inside would catch replies and normal mail.
    static const char* const kMoreStarts[] = {"Undeliverable:",
                                              "Nondeliverable mail",
                                              "Undeliverable mail:",
                                              "Undelivered Mail Returned to Sender",
                                              "Autonotify:",
                                              "AutoReply",
                                              "Auto reply",
                                              "Posting error:",
                                              "Unzustellbar:",
                                              "Notificacion de rechazo",
                                              "Message Undelivered - Detected as Spam",
                                              "Unable to deliver your message",
                                              "Permanent Delivery Failure",
                                              "Unable to process your message",
                                              "Delivery Notification:",
                                              "Returned mail: unreachable recipients:",
                                              "Returned mail: User unknown",
                                              "Returned mail: see transcript for details",
                                              "Rejected:",
                                              "Notificacion Mensaje - Return Receipt",
                                              "Fehlgeschlagen",
                                              "Attenzione: l'indirizzo del destinatario",
                                              "Not subscribed to "};
    static const char* const kMoreContains[] = {"Mail Retornado", "Mail delivery error",
                                                "mail could not be delivered"};
    static const char* const kLoose[] = {"Delivery Notification", "Returned Mail", "Rejected posting to",
                                         "AutoReply"};
    if (AnyOf(subject, kStarts, StartsWith) || AnyOf(subject, kContains, Contains) ||
        AnyOf(subject, kMoreStarts, StartsWith) || AnyOf(subject, kMoreContains, Contains))
      return 1;
    // Here the phrase may stand anywhere, so "Re: AutoReply" is a bounce in mode 2 but not in mode
    // 1.
    if (mode == 2 && AnyOf(subject, kLoose, Contains)) return 1;
  }
  ParseHeaders();
  // Reads from the parsed header block when there is one and falls back to the message's own extra
  // headers otherwise. Block fields include their name, which is skipped; a missing field gives an
  // empty string, so the find calls below need no null check.
  auto firstValue = [&](const char* name) -> std::string {
    if (HeaderBlock() != nullptr) {
      const char* field = HeaderBlock()->GetField(name, int(std::strlen(name)), 0);
      return field != nullptr ? std::string(field + std::strlen(name)) : std::string();
    }
    const char* value = GetXHeader(name);
    return value != nullptr ? value : "";
  };
  if (firstValue("X-AIMC-MailType:").find("System(FailNotify)") != std::string::npos) return 1;
  if (firstValue("X-lyris-type:").find("post-failed") != std::string::npos) return 1;
  return 0;
}

// Three things must agree: the message is automatic, the sender looks like a mail system, and the
// subject has a delay phrase. The answer does not exclude IsBounce: a subject starting with
// "Delivery Notification: Delivery has been delayed" also returns 1 there for a nonzero mode.
int CEmailMessage::IsDelayWarning() {
  if (!IsAutoGenerated() && !IsAutoReply(7)) return 0;
  CEmailAddress* from = GetFrom();
  if (from == nullptr) return 0;
  const char* name = from->displayName != nullptr ? from->displayName->c_str() : nullptr;
  // The display name may be null here; Contains then returns false and the address tests decide.
  if (!Contains(name, "Mail Delivery") && !Contains(name, "Delivery Subsystem") &&
      !Contains(from->GetAddress(), "Mailer-Daemon") && !Contains(from->GetAddress(), "postmaster"))
    return 0;
  const char* subject = GetSubjectDecoded();
  static const char* const kPhrases[] = {"Warning: message", "Message Delivery Delay",
                                         "Delivery Notification: Delivery has been delayed"};
  return AnyOf(subject, kPhrases, ContainsExactly) ? 1 : 0;
}

// The subject is tested first and is enough by itself. An empty subject returns 0 at once, so the
// Auto-Submitted header is never consulted for such a message.
int CEmailMessage::IsAutoReply() {
  const char* subject = GetSubjectDecoded();
  if (subject == nullptr || *subject == '\0') return 0;
  static const char* const kOffice[] = {"Out of Office", "out-of-office", "out of the office"};
  static const char* const kPhrases[] = {"Abwesenheitsnotiz",
                                         "Absence du bureau",
                                         "Risposta automatica",
                                         "Away From My Mail",
                                         "[AUTORESPONSE]",
                                         "Automatic Mailbox Response",
                                         "automatique d'absence du bureau",
                                         "afwezig in verband met vakantie"};
  // Undeliverable notices count as automatic replies here as well, so this method and IsBounce can
  // both return 1 for one message.
  if (Contains(subject, "Undeliverable") || AnyOf(subject, kOffice, ContainsLoosely) ||
      Contains(subject, "Undelivered Mail") || ContainsLoosely(subject, "away from the office") ||
      AnyOf(subject, kPhrases, Contains))
    return 1;
  if (!IsAutoReply(7)) return 0;
  const char* field = HeaderBlock() != nullptr ? HeaderBlock()->GetField("Auto-Submitted:", 15, 1) : nullptr;
  // The field is searched with its name still in front, which does no harm because the name cannot
  // contain "(vacation)".
  return Contains(field, "(vacation)") ? 1 : 0;
}

int CEmailMessage::IsVerificationRequest() {
  const char* subject = GetSubjectDecoded();
  if (subject == nullptr || *subject == '\0') return 0;
  return StartsWith(subject, "Your email requires verification") ||
                 StartsWith(subject, "My spam filter requires verification of your email address") ||
                 Contains(subject, "(verification)")
             ? 1
             : 0;
}

// --- failed recipient ---

bool FindPhraseValue(const char* text, int phraseLength, const char* phrase, const char** position,
                     const char* skip) {
  if (text == nullptr || phrase == nullptr) return false;
  const char* hit = StrFindNoCase(text, phrase, phraseLength);
  if (hit == nullptr) return false;
  const char* p = hit + phraseLength;
  while (*p != '\0' && skip != nullptr && std::strchr(skip, *p) != nullptr) ++p;
  if (position != nullptr) *position = p;
  return *p != '\0';
}

// Guesses the failed address from free text: first a "To:" line, then known bounce phrases.
// Returns 0 with out set, or -4 with out left unchanged.
int ParseBounceText(const CStrBuf& text, CStrBuf& out) {
  if (text.length == 0) return -4;
  // The copy gives the string functions a terminated text. The pointers below all point into it,
  // so it has to live until value is built.
  std::string copy(text.c_str(), size_t(text.length));
  const char* t = copy.c_str();
  const char* start = nullptr;
  // A "To:" at the very start has no line break before it and needs its own test. After that a
  // "To:" opening a line wins over one in the middle of a line.
  if (std::strncmp(t, "To:", 3) == 0) {
    start = t + 3;
  } else if (const char* hit = StrFindNoCase(t, "\nTo:", 4); hit != nullptr) {
    start = hit + 4;
  } else if (const char* other = StrFindNoCase(t, " To:", 4); other != nullptr) {
    start = other + 4;
  }
  if (start != nullptr) {
    while (*start == ' ' || *start == '\t') ++start;
    if (*start == '"') {
      const char* close = std::strchr(start + 1, '"');
      if (close != nullptr) {
        start = close + 1;
        while (*start == ' ' || *start == '\t' || *start == '<') ++start;
      }
    }
    // An empty "To:" line is dropped so that the phrases below get their chance.
    if (*start == '\0' || *start == '\r' || *start == '\n') start = nullptr;
  }
  if (start == nullptr) {
    static const char* const kPhrases[] = {"Unable to deliver message to ",
                                           "Your message could not be delivered.",
                                           "Sorry it didn't work out.",
                                           "The following addresses had permanent fatal errors",
                                           "The following address(es) had permanent fatal errors",
                                           "Delivery to the following recipients failed permanently:",
                                           "Delivery to the following recipients failed.",
                                           "Delivery to the following recipient has been delayed:",
                                           "The following address(es) failed:",
                                           "The following message to ",
                                           "Your message to ",
                                           "The following recipient(s) could not be reached:",
                                           "To :",
                                           "Recipient:",
                                           "Recipients:",
                                           "Recipient(s):",
                                           "to <",
                                           "Error: delivery failed",
                                           " fehlgeschlagen.",
                                           "The message you sent to",
                                           "distribution list",
                                           "Original address:",
                                           "Transcript of session follows",
                                           "The address to which the message has not yet been delivered is:",
                                           "X-BeenThere: "};
    // Table order decides, not position in the text: the first phrase that occurs anywhere is used
    // and the search ends, even if no value follows it. Put specific phrases before general ones
    // when adding to the table.
    for (const char* phrase : kPhrases) {
      if (StrFindNoCase(t, phrase, int(std::strlen(phrase))) != nullptr) {
        if (!FindPhraseValue(t, int(std::strlen(phrase)), phrase, &start, " -\t\r\n")) start = nullptr;
        break;
      }
    }
  }
  if (start == nullptr || *start == '\0') return -4;
  // The value ends at the first comma, blank, line break, parenthesis or square bracket, so only
  // one address is taken.
  std::string value(start, std::strcspn(start, ",\r\n ()[]"));
  value = Strip(value, "<>: \t\r\n");
  if (value.empty()) return -4;
  out.Assign(int(value.size()), value.data());
  return 0;
}

// Tries the sources from most to least reliable: the message's own headers, then its
// delivery-status and embedded message parts in order, then the readable text. The first one that
// yields a non-empty address wins, and out is emptied up front so no old value survives a failure.
int CEmailMessage::GetFailedRecipient(CStrBuf& out) {
  out.Empty();
  ParseHeaders();
  const char* field = nullptr;
  size_t nameLength = 0;
  if (HeaderBlock() != nullptr) {
    field = HeaderBlock()->GetField("Original-Recipient:", 19, 0);
    nameLength = 19;
    if (field == nullptr) {
      field = HeaderBlock()->GetField("X-BeenThere:", 12, 0);
      nameLength = 12;
    }
  }
  if (field != nullptr) {
    // The smaller of the two lengths keeps the pointer inside a field shorter than its expected
    // name.
    const char* p = field + std::min(std::strlen(field), nameLength);
    while (*p == ' ' || *p == ':' || *p == ';') ++p;
    if (strncasecmp(p, "rfc822;", 7) == 0) p += 7;
    std::string value = Strip(std::string(p, std::strcspn(p, "\r\n")), "<> \t\r\n");
    if (!value.empty()) {
      out.Assign(int(value.size()), value.data());
      return 0;
    }
  }
  for (CMimePart* part = FirstDescendant(true); part != nullptr; part = NextDescendant(part, true)) {
    if (part->IsDeliveryStatus()) {
      if (RecipientFromStatus(DecodedStart(part, 2048), out)) return 0;
    } else if (part->IsRfc822()) {
      // An embedded message begins with its own headers, so its first 2048 bytes normally hold the
      // "To:" line of the mail that bounced, which ParseBounceText looks for first.
      std::string start = DecodedStart(part, 2048);
      if (!start.empty() && ParseBounceText(CStrBuf(int(start.size()), start.data()), out) == 0) return 0;
    }
  }
  std::unique_ptr<CStrBuf> best = GetBestText();
  return ParseBounceText(*best, out);
}

// --- replies, forwards, importance, sensitivity ---

bool IsReplySubjectText(const char* text) {
  // Covers the English, German and Scandinavian reply marks, each followed by a colon, blank or
  // underscore. Case is ignored and only the very start counts, so "Re: x" matches and "[list] Re:
  // x" does not.
  static const char* const kPrefixes[] = {"RE:", "RE ", "RE_", "AW:", "AW ", "AW_", "SV:", "SV ", "SV_"};
  return text != nullptr && AnyOf(text, kPrefixes, StartsWith);
}

// Shares no prefix with the reply table, so a subject is never both. Only the outermost mark
// counts: "Re: Fwd: x" is a reply, not a forward.
bool IsForwardSubjectText(const char* text) {
  static const char* const kPrefixes[] = {
      "FWD:", "FWD ", "FWD_", "FW:", "FW ", "FW_", "WG:", "WG ", "WG_", "VB:", "VB ",
      "VB_",  "VS:",  "VS ",  "VS_", "FS:", "FS ", "FS_", "RV:", "RV ", "RV_"};
  return text != nullptr && AnyOf(text, kPrefixes, StartsWith);
}

bool CEmailMessage::IsReply() {
  const char* subject = GetSubjectDecoded();
  return subject != nullptr && *subject != '\0' && IsReplySubjectText(subject);
}

bool CEmailMessage::IsForward() {
  const char* subject = GetSubjectDecoded();
  return subject != nullptr && *subject != '\0' && IsForwardSubjectText(subject);
}

// Compares the whole text, so the caller must strip blanks and line breaks first, as GetImportance
// does. Null and any other word give 0, the normal level.
int ParsePriority(const char* text) {
  if (text == nullptr) return 0;
  if (strcasecmp(text, "low") == 0) return -1;
  if (strcasecmp(text, "high") == 0) return 1;
  return 0;
}

// Compares prefixes only, so a line break left behind the value does not matter. Null or an
// unknown value gives 0.
int ParseSensitivity(const char* text) {
  if (StartsWith(text, "Company-Confidential")) return 3;
  if (StartsWith(text, "private")) return 2;
  if (StartsWith(text, "personal")) return 1;
  return 0;
}

int CEmailMessage::GetImportance() {
  ParseHeaders();
  CMimeHeaderBlock* block = HeaderBlock();
  if (block == nullptr) return 0;
  static const char* const kNames[] = {"Importance:", "X-MSMail-Priority:", "X-Priority:"};
  for (const char* name : kNames) {
    const char* field = block->GetField(name, int(std::strlen(name)), 0);
    // The first field present settles the result even if its value is not recognised: "Importance:
    // normal" gives 0 although a later "X-MSMail-Priority: High" would give 1.
    if (field != nullptr) {
      std::string value = Strip(ValueAfter(field, std::strlen(name)), " \t\r\n");
      return ParsePriority(value.c_str());
    }
  }
  return 0;
}

int CEmailMessage::GetSensitivity() {
  ParseHeaders();
  CMimeHeaderBlock* block = HeaderBlock();
  const char* field = block != nullptr ? block->GetField("Sensitivity:", 12, 0) : nullptr;
  if (field == nullptr) return 0;
  return ParseSensitivity(ValueAfter(field, 12).c_str());
}

// The index is not on the scale GetImportance returns: 1 writes High and 2 writes Low, which is
// read back as -1. Any other index writes an empty value.
void CEmailMessage::SetImportance(int index) {
  SetXHeader("Importance:", index == 1 ? "High" : index == 2 ? "Low" : "");
  SetModified(1);
}

void CEmailMessage::SetSensitivity(int index) {
  static const char* const kValues[] = {"", "Personal", "Private", "Confidential"};
  // The range check keeps an index outside 0 to 3 from reading past the table; it writes an empty
  // value instead.
  SetXHeader("Sensitivity:", index >= 0 && index <= 3 ? kValues[index] : "");
  SetModified(1);
}

// The result is the 1-based place in the table, so "challenge" gives 8, and 0 means no known type.
// The comparison respects case. Append new names at the end to keep existing numbers, and raise
// the loop bound with them.
int CEmailMessage::GetSystemType() const {
  static const char* const kTypes[] = {"sendalert",     "junkalert",   "blockedalert",
                                       "virusalert",    "deliveryndr", "auditemail",
                                       "calendaralarm", "challenge",   "archive"};
  const char* value = GetMeta("systype");
  if (value == nullptr) return 0;
  for (int i = 0; i < 9; ++i) {
    if (std::strcmp(value, kTypes[i]) == 0) return i + 1;
  }
  return 0;
}

// --- direction ---

int CEmailMessage::ClassifyDirection(CLocalDomainList* localDomains) {
  // A recipient without a domain counts as local, even when there is no domain list.
  auto isLocal = [&](const char* recipient) {
    const char* domain = DomainOf(recipient);
    return domain == nullptr || (localDomains != nullptr && localDomains->IsLocal(domain));
  };
  // The bits are 1 for outside to local, 2 for local to outside, 4 for outside to outside and 8
  // for local to local. A local sender writing to one local and one outside recipient gives 8 | 2
  // = 10.
  int bits = 0;
  const char* fromDomain = GetFrom() != nullptr ? GetFrom()->GetDomain() : nullptr;
  if (localDomains != nullptr && fromDomain != nullptr && localDomains->IsLocal(fromDomain)) {
    // Only 2 and 8 can occur for a local sender, so at 10 further recipients cannot change
    // anything and the loop stops; below, 5 plays the same part. A local sender with no recipients
    // leaves 0.
    for (int i = 0; i < GetRecipientCount() && bits != 10; ++i) bits |= isLocal(GetRecipientAt(i)) ? 8 : 2;
  } else if (GetRecipientCount() == 0) {
    // Mail from a sender not known as local that names no recipient is taken as incoming.
    bits = 1;
  } else {
    for (int i = 0; i < GetRecipientCount() && bits != 5; ++i) bits |= isLocal(GetRecipientAt(i)) ? 1 : 4;
  }
  // Replaces the earlier direction, including bits set through AddDirection, so call that one
  // afterwards.
  direction = bits;
  SetModified(1);
  return bits;
}

int ClassifyDomainPair(CLocalDomainList* localDomains, const char* fromDomain, const char* toDomain) {
  if (localDomains == nullptr) return 1;
  bool fromLocal = fromDomain != nullptr && localDomains->IsLocal(fromDomain);
  bool toLocal = toDomain != nullptr && localDomains->IsLocal(toDomain);
  if (fromLocal) return toLocal ? 4 : 2;
  return toLocal ? 1 : 3;
}

// Turns a kind into the matching direction bit and adds it to those already set: kind 3 sets 1 <<
// 2 = 4. A kind outside 1 to 4 changes nothing and returns kind - 4, which is never 0 for such
// values.
int CEmailMessage::AddDirection(int kind) {
  if (kind < 1 || kind > 4) return kind - 4;
  direction |= 1 << (kind - 1);
  return 0;
}

// Returns a pointer into the buffer of text, so it is valid only while that buffer stays
// unchanged, or null when no divider occurs.
const char* FindQuotedMessageStart(const CStrBuf& text) {
  if (text.length == 0) return nullptr;
  static const char* const kDividers[] = {
      "Original Message",    "Urspr\xFCngliche Nachricht", "Message d'origine",  "Ursprungligt meddelande",
      "Opprinnelig melding", "Oprindelig melding",         "Messaggio originale"};
  // Dividers are tried in table order, so the result belongs to the first one that occurs at all,
  // not to the one nearest the start of the text.
  for (const char* divider : kDividers) {
    const char* hit = MemFindNoCase(text.data, text.length, divider, int(std::strlen(divider)));
    if (hit == nullptr) continue;
    while (hit > text.data && std::strchr("- \r\n", hit[-1]) != nullptr) --hit;
    // By now hit has moved back over the dashes, blanks and line breaks before the divider. In
    // "Hi", an empty line and "-----Original Message-----" it points right behind "Hi", so cutting
    // there leaves no stray rule or blank lines.
    return hit;
  }
  return nullptr;
}

}  // namespace vireloft
