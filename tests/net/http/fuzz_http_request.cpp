// Request bytes cut into receive pieces (sizes from the first bytes of the
// input) through the server connection's reader; every complete request is
// read through each accessor and its multipart body parsed.
#include <cstdint>
#include <cstring>
#include <memory>

#include "shared/net/connection/state_machine.h"
#include "shared/net/http/http_server_connection.h"
#include "shared/net/http/user_agent.h"

namespace {

void Exercise(vireloft::CHttpRequest& request) {
  request.GetPath();
  request.GetTarget();
  request.GetQueryString();
  request.GetQueryParam(1, "a", true);
  request.GetQueryParam(1, "a", true);
  request.QueryParamCount();
  request.GetQueryParamAt(0);
  request.GetHeader(13, "Content-Type:");
  request.GetFormField(1, "x", true);
  auto values = request.GetFormFieldValues(1, "x");
  request.FindFormFieldValue(1, "x");
  request.IsImageButton(1, "b");
  request.FormFieldCount();
  for (const auto& upload : request.GetUploadedFiles())
    if (upload->path.length == 0) __builtin_trap();
  request.GetUserAgentInfo();
  request.GetBrowser();
  if (request.GetBodyLength() < 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size < 1 || size > 262144) return 0;
  const size_t cuts = 1 + data[0] % 8;
  if (size < 1 + cuts) return 0;
  const uint8_t* sizes = data + 1;
  const char* traffic = reinterpret_cast<const char*>(data + 1 + cuts);
  size_t left = size - 1 - cuts;
  CHttpServerConnection connection;
  connection.Initialise();
  connection.SetState(kHttpWaitCommand);
  connection.ReadRequest(connection.GetStateMachine()->GetRecord(kHttpWaitCommand));
  for (size_t cut = 0; cut < cuts && left > 0; ++cut) {
    size_t piece = cut + 1 == cuts ? left : std::min<size_t>(left, 1 + sizes[cut] * 16);
    connection.receiveBuffer->AppendBytes(int(piece), traffic);
    traffic += piece;
    left -= piece;
    for (int round = 0; round < 16; ++round) {
      const int state = connection.GetState();
      if (state == kHttpFinished || state == kHttpAwaitFurther || state == kHttpSendBadRequest) break;
      const int next = connection.ReadRequest(connection.GetStateMachine()->GetRecord(state));
      connection.SetStateIndex(next);
      if (next == kHttpResponse) {
        Exercise(connection.request);
        connection.SetStateIndex(
            connection.ReadRequest(connection.GetStateMachine()->GetRecord(kHttpResponse)));
        continue;
      }
      if (next == state) break;
    }
  }
  return 0;
}
