/*
 * Keeps the result and status of a unit of work and renders them as a line of text or as XML. A
 * queued job adds an owned list of operations, and its XML and text forms walk that list through
 * each operation's virtual methods. WriteXml fixes the order of opening, attributes and body,
 * while a network job overrides the first two to add its server and log-in fields.
 */
#include "shared/net/jobs/job.h"

#include <cstring>

#include "shared/base/xml/xml_string.h"

namespace vireloft {
namespace {

void AppendText(CXmlString& out, const char* name, int length, const char* value) {
  out.AppendAttribute(int(std::strlen(name)), name, length, value != nullptr ? value : "");
}

void AppendNumber(CXmlString& out, const char* name, int64_t value) {
  CStrBuf text;
  text.Format("%ld", long(value));
  AppendText(out, name, text.length, text.c_str());
}

// A zero code means no result, so neither attribute is written, even if resultText holds
// something.
void AppendResult(CXmlString& out, const CJob& job) {
  if (job.resultCode == 0) return;
  AppendNumber(out, "e", job.resultCode);
  AppendText(out, "et", job.resultText.length, job.resultText.c_str());
}

}  // namespace

CJob::~CJob() = default;

void CJob::SetResult(int code, const char* text, int newStatus) {
  resultCode = code;
  resultText.Set(text != nullptr ? text : "");
  status = newStatus;
}

void CJob::Describe(CStrBuf* out) {
  if (out == nullptr) return;
  out->AppendFormat("Verb:%ld Status: %ld Err:%ld (%s)", long(kind), long(status), long(resultCode),
                    resultText.c_str());
}

void CJob::WriteXmlAttributes(CXmlString& out) {
  AppendNumber(out, "v", kind);
  AppendNumber(out, "s", status);
  AppendResult(out, *this);
}

// The array is emptied of its operations before the array itself goes, since the job owns both.
CQueuedJob::~CQueuedJob() {
  if (operations != nullptr) operations->DeleteAll();
  delete operations;
}

void CQueuedJob::WriteXmlAttributes(CXmlString& out) {
  AppendNumber(out, "uid", uid);
  AppendNumber(out, "s", status);
  AppendNumber(out, "p", priority);
  AppendNumber(out, "m", finishTime);
  AppendNumber(out, "r", nextRetryTime);
  // "rc" carries the limit; the attempts made so far appear only in Describe.
  AppendNumber(out, "rc", retryLimit);
  AppendResult(out, *this);
}

// An index outside the list gives null, so the default index 0 is harmless on a job without
// operations.
CJob* CQueuedJob::GetCurrentOperation() const {
  if (operations == nullptr || currentOperation < 0 || currentOperation >= operations->count) return nullptr;
  return operations->GetAt(currentOperation);
}

CJob* CQueuedJob::SetCurrentOperation(int index) {
  currentOperation = index;
  return GetCurrentOperation();
}

void CQueuedJob::AddOperation(CJob* operation) {
  if (operation == nullptr) return;
  if (operations == nullptr) operations = new CPtrArray<CJob>();
  // The job has taken the operation by now, so a failed insertion must delete it or it would leak.
  if (operations->InsertAt(-1, operation) < 0) delete operation;
}

void CQueuedJob::SetResultAll(int code, const char* text, int operationStatus) {
  // kJobResultSet is neither waiting, retrying nor active, so CJobQueue::Remove leaves a job with
  // this status where it is.
  SetResult(code, text, kJobResultSet);
  if (CJob* operation = GetCurrentOperation()) operation->SetResult(code, text, operationStatus);
}

void CQueuedJob::Describe(CStrBuf* out, bool withOperations) {
  if (out == nullptr) return;
  // The first "Retry" is the next retry time, the second the attempts over the limit, as in
  // "Retry:1060 Retry:1/3".
  out->AppendFormat("UID:%ld STS: %ld PRI:%ld Mod:%ld Retry:%ld Retry:%ld/%ld Err: %ld (%s)", long(uid),
                    long(status), long(priority), long(finishTime), long(nextRetryTime), long(retryCount),
                    long(retryLimit), long(resultCode), resultText.c_str());
  if (withOperations) ForEachOperation(out);
}

void CQueuedJob::ForEachOperation(CStrBuf* out) {
  if (operations == nullptr) return;
  for (int i = 0; i < operations->count; ++i) operations->GetAt(i)->Describe(out);
}

void CQueuedJob::WriteXmlOpening(CXmlString& out) { out.Append("<job"); }

void CQueuedJob::WriteXml(CXmlString& out, bool withOperations) {
  // The opening leaves the tag unclosed, so the attributes must follow directly and this method
  // closes it with "/>" or ">".
  WriteXmlOpening(out);
  WriteXmlAttributes(out);
  if (!withOperations) {
    out.Append("/>");
    return;
  }
  out.Append(">");
  WriteOperationsXml(out);
  out.Append("</job>");
}

void CQueuedJob::WriteOperationsXml(CXmlString& out) {
  if (operations == nullptr) return;
  out.AppendFormat("<ops count=\"%ld\">\n", long(operations->count));
  for (int i = 0; i < operations->count; ++i) {
    out.Append("<op");
    operations->GetAt(i)->WriteXmlAttributes(out);
    out.Append("/>");
  }
  out.Append("\n</ops>\n");
}

bool CQueuedJob::ResetState() {
  status = kJobWaiting;
  return true;
}

CNetJob::~CNetJob() = default;

void CNetJob::WriteXmlOpening(CXmlString& out) { out.Append("<job type=\"net\""); }

void CNetJob::WriteXmlAttributes(CXmlString& out) {
  // The base attributes come first, so a network job's element extends that of a plain queued job.
  CQueuedJob::WriteXmlAttributes(out);
  AppendText(out, "host", host.length, host.c_str());
  AppendNumber(out, "port", port);
  AppendNumber(out, "prot", protocol);
  AppendNumber(out, "ssl", tls);
  AppendText(out, "u", user.length, user.c_str());
  AppendNumber(out, "l", loginType);
}

void CNetJob::Describe(CStrBuf* out, bool withOperations) {
  if (out == nullptr) return;
  // The mask has a fixed length, so the text shows whether a password is set but not how long it
  // is. The base description is not included, so uid and status are absent here.
  out->AppendFormat("h:%s p:%ld pr:%ld ssl:%ld u:%s p:%s lgn:%ld", host.c_str(), long(port), long(protocol),
                    long(tls), user.c_str(), password.IsEmpty() ? "" : "*****", long(loginType));
  if (withOperations) ForEachOperation(out);
}

}  // namespace vireloft
