#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/xml/xml_node.h"
#include "shared/core/config/config_file.h"
#include "shared/mail/message/email_message.h"

namespace vireloft {

class CQueuedEmail;

// A non-delivery report: a message built from a subject and a body template
// whose placeholders ("<subject>", "<date>", "<size>", "<to>", "<from>",
// "<domain>", "<reason>") are filled from the failed message. Its envelope
// sender is empty (MAIL FROM:<>), so that a report is never answered by
// another. One thread at a time.
class CNdrEmail : public CEmailMessage {
 public:
  CNdrEmail() = default;

  void FillFromFailed(CLocalDomainList* domains, CEmailMessage* failed);
  // Each recipient with " - " and its reason when the counts agree, else the
  // recipients; entries separated by ", ".
  void FillFromRecipientList(CLocalDomainList* domains, CEmailMessage* failed, const CStringList* recipients,
                             const CStringList* reasons, bool attach);
  void FillFromAddressList(CLocalDomainList* domains, CEmailMessage* failed,
                           const CEmailAddressList* addresses, bool attach);
  // Replaces a placeholder in both templates (case-sensitive).
  void ReplaceField(const char* placeholder, const char* text);

  CStrBuf subjectTemplate;
  CStrBuf bodyTemplate;
  int includeMessage = 0;
  // The host named as the reporting MTA of the delivery-status part.
  CStrBuf reportingMta;

  // One recipient of the machine-readable part: its address, the reason
  // (a server's reply or a text of our own) and whether it failed for good.
  struct RecipientStatus {
    std::string recipient;
    std::string reason;
    bool permanent = true;
  };

 private:
  void FillTemplates(CLocalDomainList* domains, CEmailMessage* failed, const char* recipients, bool attach,
                     const std::vector<RecipientStatus>& statuses);
};

// The message/delivery-status body (RFC 3464) of a report: the per-message
// fields, then one block per recipient with Action "failed", a Status from
// the reply's enhanced or basic code (5.0.0 or 4.0.0 otherwise) and, for a
// server's reply, the Diagnostic-Code. Values are kept to one line of
// printable ASCII.
std::string DeliveryStatusText(const char* reportingMta, int64_t arrival,
                               const std::vector<CNdrEmail::RecipientStatus>& statuses);

// The report settings of the SMTP relay, read from its section.
class CNdrSettings {
 public:
  // Reads the settings; 1.
  int Load(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid);
  // A new report in the store, its templates not yet filled; null when the
  // store refuses the message.
  CNdrEmail* BuildNdr(const char* domain, const char* systemType, CItemCollection* store,
                      const CStringList* addresses);

  CStrBuf fromName;
  CStrBuf senderAddress;
  CStrBuf subjectTemplate;
  CStrBuf messageTemplate;
  int includeMessage = 0;
};

}  // namespace vireloft
