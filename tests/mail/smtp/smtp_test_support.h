/*
 * Lets a test drive the SMTP sender against a real server process and inspect both ends. A message
 * from MakeMessage waits in the sender's queue until TakeNextMessage hands it over, and its
 * delivery outcomes gather in its own results. When the sender files the message as sent, retry or
 * failed, a snapshot of those results goes into filings, which RunUntilFiled waits on. On the
 * other side AiosmtpdPeer reads back the files the server process wrote, and GeneratedText with
 * AsReceived gives the text to compare them with.
 */
#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/io/streams.h"
#include "shared/core/log/log_file.h"
#include "shared/mail/smtp/smtp_message.h"
#include "shared/mail/smtp/smtp_sender.h"
#include "shared/mail/smtp/smtp_session.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft::testing {

// An inline variable, so the test programs that include this header share one definition. The path
// starts at the source tree and does not depend on the working directory.
inline const std::string kPeerScript = std::string(VIRELOFT_SOURCE_DIR) + "/tests/mail/smtp/smtp_peer.py";

struct RecipientResult {
  std::string recipient;
  std::string text;
  int code = 0;
};

// A message with its delivery state kept in plain members.
class TestSmtpMessage : public CSmtpMessage {
 public:
  explicit TestSmtpMessage(std::unique_ptr<CEmailMessage> email) : email_(std::move(email)) {}

  CEmailMessage& Email() override { return *email_; }
  void AddResult(const char* recipient, const char* text, int code) override {
    // Null arguments are stored as empty strings, because building a std::string from a null
    // pointer is undefined.
    results.push_back({recipient != nullptr ? recipient : "", text != nullptr ? text : "", code});
  }
  int GetResultCount() const override { return int(results.size()); }
  // The returned pointers point into results, so they hold only until the next AddResult, which
  // may reallocate the vector. A bad index leaves the outputs untouched.
  bool GetResult(int index, const char** recipient, const char** text, int* code) const override {
    if (index < 0 || index >= int(results.size())) return false;
    *recipient = results[size_t(index)].recipient.c_str();
    *text = results[size_t(index)].text.c_str();
    *code = results[size_t(index)].code;
    return true;
  }
  // The earliest entry wins when a recipient has several results, and HasFailed judges by that
  // entry alone.
  const RecipientResult* First(const char* recipient) const {
    for (const auto& result : results)
      if (result.recipient == recipient) return &result;
    return nullptr;
  }
  bool HasResult(const char* recipient) const override { return First(recipient) != nullptr; }
  // Codes -3 to -1 count as failures. Code 0 is a delivery, and a recipient without a result has
  // not failed either.
  bool HasFailed(const char* recipient) const override {
    const RecipientResult* result = First(recipient);
    return result != nullptr && result->code >= -3 && result->code <= -1;
  }
  int CountDelivered() const override { return Count(0); }
  int CountPermanentFailures() const override { return Count(-1); }
  bool IsDone() const override { return done; }
  void SetDone(bool value) override { done = value; }
  int GetRetryCount() const override { return retryCount; }
  bool MayRetry() const override { return mayRetry; }

  // Counts entries, not distinct recipients: two results with code 0 for one address count as two.
  int Count(int code) const {
    int n = 0;
    for (const auto& result : results) n += result.code == code ? 1 : 0;
    return n;
  }

  std::vector<RecipientResult> results;
  bool done = false;
  int retryCount = 0;
  bool mayRetry = true;

 private:
  std::unique_ptr<CEmailMessage> email_;
};

// One filing call of the test sender: the kind and the results then.
struct Filing {
  std::string kind;  // "sent", "retry", "failed"
  std::string uid;
  std::vector<RecipientResult> results;
  // The fallback 1 lies apart from 0 for delivered and the negative failure codes, so a test can
  // tell a missing result from both.
  int Code(const std::string& recipient) const {
    for (const auto& result : results)
      if (result.recipient == recipient) return result.code;
    return 1;  // no result
  }
  // An empty string means either no result or a result without text; Code tells the two apart.
  std::string Text(const std::string& recipient) const {
    for (const auto& result : results)
      if (result.recipient == recipient) return result.text;
    return "";
  }
};

// A sender that hands its messages straight to sessions and records every
// filing call. Its log and protocol log lie in the test's folder.
class TestSmtpSender : public CSmtpSender {
 public:
  explicit TestSmtpSender(const std::string& folder, bool protocolLogOn = true) {
    log_ = std::make_unique<CLogFile>((folder + "/smtp").c_str(), 1, 0, 0);
    log_->level = kLogDebug;
    // Without the protocol log, ProtocolLogText answers an empty string instead of reading a file.
    if (protocolLogOn) {
      protocolLog = std::make_unique<CLogFile>((folder + "/SMTPOut").c_str(), 1, 0, 0);
      protocolLog->level = kLogDebug;
      protocolLogging = 1;
    }
    SetConnectionCount(1);
    SetBandwidth(1 << 20, 1 << 20);
    stateTimeout = 5;
    computerName.Set("client.test");
    ownHostName.Set("client.test");
  }
  // The pool is emptied in the destructor body, while log_, queue and filings still exist and
  // GetLog still resolves to this class. The members are destroyed only after the body ends.
  ~TestSmtpSender() override {
    pool.DeleteAll();
    pool.Clear();
  }

  // Ownership passes to the caller, and null means the queue is empty.
  std::unique_ptr<CSmtpMessage> TakeNextMessage() override {
    if (queue.empty()) return nullptr;
    auto message = std::move(queue.front());
    queue.pop_front();
    return message;
  }
  void OnSent(CSmtpMessage* message) override { Record("sent", message); }
  // Only records the call. The message does not go back into queue, so a test sees the decision to
  // retry without a second attempt.
  int QueueForRetry(CSmtpMessage* message) override {
    Record("retry", message);
    return 0;
  }
  void DeliveryFailed(CSmtpMessage* message, const char*) override { Record("failed", message); }
  CLogFile* GetLog() override { return log_.get(); }

  void Record(const char* kind, CSmtpMessage* message) {
    Filing filing;
    filing.kind = kind;
    const char* uid = message->Email().GetUidText();
    filing.uid = uid != nullptr ? uid : "";
    // The cast is unchecked, so whatever is put in queue must be a TestSmtpMessage, although the
    // queue's type accepts other messages.
    auto* test = static_cast<TestSmtpMessage*>(message);
    // A copy, so the filing stays readable after the message is gone and does not change with
    // later results.
    filing.results = test->results;
    filings.push_back(filing);
  }

  // The text of both logs so far.
  std::string LogText() {
    log_->Flush(1);
    return ReadAll(log_->LivePath());
  }
  std::string ProtocolLogText() {
    if (protocolLog == nullptr) return "";
    protocolLog->Flush(1);
    return ReadAll(protocolLog->LivePath());
  }
  // A file that cannot be opened reads as an empty string. Binary mode keeps CR LF pairs as they
  // are.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Pumps until count filing calls were made or seconds passed.
  bool RunUntilFiled(size_t count, int seconds) {
    ConnectionPump pump({this}, 20, 1);
    // One pump step may file several messages and pass the count, hence the >= comparison. The
    // count is a total over the sender's life, not since the last call.
    return pump.Until([&] { return filings.size() >= count; }, seconds);
  }

  std::deque<std::unique_ptr<CSmtpMessage>> queue;
  std::vector<Filing> filings;

 private:
  std::unique_ptr<CLogFile> log_;
};

// aiosmtpd on 127.0.0.1, storing what it receives in its folder.
class AiosmtpdPeer {
 public:
  bool Start(const std::vector<std::string>& options = {}) {
    const std::string portFile = dir_.path() + "/port";
    std::vector<std::string> argv = {kPeerScript, "aiosmtpd", portFile, dir_.path()};
    argv.insert(argv.end(), options.begin(), options.end());
    peer_ = std::make_unique<PythonPeer>(argv);
    // The port is not known beforehand: the script writes it to the port file, and this waits for
    // it before a test may connect.
    port_ = WaitForPortFile(portFile, 30);
    return port_ > 0;
  }
  int port() const { return port_; }
  const std::string& folder() const { return dir_.path(); }
  // Message n (1-based): the envelope record and the bytes.
  std::string Envelope(int n) const {
    return TestSmtpSender::ReadAll(dir_.path() + "/" + std::to_string(n) + ".json");
  }
  std::string Bytes(int n) const {
    return TestSmtpSender::ReadAll(dir_.path() + "/" + std::to_string(n) + ".eml");
  }
  std::string AuthLog() const { return TestSmtpSender::ReadAll(dir_.path() + "/auth.log"); }
  // Counts up from 1.json and stops at the first gap: with files 1, 2 and 4 the answer is 2.
  int MessageCount() const {
    int n = 0;
    while (std::filesystem::exists(dir_.path() + "/" + std::to_string(n + 1) + ".json")) ++n;
    return n;
  }

 private:
  // Declared before peer_, so it is destroyed after it and the folder outlives the PythonPeer
  // object that works in it.
  TempDir dir_;
  std::unique_ptr<PythonPeer> peer_;
  int port_ = -1;
};

// A message over raw text, with its envelope.
inline std::unique_ptr<TestSmtpMessage> MakeMessage(const std::string& raw, const char* sender,
                                                    const std::vector<std::string>& recipients,
                                                    const char* uid = "msg-1") {
  auto email = std::make_unique<CEmailMessage>();
  // LoadStream gets the address of the pointer, so whatever the pointer holds afterwards is what
  // gets deleted here.
  CStream* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
  email->LoadStream(&stream, -1);
  delete stream;
  if (sender != nullptr) email->SetSender(sender);
  for (const auto& recipient : recipients) email->AddRecipient(recipient.c_str());
  email->SetUid(uid);
  return std::make_unique<TestSmtpMessage>(std::move(email));
}

// The text the message generates.
inline std::string GeneratedText(CEmailMessage& email) {
  CStrBuf out;
  email.GenerateAll(out);
  // Generating moves the message's generator on; the rewind lets a later send start from the
  // beginning again.
  email.RewindGenerator();
  return std::string(out.c_str(), size_t(out.length));
}

// What a server keeps of the text: the stuffing removed, and the CR LF that
// the end line needs before it when the text does not end with one.
inline std::string AsReceived(const std::string& text) {
  // The size test keeps size() - 2 from wrapping on short text. "abc" becomes "abc\r\n", and an
  // empty text becomes a single CR LF.
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) return text;
  return text + "\r\n";
}

}  // namespace vireloft::testing
