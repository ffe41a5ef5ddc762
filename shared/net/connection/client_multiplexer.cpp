/*
 * Lets a pool of client connections be stopped by name and described as XML attributes. Both
 * methods cast the pool's connections to CClientConnection, so a derived pool must create nothing
 * else.
 */
#include "shared/net/connection/client_multiplexer.h"

#include <strings.h>

#include <cstring>

#include "shared/base/containers/string_list.h"
#include "shared/base/xml/xml_string.h"
#include "shared/net/connection/client_connection.h"

namespace vireloft {

CClientMultiplexer::CClientMultiplexer(const char* multiplexerName, int connectionCount)
    : CMultiplexer(multiplexerName, connectionCount) {}

CClientMultiplexer::~CClientMultiplexer() = default;

int CClientMultiplexer::OnJobAssigned(CClientConnection*, int) { return 0; }

int CClientMultiplexer::StopConnections(const CStringList& names) {
  int stopped = 0;
  for (int i = 0; i < pool.count; ++i) {
    auto* connection = static_cast<CClientConnection*>(pool.GetAt(i));
    if (connection->IsActive() == 0) continue;
    // The break counts a connection once even if the list repeats its name. Names start as
    // lowercase hex numbers, so "1F" in the list matches connection "1f".
    for (int n = 0; n < names.count; ++n) {
      const char* item = names.GetAt(n);
      if (item != nullptr && strcasecmp(item, connection->name.c_str()) == 0) {
        connection->Disconnect(0);
        ++stopped;
        break;
      }
    }
  }
  return stopped;
}

void CClientMultiplexer::AppendConnectionAttributes(CConnection& connection, CXmlString& output) {
  auto& client = static_cast<CClientConnection&>(connection);
  CStrBuf port;
  // The number before each attribute name is that name's length, 4 for "port", and must change
  // with it. A port that was never set is written as -1.
  port.Format("%ld", long(client.targetPort));
  const char* protocol = client.GetProtocolName();
  // strlen needs a real string, so a missing protocol name becomes an empty one.
  if (protocol == nullptr) protocol = "";
  output.AppendAttribute(4, "port", port.length, port.c_str());
  output.AppendAttribute(8, "protocol", int(std::strlen(protocol)), protocol);
  output.AppendAttribute(5, "login", client.firstLabel.length, client.firstLabel.c_str());
  output.AppendAttribute(6, "server", client.targetHost.length, client.targetHost.c_str());
}

}  // namespace vireloft
