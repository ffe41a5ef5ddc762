/*
 * Drives e-mails through a state machine: fetch from the source store, move to the processing
 * store, run the plug-ins in priority order, move to the done store. email_ carries the one e-mail
 * in work from state to state, and while it is set LOAD EMAIL fetches no other. Adding a plug-in
 * marks the plug-in states stale, and PROCESS EMAIL rebuilds them before the chain starts. On
 * loading, recipients are recorded as routes and counted in files that are saved at intervals.
 * SubmitEmail and HandleCommand are entered from outside this cycle.
 */
#include "shared/mail/processor/email_processor.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/text/encodings.h"
#include "shared/base/text/hashes.h"
#include "shared/base/time/date.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/encrypted_file.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/core/stats/statistics.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/index/email_store_db.h"
#include "shared/mail/message/email_message.h"
#include "shared/mail/queue/queued_email.h"
#include "shared/mail/spool/spool_file.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "shared/platform/env/env.h"
#include "shared/platform/time/clock.h"
#include "shared/service/control/control_reply.h"

namespace vireloft {

namespace {

// Holds the comma-joined sections of the plug-ins already started on an e-mail. RunProcess and
// SubmitEmail both read and extend it, which is how an inline run keeps the chain from running the
// same plug-in again.
constexpr char kProcessedMeta[] = "processed";
// Bytes that end a word of the "processed" list.
constexpr char kWordSeparators[] = " \r\n\t.?!\"'`\x92\xA3\x80$;:,\xAC%^*+=@~#/|\\(){}[]";
constexpr char kCopyMarker[] = "_copy_";

// An empty list or an empty section never matches, so a plug-in without a section is not held back
// by the list.
bool NamesSection(const char* list, const char* section) {
  if (list == nullptr || *list == '\0' || section == nullptr || *section == '\0') return false;
  CStrBuf text(list);
  return text.FindWord(section, false, kWordSeparators) != nullptr;
}

// Strips the bytes of set from both ends and leaves those in the middle; a text made up of nothing
// else becomes empty.
std::string Trimmed(std::string text, const char* set) {
  size_t start = text.find_first_not_of(set);
  if (start == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(set);
  return text.substr(start, end - start + 1);
}

// Hands bytes back so that the caller can write the item and add it to a total in one expression.
// The name goes into the attribute unescaped, so pass plain literals.
long WriteMemoryItem(CStrBuf& xml, const char* name, long bytes) {
  xml.AppendFormat("<item name=\"%s\" bytes=\"%ld\"/>", name, bytes);
  return bytes;
}

// An item of SETOUTBOUNDRECIPIENTS: '+' or '-' as the first raw byte (or
// "%2B" / "%2D"), then the percent-encoded address ('+' stays a '+').
bool ParseOutboundItem(const std::string& raw, char* operation, std::string* address) {
  size_t skip = 0;
  if (!raw.empty() && (raw[0] == '+' || raw[0] == '-')) {
    *operation = raw[0];
    skip = 1;
  } else if (raw.size() >= 3 && raw[0] == '%' && raw[1] == '2' && (raw[2] == 'B' || raw[2] == 'b')) {
    *operation = '+';
    skip = 3;
  } else if (raw.size() >= 3 && raw[0] == '%' && raw[1] == '2' && (raw[2] == 'D' || raw[2] == 'd')) {
    *operation = '-';
    skip = 3;
  } else {
    // Without an operation the text is no item at all; SetOutboundRecipients passes over it
    // without counting it as skipped.
    return false;
  }
  std::string rest = raw.substr(skip);
  int length = UrlDecodeN(int(rest.size()), rest.data(), false);
  rest.resize(size_t(std::max(length, 0)));
  *address = rest;
  return true;
}

// A whole address: a local part, one '@' and a valid domain.
bool IsAddressText(const std::string& text) {
  // A decoded "%00" can put a NUL inside the text. Later calls take the address as a C string and
  // would see just the part before it, not the address that was checked.
  if (text.empty() || text[0] == '@' || std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  CStrBuf buffer;
  buffer.AppendBytes(int(text.size()), text.data());
  return IsValidEmailAddressText(buffer, false);
}

}  // namespace

// The processor's own three states take the record slots below kFirstProcess and form a ring by
// themselves; BuildProcessStates later puts the plug-ins into the slots from kFirstProcess on.
CEmailProcessor::CEmailProcessor() : CServiceComponent("Email Processor", "emailprocessor") {
  struct {
    int id;
    int next;
    const char* name;
  } states[] = {{kLoadEmail, kProcessEmail, "LOAD EMAIL"},
                {kProcessEmail, kStoreEmail, "PROCESS EMAIL"},
                {kStoreEmail, kLoadEmail, "STORE EMAIL"}};
  for (const auto& state : states) {
    std::unique_ptr<CStateRecord> record =
        std::make_unique<CStateRecord>(state.id, state.next, 0, state.name);
    AddRecord(record);
  }
  SetState(kLoadEmail);
}

CEmailProcessor::~CEmailProcessor() {
  // Counts gathered since the last interval save exist in memory alone, so both files are written
  // in full before the indexes go.
  FlushIndexes(true);
  delete email_;
  email_ = nullptr;
  processes_.Clear();
  // The plug-ins' records belong to their owner: only the three own records
  // stay for the base to delete.
  for (int i = kFirstProcess; i < records.count; ++i) records.items[i] = nullptr;
}

// Takes note of a plug-in and sets the caller's pointer to null, although the owner still has to
// keep the object alive; an owner needs another pointer to it. Clearing statesBuilt_ makes the
// next build renumber the whole chain.
void CEmailProcessor::AddProcess(CEmailProcess*& process) {
  if (process == nullptr) return;
  statesBuilt_ = 0;
  processes_.InsertAt(-1, process);
  process->processor = this;
  process = nullptr;
}

void CEmailProcessor::SetStores(CEmailStore* source, CEmailStore* processing, CEmailStore* done) {
  sourceStore_ = source;
  processingStore_ = processing;
  doneStore_ = done;
  // Only a request: the leftovers are moved back at the next LOAD EMAIL, once both stores are
  // known to be set.
  recoverPending_ = true;
}

// Sorts the plug-ins, numbers them from kFirstProcess and links each to the next, the last one to
// STORE EMAIL. With A, B, C added at priorities 5, 1, 5 the order becomes B, A, C: B gets
// kFirstProcess and leads to A, A leads to C, and C leads to STORE EMAIL.
void CEmailProcessor::BuildProcessStates() {
  if (statesBuilt_ != 0) return;
  std::vector<CEmailProcess*> sorted;
  for (int i = 0; i < processes_.count; ++i) sorted.push_back(processes_.GetAt(i));
  // The sort must be stable so that plug-ins of equal priority run in the order they were added.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CEmailProcess* a, const CEmailProcess* b) { return a->priority < b->priority; });
  // Slots of an earlier build are the plug-ins' own: cleared, never deleted.
  for (int i = kFirstProcess; i < records.count; ++i) records.items[i] = nullptr;
  CEmailProcess* previous = nullptr;
  for (size_t i = 0; i < sorted.size(); ++i) {
    CEmailProcess* process = sorted[i];
    // The sorted order is written back because RunProcess finds a plug-in at index id -
    // kFirstProcess of this very list.
    processes_.items[i] = process;
    int id = kFirstProcess + int(i);
    Logf(4, 5, "Process %ld(%ld):%s", long(i), long(process->priority), process->CStateRecord::name);
    process->id = id;
    process->nextState = kStoreEmail;
    process->failureState = kLoadEmail;
    if (previous != nullptr) previous->nextState = id;
    // A rebuild reuses the slots cleared above; a slot is inserted only when the chain has grown
    // past the earlier record count.
    if (id < records.count)
      records.items[id] = process;
    else
      records.InsertAt(id, static_cast<CStateRecord*>(process));
    previous = process;
  }
  statesBuilt_ = 1;
}

// Compares the state record's name, ignoring case, and not the section. If two plug-ins share a
// name the first in the list wins, which after a build is the one that runs earlier.
CEmailProcess* CEmailProcessor::FindProcess(const char* name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < processes_.count; ++i) {
    CEmailProcess* process = processes_.GetAt(i);
    const char* own = process->CStateRecord::name;
    if (own != nullptr && strcasecmp(own, name) == 0) return process;
  }
  return nullptr;
}

void CEmailProcessor::NotifyProcesses(int value) {
  for (int i = 0; i < processes_.count; ++i) {
    CEmailProcess* process = processes_.GetAt(i);
    // A disabled plug-in misses the value for good; nothing is kept to deliver once it is enabled.
    if (process->active != 0) process->OnNotify(value);
  }
}

// Does the work of one state and returns the id of the next. Returning the state's own id means
// there is nothing to do yet, or that the step has to be tried again. Ids outside the three own
// states are taken as plug-in states.
int CEmailProcessor::ProcessEmail(CStateRecord* current) {
  int id = current != nullptr ? current->id : currentState;
  switch (id) {
    case kLoadEmail: {
      // With a store unset nothing can be fetched; PROCESS EMAIL finds no e-mail held and leads
      // back here, so the machine idles until SetStores is called.
      if (sourceStore_ == nullptr || processingStore_ == nullptr) return kProcessEmail;
      // An e-mail whose filing failed is never dropped for a new one.
      if (email_ != nullptr) return kStoreEmail;
      if (recoverPending_) RecoverProcessingStore();
      CEmailMessage* email = FetchNextEmail();
      if (email == nullptr) return kLoadEmail;
      const char* subject = email->GetSubject();
      Logf(3, 3, "Starting to process email %s (%s)", subject != nullptr ? subject : "",
           email->GetUid() != nullptr ? email->GetUid() : "");
      FlushLog();
      email_ = email;
      // Has to come before AnalyseRecipients, which ends by flushing the indexes at intervals of
      // the count raised here. The direction it reads was already settled in FetchNextEmail.
      UpdateStatistics();
      AnalyseRecipients();
      // If the move fails the object must go and email_ must be null again; left set, it would
      // send the next LOAD EMAIL to STORE EMAIL with an e-mail that never reached the processing
      // store.
      if (sourceStore_->MoveEmail(email_, processingStore_, 0) != kStoreOk) {
        delete email_;
        email_ = nullptr;
        SetState(kLoadEmail);
        return kLoadEmail;
      }
      EnsureDirection(email_);
      return kProcessEmail;
    }
    case kProcessEmail:
      if (email_ == nullptr) {
        SetState(kLoadEmail);
        return kLoadEmail;
      }
      BuildProcessStates();
      // Without plug-ins there is no state at kFirstProcess, so the e-mail goes straight on to be
      // filed.
      return processes_.count > 0 ? kFirstProcess : kStoreEmail;
    case kStoreEmail: {
      // If only the done store is unset, LOAD EMAIL sees the held e-mail and returns here, so the
      // two states alternate and nothing new is fetched until a store is supplied.
      if (doneStore_ == nullptr || processingStore_ == nullptr || email_ == nullptr) return kLoadEmail;
      std::string uid = email_->GetUid() != nullptr ? email_->GetUid() : "";
      Logf(3, 5, "Post-processing email %s", uid.c_str());
      // A result of 0 also covers an e-mail that was removed for having no recipients; either way
      // the object is finished with.
      int rc = MoveOrCopyEmail(processingStore_, email_, doneStore_, 0);
      if (rc != 0) {
        // The e-mail and its object stay; the next STORE EMAIL tries again.
        if (rc != storeFailure_) {
          Logf(3, 2, "Email %s stays in the processing store: %s (%d)", uid.c_str(), StoreResultText(rc), rc);
          // Remembering the code keeps the retries from filling the log: the same failure is
          // logged once, a different one is logged again, and a success resets it.
          storeFailure_ = rc;
        }
        return kStoreEmail;
      }
      storeFailure_ = 0;
      Logf(3, 3, "Completed processing of email %s", uid.c_str());
      FlushLog();
      delete email_;
      email_ = nullptr;
      return kLoadEmail;
    }
    default:
      return RunProcess(id - kFirstProcess);
  }
}

// On success email becomes whatever the plug-in returned, null if it disposed of the e-mail. If
// the plug-in throws, the assignment never takes place: email still holds the old pointer, and the
// caller decides what becomes of it.
bool CEmailProcessor::CallProcess(CEmailProcess* process, CEmailStore* store, CEmailMessage*& email) {
  const char* name = process->CStateRecord::name != nullptr ? process->CStateRecord::name : "";
  try {
    email = process->Process(store, email);
    return true;
  } catch (const std::exception& error) {
    Logf(1, 1, "Process %s failed: %s", name, error.what());
  } catch (...) {
    Logf(1, 1, "Process %s failed", name);
  }
  return false;
}

// Runs the plug-in at this place of the sorted list on the held e-mail. A plug-in that is disabled
// or already named in the "processed" list is passed over and the chain goes on; when no e-mail is
// left the failure state, LOAD EMAIL, follows.
int CEmailProcessor::RunProcess(int index) {
  if (index < 0 || index >= processes_.count) return kStoreEmail;
  CEmailProcess* process = processes_.GetAt(index);
  const char* name = process->CStateRecord::name != nullptr ? process->CStateRecord::name : "";
  if (email_ == nullptr) return process->failureState;
  if (process->active == 0) {
    Logf(3, 5, "Process %s disabled", name);
    return process->nextState;
  }
  const char* processed = email_->GetMeta(kProcessedMeta);
  if (!NamesSection(processed, process->Section())) {
    std::string list = processed != nullptr ? processed : "";
    if (!list.empty()) list += ",";
    list += process->Section();
    // The section is listed before the run, not after it, so the plug-in counts as started even if
    // it throws, and a copy or replacement it makes can carry the word along.
    email_->SetMeta(kProcessedMeta, list.c_str());
    email_->SetModified(1);
    Logf(3, 5, "Executing process %s ", name);
    FlushLog();
    if (!CallProcess(process, processingStore_, email_)) {
      // Its file stays in the processing store, found again after a restart.
      delete email_;
      email_ = nullptr;
      Logf(3, 3, "Terminated processing.");
      return process->failureState;
    }
    Logf(3, 5, "Finished process %s ", name);
    FlushLog();
  }
  // Null here means the plug-in disposed of the e-mail itself, so there is nothing to delete and
  // the rest of the chain is left out.
  if (email_ != nullptr) return process->nextState;
  Logf(3, 3, "Terminated processing.");
  return process->failureState;
}

void CEmailProcessor::RecoverProcessingStore() {
  // Cleared before any work, so the recovery is tried once per SetStores even if some moves fail.
  recoverPending_ = false;
  // With one store serving both roles there is no place to return the e-mails to, and moving them
  // would put them back into the queue being walked.
  if (processingStore_ == nullptr || sourceStore_ == nullptr || processingStore_ == sourceStore_) return;
  int moved = 0;
  int failed = 0;
  for (CQueuedEmail* left = processingStore_->FirstQueued(); left != nullptr;
       left = processingStore_->NextQueued()) {
    if (processingStore_->MoveEmail(left, sourceStore_, 0) == kStoreOk)
      ++moved;
    else
      ++failed;
    // Each queued object belongs to this loop and is deleted whether or not its move worked.
    delete left;
  }
  if (moved + failed > 0)
    Logf(3, 3, "Returned %d emails left in the processing store to the source store (%d failed)", moved,
         failed);
}

// Returns the first queued e-mail that all plug-ins are ready for, owned by the caller, or null
// when none is found in this pass. Rejected e-mails stay queued in the source store for a later
// LOAD EMAIL.
CEmailMessage* CEmailProcessor::FetchNextEmail() {
  CQueuedEmail* email = sourceStore_->NextQueued();
  if (email == nullptr) return nullptr;
  std::string firstUid = email->GetUid() != nullptr ? email->GetUid() : "";
  int tries = 0;
  for (;;) {
    EnsureDirection(email);
    bool ready = true;
    // Stops at the first plug-in that is not ready, so those after it are not asked. Disabled
    // plug-ins are asked as well.
    for (int i = 0; i < processes_.count && ready; ++i) ready = processes_.GetAt(i)->IsReady(email);
    if (ready) return email;
    // An e-mail changed while being checked makes a round trip through the processing store before
    // its object is deleted; the way back is tried only if the way there worked.
    if (email->modified != 0 && sourceStore_->MoveEmail(email, processingStore_, 0) == kStoreOk)
      processingStore_->MoveEmail(email, sourceStore_, 0);
    platform::Env::Current()->SleepMs(0);
    ++tries;
    delete email;
    email = sourceStore_->NextQueued();
    if (email == nullptr) return nullptr;
    const char* uid = email->GetUid();
    // Meeting the first uid again means the queue has gone round. With A and B both unready, A is
    // rejected, then B, and the next fetch gives A again, which ends the pass unless kFetchTries
    // ended it sooner.
    if (tries >= kFetchTries || firstUid == (uid != nullptr ? uid : "")) {
      delete email;
      return nullptr;
    }
  }
}

// Direction 0 stands for not yet classified; a direction already set is kept, so repeated calls
// cost nothing.
void CEmailProcessor::EnsureDirection(CEmailMessage* email) {
  if (email != nullptr && email->direction == 0) email->ClassifyDirection(localDomains_.get());
}

bool CEmailProcessor::IsLocalAddress(const char* address) {
  if (address == nullptr || localDomains_ == nullptr) return false;
  CEmailAddress parsed(address, nullptr);
  const char* domain = parsed.GetDomain();
  return parsed.GetAddress() != nullptr && domain != nullptr && localDomains_->IsLocal(domain);
}

// Raises the count of an outbound address, or adds it with count 1. It does nothing once
// ImportOutboundRecipients has dropped the index.
void CEmailProcessor::CountOutbound(const std::string& address) {
  if (!outboundIndex_) return;
  std::string key = address;
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (!CCountIndexFile::IsValidKey(key.c_str()) || !IsAddressText(key)) {
    // "a;b:9"@x.org would break the file's key:count; form.
    Logf(3, 2, "Recipient not counted: not an address the count file can store");
    return;
  }
  // AddKey does not look for an existing entry, so this search is what prevents duplicates.
  if (outboundIndex_->FindEntry(key.c_str()) != nullptr)
    outboundIndex_->AddCount(key.c_str(), 1);
  else
    outboundIndex_->AddKey(key.c_str(), GetTime());
}

// Records a route from the sender to each recipient, and a second one from the From address where
// the two differ, and counts recipients outside the local domains. The result is true in every
// case.
bool CEmailProcessor::AnalyseRecipients() {
  CEmailMessage* email = email_;
  if (email == nullptr) return true;
  CEmailAddress* from = email->GetFrom();
  CEmailAddress* sender = email->GetSenderAddress();
  const char* fromDomain = from != nullptr ? from->GetDomain() : nullptr;
  const char* senderDomain = sender != nullptr ? sender->GetDomain() : nullptr;
  bool fromLocal = localDomains_ != nullptr && fromDomain != nullptr && localDomains_->IsLocal(fromDomain);
  bool senderLocal =
      localDomains_ != nullptr && senderDomain != nullptr && localDomains_->IsLocal(senderDomain);
  std::string fromText = from != nullptr && from->GetAddress() != nullptr ? from->GetAddress() : "";
  std::string senderText = sender != nullptr && sender->GetAddress() != nullptr ? sender->GetAddress() : "";
  int fromFlags = fromLocal ? kRouteSenderLocal : 0;
  int senderFlags = senderLocal ? kRouteSenderLocal : 0;
  int automatic = -1;  // computed on first need
  int64_t size = email->GetSize();
  for (int i = 0; i < email->GetRecipientCount(); ++i) {
    const char* recipient = email->GetRecipientAt(i);
    if (recipient == nullptr) continue;
    fromFlags &= ~kRouteRecipientLocal;
    senderFlags &= ~kRouteRecipientLocal;
    CEmailAddress parsed(recipient, nullptr);
    const char* text = parsed.GetAddress();
    if (text != nullptr && *text != '\0') {
      if (IsLocalAddress(text)) {
        fromFlags |= kRouteRecipientLocal;
        senderFlags |= kRouteRecipientLocal;
      } else if (fromLocal && !senderText.empty()) {
        // The checks below are made at most once per e-mail, and not at all while no recipient
        // needs them; -1 marks the answer as still open.
        if (automatic < 0) {
          automatic = email->IsBounce(2) != 0 || email->CMimePart::IsAutoReply(255) != 0 ||
                              email->IsAutoGenerated() || email->IsAutoReply() != 0
                          ? 1
                          : 0;
        }
        // Recipients of bounces and automatic replies are neither flagged nor counted as outbound,
        // though their routes are still recorded below.
        if (automatic == 0) {
          std::string address = text;
          address = address.substr(0, address.find_first_of(", "));
          address = Trimmed(address, " \t\r\n");
          if (!address.empty()) address = Trimmed(address, "'()<>");
          if (address.find('@') != std::string::npos) {
            fromFlags |= kRouteOutbound;
            senderFlags |= kRouteOutbound;
            CountOutbound(address);
          }
        }
      }
    }
    if (userDatabase_ != nullptr) {
      RecordRoute(senderText.c_str(), recipient, size, senderFlags);
      // The comparison ignores case; without it, an e-mail whose From and sender are the same
      // address would record each route twice.
      if (!fromText.empty() && !senderText.empty() && strcasecmp(fromText.c_str(), senderText.c_str()) != 0)
        RecordRoute(fromText.c_str(), recipient, size, fromFlags);
    }
  }
  FlushIndexes(false);
  return true;
}

// The statistic pointers may be null, before RegisterStatistics or when there is no statistics
// object, so the check is made here for all callers.
void CEmailProcessor::Add(CStatisticBase* statistic, int n) {
  if (statistic != nullptr) statistic->Add(n);
}

void CEmailProcessor::UpdateStatistics() {
  if (email_ == nullptr) return;
  ++processedCount_;
  Add(processed_, 1);
  // Whole kilobytes, rounded down per e-mail: 1500 bytes add 1 and 900 bytes add 0.
  int kb = email_->GetSize() / 1024;
  int direction = email_->direction;
  // direction is a set of bits, tested one by one: 1 in, 2 out, 4 relay, 8 internal. An e-mail
  // with several bits is counted under each of them.
  if ((direction & 1) != 0) {
    Add(in_, 1);
    Add(inKBytes_, kb);
  }
  if ((direction & 8) != 0) {
    Add(internal_, 1);
    Add(internalKBytes_, kb);
  }
  if ((direction & 2) != 0) {
    Add(out_, 1);
    Add(outKBytes_, kb);
  }
  if ((direction & 4) != 0) Add(relay_, 1);
}

// Saves both count files. With force it rewrites them at once; otherwise the number of processed
// e-mails decides, and most calls may do nothing.
void CEmailProcessor::FlushIndexes(bool force) {
  bool rewrite = force;
  bool append = false;
  if (!force) {
    uint32_t total = processed_ != nullptr ? uint32_t(processed_->GetValue()) : processedCount_;
    // The rewrite is tested first, so a total that is a multiple of both intervals gives a rewrite
    // and no append. A total of 0 also counts as a multiple.
    if (total % kRewriteEvery == 0)
      rewrite = true;
    else if (total % kAppendEvery == 0)
      append = true;
  }
  for (CCountIndexFile* index : {internalIndex_.get(), outboundIndex_.get()}) {
    if (index == nullptr) continue;
    if (rewrite)
      index->Rewrite();
    else if (append)
      index->AppendSave();
  }
}

// Moves the e-mail to another store, or with copy set adds a copy under a new uid. Returns 0 on
// success and a store result code otherwise.
int CEmailProcessor::MoveOrCopyEmail(CEmailStore* from, CEmailMessage* email, CEmailStore* to, int copy) {
  // A copy needs no source store: a new message may come from none.
  if (email == nullptr || to == nullptr || (from == nullptr && copy == 0)) return kStoreNoItem;
  if (moveFilter_ != nullptr) {
    // Classified afresh even when a direction is set, as plug-ins may have changed the e-mail
    // since. The filter can answer with another object, which the rest of the method then works
    // on, or with null to end it.
    email->ClassifyDirection(localDomains_.get());
    email = moveFilter_->Filter(from, email);
    if (email == nullptr) return kStoreNoItem;
  }
  if (email->GetRecipientCount() == 0) {
    if (copy == 0) {
      Logf(3, 3, "Email %s has no recipients and was removed",
           email->GetUid() != nullptr ? email->GetUid() : "");
      from->RemoveEmail(email);
    }
    // Reported as success in both modes: a move has removed the e-mail, while a copy leaves it
    // alone and adds nothing.
    return 0;
  }
  if (copy == 0) return from->MoveEmail(email, to, 1);
  // The copy gets a name of its own; the e-mail keeps its uid exactly.
  std::string uid = email->GetUid() != nullptr ? email->GetUid() : "";
  email->SetModified(1);
  email->SetFlag(1);
  int rc = kStoreWriteFailed;
  for (int attempt = 0; attempt < 2; ++attempt) {
    CStrBuf copyUid;
    copyUid.Append(uid.c_str());
    // The time and a random number follow the marker in hexadecimal: uid "m1", time 0x5f00 and
    // number 0xab give "m1_copy_5f00ab".
    copyUid.AppendFormat("%s%x%x", kCopyMarker, unsigned(CachedTime()), SecureRandom32());
    email->SetUid(copyUid.c_str());
    // Cleared so that an EEXIST left by an earlier call cannot be taken for the outcome of this
    // one and cause a needless second attempt.
    errno = 0;
    rc = to->AddEmail(email);
    // A name that exists already: once more with a fresh number.
    if (!(rc == kStoreWriteFailed && errno == EEXIST)) break;
  }
  // The uid is put back after failure as well as success, because the caller's object was renamed
  // just to write the copy.
  email->SetUid(uid.c_str());
  email->SetModified(1);
  email->SetFlag(1);
  return rc;
}

// Files an e-mail into the submission store, after the inline plug-ins if asked, and returns 1 or
// 0. email is passed by reference since a plug-in may replace it or dispose of it; after a 0 the
// caller has to look at the pointer again.
int CEmailProcessor::SubmitEmail(CEmailStore* from, CEmailMessage*& email, int copy, int runInline) {
  if (submissionStore_ == nullptr || email == nullptr) return 0;
  if (runInline != 0) {
    const char* value = email->GetMeta(kProcessedMeta);
    std::string processed = value != nullptr ? value : "";
    // The list is in the order of adding until the first build sorts it, so inline plug-ins run by
    // priority only from then on.
    for (int i = 0; i < processes_.count && email != nullptr; ++i) {
      CEmailProcess* process = processes_.GetAt(i);
      if (process->inlineFlag == 0 || process->active == 0) continue;
      if (NamesSection(processed.c_str(), process->Section())) continue;
      // At most once per e-mail, also when the chain runs it later.
      if (!processed.empty()) processed += ",";
      processed += process->Section();
      // The local list also holds the words added for earlier inline plug-ins, so they are written
      // onto a replacement e-mail that one of those returned.
      email->SetMeta(kProcessedMeta, processed.c_str());
      email->SetModified(1);
      if (!CallProcess(process, from, email)) return 0;
    }
  }
  return email != nullptr && MoveOrCopyEmail(from, email, submissionStore_, copy) == 0 ? 1 : 0;
}

// Returns 0 only when there is no index; an empty name or one that cannot be stored is passed over
// with 1.
int CEmailProcessor::AddInternalUser(const char* user) {
  if (!internalIndex_) return 0;
  if (user == nullptr || *user == '\0') return 1;
  if (!CCountIndexFile::IsValidKey(user)) {
    Logf(3, 2, "Internal user not counted: it holds a byte the count file cannot store");
    return 1;
  }
  if (internalIndex_->FindEntry(user) != nullptr)
    internalIndex_->AddCount(user, 1);
  else
    internalIndex_->AddKey(user, platform::WallClockNow());
  return 1;
}

int CEmailProcessor::GetProcessFlags() {
  int flags = 0;
  // Disabled plug-ins contribute their bits too.
  for (int i = 0; i < processes_.count; ++i) flags |= processes_.GetAt(i)->processFlags;
  return flags;
}

const char* CEmailProcessor::GetPrimaryDomain() {
  if (!localDomains_) return "";
  const char* primary = localDomains_->GetPrimary();
  return primary != nullptr ? primary : "";
}

std::string CEmailProcessor::DataPath(const char* name) const { return dataFolder_ + "/" + name; }

// Carries the recipients of the old count file over into the routes when there is a user database,
// then renames the file so that the next Configure does not import it again. The outbound index is
// dropped on both paths.
void CEmailProcessor::ImportOutboundRecipients() {
  std::string path = DataPath("XXR.dat");
  if (!PathExists(path.c_str())) {
    if (outboundIndex_) outboundIndex_->Rewrite();
    outboundIndex_.reset();
    return;
  }
  std::unique_ptr<CStrBuf> text = CEncryptedFile(path.c_str(), std::make_unique<CXorCipher>()).Read();
  if (text && text->length > 0 && userDatabase_ != nullptr) {
    std::string plain(text->data, size_t(text->length));
    int recorded = 0;
    int skipped = 0;
    size_t at = 0;
    while (at < plain.size()) {
      size_t end = plain.find(';', at);
      if (end == std::string::npos) end = plain.size();
      std::string entry = plain.substr(at, end - at);
      at = end + 1;
      size_t colon = entry.rfind(':');
      if (colon != std::string::npos) entry.resize(colon);
      entry = Trimmed(entry, " \t\r\n");
      if (entry.empty()) continue;
      if (!IsAddressText(entry)) {
        ++skipped;
        continue;
      }
      if (RecordRoute("", entry.c_str(), 1, kRouteOutbound | kRouteSenderLocal) == 0) ++recorded;
    }
    CommitRoutes();
    Logf(4, 3, "Imported %d outbound recipients from %s (%d skipped)", recorded, path.c_str(), skipped);
  }
  if (outboundIndex_) outboundIndex_->Rewrite();
  outboundIndex_.reset();
  CStrBuf backup;
  backup.Append(path.c_str());
  backup.Append(".bak");
  // A free name is chosen so that a backup from an earlier import is not overwritten.
  MakeUniqueFileName(backup, false);
  // If the rename fails the file stays in place, and the next Configure imports it once more.
  if (!RenameFile(path.c_str(), backup.c_str()))
    Logf(1, 2, "%s cannot be moved to %s: %s", path.c_str(), backup.c_str(), std::strerror(errno));
}

int CEmailProcessor::Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* /*sectionUid*/) {
  if (log != nullptr) log->Configure(configuration, descriptor, Section());
  Logf(4, 3, "Initializing %s...", DisplayName());
  ImportOutboundRecipients();

  CStrBuf domains;
  CStrBuf primary;
  CStrBuf administrators;
  if (configuration != nullptr) {
    configuration->GetString(descriptor, "smtpserver:domains", domains, nullptr, -1, -1);
    configuration->GetString(descriptor, "smtpserver:domainprimary", primary, nullptr, -1, -1);
    configuration->GetString(descriptor, "administrator:emailaddresslist", administrators, nullptr, -1, -1);
  }
  // A new list replaces the old one on each call, so pointers into the previous list must not be
  // kept across Configure.
  localDomains_ = std::make_unique<CLocalDomainList>();
  localDomains_->Load(domains.c_str());
  if (domains.length > 0) primaryIndex_ = localDomains_->SetPrimary(primary.c_str());
  administrators_ = administrators.Tokenize(", ", 8, nullptr, false, 0, false);
  // Ensures that administrators_ is an empty list and not null when no address is configured.
  if (!administrators_) administrators_ = std::make_unique<CStringList>();

  if (!IsFolder(dataFolder_.c_str()) && !CreateFolderPath(dataFolder_.c_str(), 0700))
    Logf(1, 2, "The folder %s cannot be created: %s", dataFolder_.c_str(), std::strerror(errno));
  // Comes after the folder has been created, since the count files could not be written into a
  // missing one.
  FlushIndexes(true);
  return 1;
}

// Ties each statistic name to the member that UpdateStatistics adds to. Slots are cleared first,
// so without a statistics object they stay null and Add ignores them.
void CEmailProcessor::RegisterStatistics() {
  struct {
    const char* name;
    CStatisticBase** slot;
  } names[] = {{"EmailProcessed", &processed_},
               {"EmailIn", &in_},
               {"EmailInKBytes", &inKBytes_},
               {"EmailInternal", &internal_},
               {"EmailInternalKBytes", &internalKBytes_},
               {"EmailOut", &out_},
               {"EmailOutKBytes", &outKBytes_},
               {"EmailRelay", &relay_}};
  for (auto& entry : names) {
    *entry.slot = nullptr;
    if (statistics != nullptr) statistics->FindOrCreate(4, entry.name, entry.slot);
  }
}

int CEmailProcessor::GetDomainIndex(CHttpRequest* request, CSendBuffer* reply) {
  std::string path = DataPath("XXDI.dat");
  if (!PathExists(path.c_str())) return kServiceFileNotFound;
  int64_t since = request != nullptr ? GetIfModifiedSince(*request) : -1;
  int64_t changed = GetFileModifiedTime(path.c_str());
  // No usable request date gives -1 and the file is sent. With since at 1000, a file changed at
  // 1000 is not modified, while one changed at 1001 is sent.
  if (since >= 0 && since >= changed) return kServiceNotModified;
  FileStat stat;
  // The size is checked before reading so that an oversized file is never loaded, and the text is
  // checked again afterwards because the file may have grown in between.
  if (StatPath(path.c_str(), &stat) != 0 || stat.size > kMaxDomainIndexBytes) return kServiceFileNotFound;
  std::unique_ptr<CStrBuf> text = CEncryptedFile(path.c_str(), std::make_unique<CXorCipher>()).Read();
  if (!text || text->length > kMaxDomainIndexBytes) return kServiceFileNotFound;
  if (reply != nullptr) reply->Append(*text);
  return kServiceSuccess;
}

int CEmailProcessor::ListOutboundRecipients(CSendBuffer* reply) {
  if (userDatabase_ == nullptr) return kServiceFileNotFound;
  CStringList recipients;
  if (ListRouteRecipients(kRouteOutbound | kRouteSenderLocal, &recipients) != 0 || recipients.count == 0)
    return kServiceFileNotFound;
  CStrBuf text;
  for (int i = 0; i < recipients.count; ++i) {
    if (i > 0) text.Append(":1;");
    text.Append(recipients.GetAt(i));
  }
  if (reply != nullptr) reply->Append(text);
  return kServiceSuccess;
}

// Gathers items from the query, starting at parameter 1, and from the '&'-separated body, then
// applies them in that order. It reports success even if nothing was applied; the log tells how
// many were applied and skipped.
int CEmailProcessor::SetOutboundRecipients(CHttpRequest* request) {
  std::vector<std::string> raw;
  if (request != nullptr) {
    for (int i = 1; i < request->QueryParamCount(); ++i) {
      const char* item = request->GetQueryParamAt(i);
      if (item != nullptr) raw.emplace_back(item);
    }
    const char* body = request->GetBody();
    int length = request->GetBodyLength();
    if (body != nullptr && length > 0) {
      std::string text(body, size_t(length));
      size_t at = 0;
      while (at <= text.size()) {
        size_t end = text.find('&', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) raw.push_back(text.substr(at, end - at));
        at = end + 1;
      }
    }
  }
  int skipped = 0;
  int applied = 0;
  int items = 0;
  for (const std::string& item : raw) {
    char operation = 0;
    std::string address;
    if (!ParseOutboundItem(item, &operation, &address)) continue;
    // Only texts with an operation count towards the limit, and those beyond it are skipped
    // without being checked.
    if (++items > kMaxOutboundItems) {
      ++skipped;
      continue;
    }
    if (!IsAddressText(address)) {
      ++skipped;
      continue;
    }
    if (userDatabase_ == nullptr) continue;
    // Adding records a route with an empty sender, while removing clears the outbound flag for the
    // sender "*".
    int rc = operation == '+' ? RecordRoute("", address.c_str(), 1, kRouteOutbound | kRouteSenderLocal)
                              : ClearRouteFlags("*", address.c_str(), kRouteOutbound);
    if (rc == 0) ++applied;
  }
  if (userDatabase_ != nullptr) CommitRoutes();
  if (skipped > 0)
    Logf(3, 2, "SETOUTBOUNDRECIPIENTS skipped %d items that are not e-mail addresses", skipped);
  Logf(3, 4, "SETOUTBOUNDRECIPIENTS applied %d items", applied);
  return kServiceSuccess;
}

// Command names are matched without regard to case; null and unknown names get the same answer.
int CEmailProcessor::HandleCommand(const char* command, int /*flag*/, CHttpRequest* request,
                                   CSendBuffer* reply) {
  if (command == nullptr) return kServiceMethodNotFound;
  if (strcasecmp(command, "GETDOMAININDEX") == 0) return GetDomainIndex(request, reply);
  if (strcasecmp(command, "GETOUTBOUNDRECIPIENTS") == 0) return ListOutboundRecipients(reply);
  if (strcasecmp(command, "SETOUTBOUNDRECIPIENTS") == 0) return SetOutboundRecipients(request);
  return kServiceMethodNotFound;
}

// Gives an estimate in bytes. The indexes and the header database also get an item of their own in
// detail, while the domain and administrator lists show up in the total alone.
long CEmailProcessor::MemoryUsage(CStrBuf& detail) {
  long total = BaseMemoryUsage() + long(sizeof(*this));
  if (localDomains_) {
    total += long(sizeof(CLocalDomainList));
    for (int i = 0; i < localDomains_->domains.count; ++i) {
      const char* domain = localDomains_->domains.GetAt(i);
      // Text, terminator and list pointer: "x.org" counts 5 + 1 + 8 = 14 where pointers take 8
      // bytes.
      total += domain != nullptr ? long(std::strlen(domain)) + 1 + long(sizeof(char*)) : 0;
    }
  }
  if (administrators_) {
    for (int i = 0; i < administrators_->count; ++i) {
      const char* address = administrators_->GetAt(i);
      total += address != nullptr ? long(std::strlen(address)) : 0;
    }
  }
  if (outboundIndex_) total += WriteMemoryItem(detail, "OutboundRecips", outboundIndex_->MemoryUsage());
  if (internalIndex_) total += WriteMemoryItem(detail, "InternalUsers", internalIndex_->MemoryUsage());
  if (EmailStoreDb().IsOpen() != 0)
    total += WriteMemoryItem(detail, "EmailHeaders", long(EmailStoreDb().MemoryUsage()));
  return total;
}

void CEmailProcessor::Logf(int type, int level, const char* format, ...) {
  if (log == nullptr) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  // The text is cut at 2047 bytes plus the terminator, so a long subject shortens the log line and
  // cannot overrun the buffer.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log->Log(type, level, text);
}

void CEmailProcessor::FlushLog() {
  if (log != nullptr) log->Flush(0);
}

}  // namespace vireloft
