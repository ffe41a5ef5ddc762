// Fuzz target for CTnefMessage: any bytes parse through libytnef, and every
// getter answers within the data it read.
#include <cstdint>
#include <memory>

#include "shared/mail/tnef/tnef_message.h"

using namespace vireloft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The limit of 1 MiB also keeps the cast to int below exact.
  if (size > 1 << 20) return 0;
  CStrBuf bytes;
  bytes.AppendRaw(int(size), reinterpret_cast<const char*>(data));
  std::unique_ptr<CTnefMessage> message;
  TnefParse(&bytes, &message);
  if (message == nullptr) return 0;
  message->GetSubject();
  message->GetBody();
  message->GetLocation();
  message->GetAttendees();
  message->GetRtfBody();
  message->GetMessageKind();
  int count = message->GetAttachmentCount();
  // Starts at -1 and includes count, so an index just outside each end is asked for too.
  for (int i = -1; i <= count; ++i) {
    CStrBuf name;
    message->GetAttachmentName(i, name);
    long length = message->GetAttachmentSize(i);
    const unsigned char* bytesOut = message->GetAttachmentData(i);
    volatile unsigned sum = 0;
    // Touches each byte of the reported length, so a sanitizer notices a length beyond the data;
    // volatile keeps the reads from being optimized away.
    for (long k = 0; bytesOut != nullptr && k < length; ++k) sum = sum + bytesOut[k];
  }
  return 0;
}
