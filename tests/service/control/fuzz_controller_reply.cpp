// Control replies as the controller reads them: the status markers, the
// configuration between its markers, the statistics element and compressed
// replies. The first byte chooses the reader; the rest is the reply.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "shared/base/storage/compressed_buffer.h"
#include "shared/base/text/str_buf.h"
#include "shared/service/control/service_controller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size < 1 || size > 262144) return 0;
  CStrBuf reply(int(size - 1), reinterpret_cast<const char*>(data) + 1);
  switch (data[0] % 4) {
    case 0: {
      const int state = CServiceController::StateOfStatusReply(reply.c_str());
      if (state < 1 || state > 5 || state == 4) __builtin_trap();
      break;
    }
    case 1: {
      CStrBuf out;
      const int result = CServiceController::ConfigOfReply(reply, out);
      if (result != 0 && result != 7) __builtin_trap();
      if (result == 0 && out.length > reply.length) __builtin_trap();
      break;
    }
    case 2: {
      const int before = reply.length;
      CServiceController::KeepStatisticsElement(reply);
      if (reply.length > before) __builtin_trap();
      if (reply.length != before && strncasecmp(reply.c_str(), "<statistics", 11) != 0) __builtin_trap();
      break;
    }
    default: {
      // A compressed reply inflates to what was compressed.
      CCompressedBuffer blob;
      blob.Append(reply);
      if (blob.Compress(1, -1, 0, nullptr) == kCompressOk) {
        CStrBuf packed(blob);
        CServiceController::InflateReply(packed);
        if (packed.length != reply.length ||
            std::memcmp(packed.c_str(), reply.c_str(), size_t(reply.length)) != 0)
          __builtin_trap();
      }
      CServiceController::InflateReply(reply);
      break;
    }
  }
  return 0;
}
