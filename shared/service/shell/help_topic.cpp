/*
 * Turns each help request into a warning line in the application log. OpenHelpTopic builds the
 * topic's address from file, sheet and page, and ShowContextHelp passes a fixed word. Both end in
 * LogNotAvailable, which does nothing while there is no application or log.
 */
#include "shared/service/shell/help_topic.h"

#include <string>

#include "shared/base/log/log_codes.h"
#include "shared/core/log/log_file.h"
#include "shared/service/app/application.h"

namespace vireloft {

namespace {

void LogNotAvailable(const std::string& topic) {
  CApplication* app = CApplication::Instance;
  if (app == nullptr || app->log == nullptr) return;
  app->log->LogF(kLogWarning, kLogGeneral, "Help %s: not available (the help is HTML in hlp/)",
                 topic.c_str());
}

}  // namespace

void OpenHelpTopic(const char* helpFile, const char* sheet, const char* page, int /*usePopup*/) {
  std::string topic = std::string("hlp/") + (helpFile != nullptr ? helpFile : "") + ".chm";
  if (sheet != nullptr && page != nullptr) {
    // File "x", sheet "a" and page "b" give "hlp/x.chm::/admin-a-b.html"; with only one of the
    // two, "hlp/x.chm::/admin-a.html".
    topic += std::string("::/admin-") + sheet + "-" + page + ".html";
  } else if (sheet != nullptr || page != nullptr) {
    topic += std::string("::/admin-") + (sheet != nullptr ? sheet : page) + ".html";
  }
  LogNotAvailable(topic);
}

void ShowContextHelp(void* /*window*/, int /*x*/, int /*y*/, const char* /*parameter*/) {
  LogNotAvailable("popup");
}

}  // namespace vireloft
