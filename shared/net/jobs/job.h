#pragma once

#include <cstdint>

#include "shared/base/containers/ptr_array.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CXmlString;

// Queue states of a job.
inline constexpr int kJobWaiting = 0;
inline constexpr int kJobActive = 1;
inline constexpr int kJobFinished = 2;
inline constexpr int kJobRetrying = 3;
inline constexpr int kJobRedirected = 4;
inline constexpr int kJobResultSet = -1;

// The root of every unit of work a client pool runs: an operation code, a
// queue state and a result. Also the base of the operations a job carries.
// Main-loop thread only, no locks.
class CJob {
 public:
  CJob() = default;
  virtual ~CJob();
  CJob(const CJob&) = delete;
  CJob& operator=(const CJob&) = delete;

  // Stores the code, a copy of the text (null for none) and the status.
  virtual void SetResult(int code, const char* text, int newStatus);
  // "Verb:.. Status: .. Err:.. (text)"; nothing without out.
  virtual void Describe(CStrBuf* out);
  // v, s and, with a result, e and et; every value escaped.
  virtual void WriteXmlAttributes(CXmlString& out);

  int kind = 0;
  int status = kJobWaiting;
  int resultCode = 0;
  CStrBuf resultText;
};

// A job that lives in a CJobQueue: intrusive links, retry bookkeeping and an
// optional owned list of operations (FTP transfers, upload files).
class CQueuedJob : public CJob {
 public:
  CQueuedJob() = default;
  ~CQueuedJob() override;

  using CJob::Describe;
  void WriteXmlAttributes(CXmlString& out) override;
  // Stores the index; the operation there or null.
  virtual CJob* SetCurrentOperation(int index);
  // The result on the job itself (status -1) and on the current operation.
  virtual void SetResultAll(int code, const char* text, int operationStatus);
  virtual void Describe(CStrBuf* out, bool withOperations);
  virtual void ForEachOperation(CStrBuf* out);
  // <job .../> or, with operations, <job ...> the operations </job>.
  virtual void WriteXml(CXmlString& out, bool withOperations);
  virtual void WriteOperationsXml(CXmlString& out);
  // Back to waiting; false refuses another start.
  virtual bool ResetState();

  CJob* GetCurrentOperation() const;
  // Appends an operation and takes it.
  void AddOperation(CJob* operation);
  int OperationCount() const { return operations != nullptr ? operations->count : 0; }

  CQueuedJob* next = nullptr;
  CQueuedJob* previous = nullptr;
  int currentOperation = 0;
  int uid = 0;
  int priority = 0;
  int64_t finishTime = 0;
  int64_t nextRetryTime = 0;
  int retryCount = 0;
  int retryLimit = 0;
  // retryLimit is the job's own, the queue's not looked at (0: no retry).
  bool ownRetryLimit = false;
  CPtrArray<CJob>* operations = nullptr;  // owned, with its operations

 protected:
  // Opens the element ("<job" or "<job type=\"net\"").
  virtual void WriteXmlOpening(CXmlString& out);
};

// A job against one server: host, port, protocol, TLS and log-in. The
// password is never written into the text forms.
class CNetJob : public CQueuedJob {
 public:
  CNetJob() = default;
  ~CNetJob() override;

  using CQueuedJob::Describe;
  void WriteXmlAttributes(CXmlString& out) override;
  // "h:.. p:.. pr:.. ssl:.. u:.. p:***** lgn:.." then the operations.
  void Describe(CStrBuf* out, bool withOperations) override;

  CStrBuf host;
  int port = 0;
  int protocol = 0;
  int tls = 0;
  int reserved = 0;
  int loginType = 0;
  CStrBuf user;
  CStrBuf password;
  // Accept a server certificate that fails verification (logged when used).
  int acceptUntrusted = 0;

 protected:
  void WriteXmlOpening(CXmlString& out) override;
};

}  // namespace vireloft
