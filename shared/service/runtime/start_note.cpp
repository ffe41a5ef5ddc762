// What a run started by hand tells the person who started it.
#include <cstdio>
#include <string>

#include "shared/base/io/files.h"
#include "shared/core/log/log_file.h"
#include "shared/service/app/application.h"
#include "shared/service/control/service_server.h"

namespace vireloft {

// Builds the text that a run started by hand prints: the control server ports that are listening,
// the log, the configuration file and, when it is there, the help index. StartNote only reads the
// application's state and returns the text, and PrintStartNote writes it to standard output.
std::string CServiceApp::StartNote() const {
  // Adds the slash only where it is missing: "/opt/x" becomes "/opt/x/", while an empty folder
  // stays empty and the paths below come out relative.
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::string note = productName + " is running in " + folder + ".\n";
  if (controlServer != nullptr) {
    // An empty bind host means all addresses, which is nothing a browser can open, so the link
    // names the loopback address instead.
    const std::string host =
        controlServer->bindHost.IsEmpty() ? "127.0.0.1" : controlServer->bindHost.c_str();
    const std::string where =
        controlServer->bindHost.IsEmpty() ? "every address of this machine" : controlServer->bindHost.c_str();
    if (controlServer->listening != 0) {
      note += "  Control server: port " + std::to_string(controlServer->port) + " on " + where + ": http://" +
              host + ":" + std::to_string(controlServer->port) + "/service?action=GETSTATUS\n";
    }
    if (controlServer->sslListening != 0) {
      note +=
          "  Control server over TLS: port " + std::to_string(controlServer->sslPort) + " on " + where + "\n";
    }
  }
  if (log != nullptr) {
    std::string path = log->LivePath();
    // Turns "./a.log" into "a.log", so that joining it to base leaves no "/./" inside the path.
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    note += "  Log: " + base + path +
            " (each component keeps its own beside it: Feeds.log, Page Publisher.log, SMTP Relay.log)\n";
  }
  note += "  Configuration: " + base + programName + ".cfg (read again when it changes)\n";
  const std::string help = "hlp/config-index.html";
  if (PathExists(help.c_str())) note += "  Every section and key: " + base + help + "\n";
  return note;
}

void CServiceApp::PrintStartNote() const {
  const std::string note = StartNote();
  std::fputs(note.c_str(), stdout);
  // Standard output is fully buffered when it is a pipe or file; the flush makes the note appear
  // now.
  std::fflush(stdout);
}

}  // namespace vireloft
