/*
 * Carries out the service's administration actions, which arrive by name: status, configuration,
 * certificates, statistics, logs, memory, and pausing or stopping. HandleAction compares the name
 * with its own actions one after another and hands an unmatched one to the components, where the
 * first that knows it answers. Answers go into the reply buffer, mostly as XML, while the return
 * value carries the service result code. Bad input to SETCONFIG, GETLOG or CLEARLOG goes through
 * RefuseAction, which replaces the reply with a readable reason. All of it has to run on the
 * main-loop thread.
 */
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/base/log/log_codes.h"
#include "shared/base/xml/xml_string.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "shared/net/server/server_multiplexer.h"
#include "shared/net/tls/cert_store.h"
#include "shared/platform/threads/thread_checker.h"
#include "shared/service/app/application.h"
#include "shared/service/control/control_reply.h"
#include "shared/service/control/service_server.h"

namespace vireloft {

namespace {

constexpr int kDefaultLogLines = 50;
constexpr char kEncoding[] = "ISO-8859-1";
constexpr char kConfigOpen[] = "<CONFIG>";
constexpr char kConfigClose[] = "</CONFIG>";

// Gives null without a request, so callers can treat a missing request like a missing parameter.
const char* Param(CHttpRequest* request, const char* name) {
  if (request == nullptr) return nullptr;
  return request->GetQueryParam(int(strlen(name)), name, true);
}

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// A refused action's answer: 400 with the reason as its text, and the
// reason in the service's log.
int RefuseAction(CLogFile* log, CSendBuffer* reply, const char* action, const char* reason) {
  if (log != nullptr) log->LogF(kLogWarning, kLogGeneral, "%s refused: %s", action, reason);
  if (reply != nullptr) {
    // Drops anything already appended, so that the reason is the whole answer.
    reply->Empty();
    reply->Append(reason);
    reply->textIsRefusalReason = 1;
  }
  return kServiceBadParameter;
}

void AppendAttribute(CXmlString& out, const char* name, const char* value) {
  out.AppendAttribute(int(strlen(name)), name, int(strlen(value)), value);
}

void AppendNumberAttribute(CXmlString& out, const char* name, long value) {
  AppendAttribute(out, name, std::to_string(value).c_str());
}

// Declaration and <service status="...">, CR LF.
void AppendServiceStart(CXmlString& out, const char* status) {
  // Leaves the service element open; the caller appends the closing tag after its content.
  out.AppendHeader(int(strlen(kEncoding)), kEncoding);
  out.Append("<service");
  AppendAttribute(out, "status", status);
  out.Append(">\r\n");
}

// Replaces every occurrence of from in text.
void ReplaceAll(std::string& text, const char* from, const char* to) {
  const size_t fromLength = strlen(from);
  const size_t toLength = strlen(to);
  // The search resumes behind the inserted text, so a replacement is not searched again: in "a<b"
  // the match at 1 becomes four characters and the search goes on at 5. The searched text must not
  // be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + toLength)) {
    text.replace(at, fromLength, to);
  }
}

}  // namespace

// Built-in names are tried before the components, so a component cannot take over one of them.
// Names are compared without regard to case.
int CServiceApp::HandleAction(const char* action, int flag, CHttpRequest* request, CSendBuffer* reply) {
  DCHECK_ON_MAIN_LOOP_THREAD();
  auto askComponents = [&] {
    for (size_t i = 0; i < components.size(); ++i) {
      const int result =
          CServiceComponent::DispatchCommand(components[i].get(), action, flag, request, reply);
      // Any other code, an error included, counts as an answer and ends the search, so the order
      // of the components decides when two know the same action.
      if (result != kServiceMethodNotFound) return result;
    }
    return int(kServiceMethodNotFound);
  };
  if (action == nullptr) return kServiceMethodNotFound;
  auto is = [action](const char* name) { return strcasecmp(action, name) == 0; };
  // Counts the HandleAction calls in progress. The destructor lowers the count on each return
  // below, so a new branch needs no code for it.
  struct Depth {
    int& depth;
    explicit Depth(int& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
  } depth(actionDepth);
  // Without a reply buffer only the components can answer.
  if (reply == nullptr) return askComponents();
  // Taken once at the start, so one action works with one view of the state even if it stops the
  // service itself.
  const bool stopping = !IsRunning();
  const char* state = stopping ? "stopped" : (IsPaused() ? "paused" : "running");

  if (is("GETMUXSTATUS")) {
    const bool paused = IsPaused();
    CXmlString out;
    AppendServiceStart(out, state);
    const char* name = Param(request, "name");
    CStrBuf collected;
    bool mixed = false;
    long sockets = 0;
    long created = 0;
    long activeSum = 0;
    for (CMultiplexer* object : socketObjects) {
      if (object == nullptr) continue;
      // Three cases. Without a name each object writes its own status. A name with a space is a
      // list: "alpha beta" collects the objects alpha and beta and adds up their counts. A single
      // name writes the matching object in full. An object matches when its own name occurs in the
      // parameter, ignoring case.
      if (IsEmpty(name)) {
        object->WriteStatusXml(paused, stopping, collected, true);
      } else if (strchr(name, ' ') != nullptr && strcasestr(name, object->name.c_str()) != nullptr) {
        object->WriteStatusXml(paused, stopping, collected, false);
        sockets += object->wantedCount;
        created += object->ConnectionCount();
        activeSum += object->activeCount;
        mixed = true;
      } else if (strcasestr(name, object->name.c_str()) != nullptr) {
        object->WriteStatusXml(paused, stopping, collected, true);
      }
    }
    // The sums are attributes of the enclosing element and so come before its children; that is
    // why the objects were written into a separate buffer first.
    if (mixed) {
      out.Append("<multiplexer");
      AppendAttribute(out, "type", "mixed");
      AppendAttribute(out, "name", "Mixed");
      out.Append("><connections");
      AppendNumberAttribute(out, "sockets", sockets);
      AppendNumberAttribute(out, "created", created);
      AppendNumberAttribute(out, "active", activeSum);
      out.Append(">");
      out.Append(collected);
      out.Append("</connections></multiplexer>");
    } else {
      out.Append(collected);
    }
    out.Append("</service>");
    reply->Append(out);
    return kServiceSuccess;
  }
  if (is("MUXKICKCLIENT")) {
    const char* name = Param(request, "name");
    const char* uids = Param(request, "uids");
    CStringList list;
    if (uids != nullptr) {
      std::string item;
      for (const char* p = uids;; ++p) {
        if (*p == ',' || *p == '\0') {
          // Empty items are dropped: ",a,,b" gives a and b.
          if (!item.empty()) list.AddCopy(item.c_str());
          item.clear();
          if (*p == '\0') break;
        } else {
          item += *p;
        }
      }
    }
    if (list.count > 0 && name != nullptr) {
      for (CMultiplexer* object : socketObjects) {
        // Here the name must match exactly, including case, unlike in GETMUXSTATUS. The action
        // reports success even when no object or connection matches.
        if (object != nullptr && strcmp(object->name.c_str(), name) == 0) object->StopConnections(list);
      }
    }
    return kServiceSuccess;
  }
  if (is("GETCONFIG")) {
    // An equal time counts as unchanged: with a configuration from 1000, a caller that holds 1000
    // gets kServiceNotModified and one that holds 999 gets the text.
    if (request != nullptr && GetIfModifiedSince(*request) >= configurationTime) return kServiceNotModified;
    const std::string text = GetConfigText();
    if (!text.empty()) {
      reply->Append(kConfigOpen);
      reply->Append(text.c_str());
      reply->Append(kConfigClose);
    }
    return kServiceSuccess;
  }
  if (is("SETCONFIG")) {
    if (request == nullptr || request->GetBody() == nullptr || request->GetBodyLength() <= 0)
      return RefuseAction(log.get(), reply, "SETCONFIG", "no configuration: the request has no body");
    const std::string body(request->GetBody(), size_t(std::max(0, request->GetBodyLength())));
    // The first opening mark and the last closing mark are used, so a closing mark inside the text
    // does not cut it short.
    const size_t open = body.find(kConfigOpen);
    const size_t close = body.rfind(kConfigClose);
    if (open == std::string::npos || close == std::string::npos)
      return RefuseAction(log.get(), reply, "SETCONFIG",
                          "no configuration: the body is not enclosed in <CONFIG> and </CONFIG>");
    const size_t start = open + strlen(kConfigOpen);
    // Covers an empty configuration as well as a closing mark that stands before the opening one.
    // With the opening mark at 0 and the closing mark at 10, start is 8 and two characters are
    // taken.
    if (close <= start)
      return RefuseAction(log.get(), reply, "SETCONFIG", "no configuration: <CONFIG> holds nothing");
    auto text = std::make_unique<CStrBuf>();
    text->Assign(int(close - start), body.data() + start);
    // The text is loaded into this temporary object first, and a text that fails to load is
    // refused before anything is scheduled.
    CConfigFile probe;
    if (LoadNewConfiguration(*text, probe) != 0)
      return RefuseAction(nullptr, reply, "SETCONFIG",
                          "Configuration refused: the text holds no configuration section");
    // The values the new configuration holds are read now as the service
    // will read them, so that the caller learns at once which of them are
    // replaced by defaults (one warning a line).
    CConfigWarningCapture warnings;
    // The capture object has to exist before this call, since the warnings raised here are the
    // ones returned to the caller.
    CheckConfigValues(probe, descriptor.root.get());
    for (const std::string& line : warnings.Lines()) {
      reply->Append(line.c_str());
      reply->Append("\r\n");
    }
    // Comes last because it gives the text away. The new configuration is scheduled here, so
    // success means accepted and not yet applied.
    ScheduleReconfigure(std::move(text));
    return kServiceSuccess;
  }
  if (is("CERTENUM")) {
    const char* usage = Param(request, "usage");
    const int usageMask = usage != nullptr ? atoi(usage) : 0;
    CStrBuf list;
    // On -6 the server certificate is ensured and the list is written once more. The buffer is
    // emptied in between, so output of the first attempt cannot end up in the answer.
    if (WriteCertificateListXml(usageMask, list) == -6) {
      EnsureServerCertificate();
      list.Empty();
      WriteCertificateListXml(usageMask, list);
    }
    const char* format = Param(request, "fmt");
    if (format != nullptr && strcmp(format, "html") == 0) {
      std::string text = list.c_str();
      // The angle brackets must be replaced first: the last step inserts line break tags, whose
      // own brackets would otherwise be escaped and shown as text.
      ReplaceAll(text, "<", "&lt;");
      ReplaceAll(text, ">", "&gt;");
      ReplaceAll(text, "\t", "&nbsp;&nbsp;&nbsp;&nbsp;");
      ReplaceAll(text, "\r\n", "<br>");
      reply->Append(text.c_str());
    } else {
      reply->Append(list);
    }
    return kServiceSuccess;
  }
  if (is("GETSTATUS")) {
    // Stopping takes precedence over paused, here as in the other status answers.
    reply->Append(stopping ? "<STATUS>STOPPING</STATUS>"
                           : (IsPaused() ? "<STATUS>PAUSED</STATUS>" : "<STATUS>RUNNING</STATUS>"));
    return kServiceSuccess;
  }
  if (is("GETSERVERSTATUS")) {
    const bool paused = IsPaused();
    CXmlString out;
    AppendServiceStart(out, state);
    for (CMultiplexer* object : socketObjects) {
      // The cast gives null for a null entry and for an object that is not a server, so one check
      // skips both.
      auto* server = dynamic_cast<CServerMultiplexer*>(object);
      if (server == nullptr) continue;
      out.Append("<server");
      AppendAttribute(out, "name",
                      server->displayName.length > 0 ? server->displayName.c_str() : server->name.c_str());
      out.Append(">");
      auto port = [&](const char* type, int number, const CStrBuf& host, int listening) {
        // The order of the tests matters: a port number of 0 is "disabled" even while the service
        // is stopped, and "error" is left for a configured port that does not listen although the
        // service runs.
        const char* status = number == 0 ? "disabled"
                             : stopping  ? "stopped"
                             : paused    ? "paused"
                             : listening ? "listen"
                                         : "error";
        out.Append("<port");
        AppendAttribute(out, "type", type);
        AppendNumberAttribute(out, "number", number);
        AppendAttribute(out, "host", host.c_str());
        AppendAttribute(out, "status", status);
        out.Append(" />\r\n");
      };
      port("standard", server->port, server->bindHost, server->listening);
      port("ssl", server->sslPort, server->sslBindHost, server->sslListening);
      out.Append("</server>\r\n");
    }
    out.Append("</service>");
    reply->Append(out);
    return kServiceSuccess;
  }
  if (is("GETSTATISTICS")) {
    // A stopping service, or one without statistics, answers success with an empty reply.
    if (stopping || statisticsManager == nullptr) return kServiceSuccess;
    const char* filter = Param(request, "filter");
    if (IsEmpty(filter)) {
      statisticsManager->WriteXml(nullptr, *reply);
      return kServiceSuccess;
    }
    std::vector<std::string> names;
    std::string item;
    for (const char* p = filter;; ++p) {
      // A plus sign in a query stands for a space, so both are taken as separators, whichever of
      // them arrives.
      if (*p == '+' || *p == ' ' || *p == '\0') {
        if (!item.empty()) names.push_back(item);
        item.clear();
        if (*p == '\0') break;
      } else {
        item += *p;
      }
    }
    auto lessNoCase = [](const std::string& a, const std::string& b) {
      return strcasecmp(a.c_str(), b.c_str()) < 0;
    };
    // std::unique removes neighbours only, so the names are sorted first and with the same
    // case-blind comparison: "b+A+a" leaves b and one spelling of a.
    std::sort(names.begin(), names.end(), lessNoCase);
    names.erase(std::unique(names.begin(), names.end(),
                            [](const std::string& a, const std::string& b) {
                              return strcasecmp(a.c_str(), b.c_str()) == 0;
                            }),
                names.end());
    CStringList list;
    for (const std::string& name : names) list.AddCopy(name.c_str());
    statisticsManager->WriteXml(&list, *reply);
    return kServiceSuccess;
  }
  if (is("CRASH")) {
    // Nobody may end the process without the administrator password.
    if (controlServer == nullptr || controlServer->password.length == 0) return kServiceDisabled;
    // abort runs no destructors, so the log is flushed here to keep its last line.
    if (log != nullptr) {
      log->Log(kLogService, kLogFull, "Stopping (C)");
      log->Flush(1);
    }
    abort();
  }
  if (is("STOP")) {
    if (serviceFlag != 0) {
      // The service manager runs it, and would start it again: stopping
      // is the manager's.
      reply->Append(
          "<STATUS>FUNCTION DISABLED</STATUS><HINT>the service manager runs this service: use "
          "systemctl stop ");
      // Encoded because the name is placed inside XML text.
      reply->AppendEncoded(int(programName.size()), programName.c_str(), 1);
      reply->Append("</HINT>");
      return kServiceSuccess;
    }
    // A repeated STOP skips the shutdown and still answers STOPPED. The components are shut down
    // before the application itself is stopped.
    if (!stopping) {
      ShutdownComponents();
      Stop("StopAction");
    }
    reply->Append("<STATUS>STOPPED</STATUS>");
    return kServiceSuccess;
  }
  if (is("PAUSE")) {
    if (stopping) {
      reply->Append("<STATUS>STOPPING</STATUS>");
    } else if (IsPaused()) {
      reply->Append("<STATUS>PAUSED</STATUS>");
    } else {
      // Tells the caller that this request began the pause; a service already paused answers
      // PAUSED.
      reply->Append("<STATUS>PAUSING</STATUS>");
      Pause();
    }
    return kServiceSuccess;
  }
  if (is("CONTINUE")) {
    // A stopping service cannot be resumed, so this is tested before the paused state.
    if (stopping) {
      reply->Append("<STATUS>STOPPING</STATUS>");
    } else if (IsPaused()) {
      Continue();
      reply->Append("<STATUS>STARTING</STATUS>");
    } else {
      reply->Append("<STATUS>RUNNING</STATUS>");
    }
    return kServiceSuccess;
  }
  if (is("GETLOG")) {
    const char* logName = Param(request, "log");
    // An empty name is allowed and passed on, but an unknown one is refused, so the caller is not
    // given the lines of a different log.
    if (!IsEmpty(logName) && !HasComponentLog(logName)) {
      CStrBuf reason;
      // The name comes from the caller and goes into both the reply and the log, so it is passed
      // through LogSafeText first.
      reason.Format("no log is called '%s'", LogSafeText(logName).c_str());
      return RefuseAction(log.get(), reply, "GETLOG", reason.c_str());
    }
    CLogFile* target = GetComponentLog(logName);
    const char* linesParam = Param(request, "lines");
    int lines = linesParam != nullptr ? atoi(linesParam) : 0;
    // Reached for a missing parameter, for "0" and for text that is not a number, since atoi gives
    // 0 for it.
    if (lines == 0) lines = kDefaultLogLines;
    const char* filter = Param(request, "filter");
    if (target == nullptr) return kServiceSuccess;
    char* text = target->ReadLines(lines, IsEmpty(filter) ? nullptr : filter);
    if (text != nullptr && *text != '\0') {
      reply->Append("<log><data>");
      reply->AppendEncoded(int(strlen(text)), text, 1);
      reply->Append("</data></log>");
      // Set only when there are lines to return; without any, the reply stays as it was.
      reply->contentType = "text/xml";
    }
    // The caller owns the text from ReadLines and releases it with free, which also accepts null.
    free(text);
    return kServiceSuccess;
  }
  if (is("CLEARLOG")) {
    const char* name = Param(request, "log");
    // Without a name nothing is cleared, so a log has to be named explicitly, unlike in GETLOG.
    if (IsEmpty(name)) return kServiceSuccess;
    // An unknown name would find the application's own log.
    if (!HasComponentLog(name)) {
      CStrBuf reason;
      reason.Format("no log is called '%s'", LogSafeText(name).c_str());
      return RefuseAction(log.get(), reply, "CLEARLOG", reason.c_str());
    }
    CLogFile* target = GetComponentLog(name);
    if (target != nullptr) target->Clear();
    return kServiceSuccess;
  }
  if (is("GETMEMUSAGE")) {
    CXmlString out;
    out.AppendHeader(int(strlen(kEncoding)), kEncoding);
    CStrBuf applicationDetail;
    // Each part is rounded down to whole kilobytes before it is added: two components of 1000
    // bytes count as 0 together, not as 1.
    long total = MemoryUsage(applicationDetail) / 1024;
    // The components are written to a buffer of their own because the enclosing memory element
    // shows the total, which is known only after all parts have been added.
    CXmlString inner;
    for (size_t i = 0; i < components.size(); ++i) {
      CServiceComponent* component = components[i].get();
      CStrBuf detail;
      const long kbytes = component->MemoryUsage(detail) / 1024;
      total += kbytes;
      inner.Append("<comp");
      AppendAttribute(inner, "uid", component->Section());
      AppendNumberAttribute(inner, "kbytes", kbytes);
      // A component that fills in details gets them as child elements; one that does not, such as
      // the reports module, gets an empty element.
      if (detail.length > 0) {
        inner.Append(">");
        inner.Append(detail);
        inner.Append("</comp>\r\n");
      } else {
        inner.Append("/>");
      }
    }
    inner.Append(applicationDetail);
    inner.Append("<comp");
    AppendAttribute(inner, "uid", "serviceserver");
    AppendNumberAttribute(inner, "kbytes",
                          controlServer != nullptr ? controlServer->GetMemorySize() / 1024 : 0);
    inner.Append("/>");
    const long locatorKbytes = long(ipLocator.GetMemorySize() / 1024);
    total += locatorKbytes;
    inner.Append("<item");
    AppendAttribute(inner, "uid", "iplocator");
    AppendNumberAttribute(inner, "kbytes", locatorKbytes);
    inner.Append("/>");
    out.Append("<memory");
    AppendNumberAttribute(out, "kbytes", total);
    out.Append(">");
    out.Append(inner);
    out.Append("</memory>");
    reply->Append(out);
    return kServiceSuccess;
  }

  // Reached by names not matched above, such as REPORTLIST. If no component knows the name either,
  // the result is kServiceMethodNotFound.
  return askComponents();
}

}  // namespace vireloft
