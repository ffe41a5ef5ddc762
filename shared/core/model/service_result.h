#pragma once

namespace vireloft {

// Outcome of a service operation: what control actions, the service manager
// wrapper and the controller client answer. Signed 32-bit; the HTTP status
// each maps to is the control server's business.
enum ServiceResult : int {
  kServiceSuccess = 0,
  kServiceManagerNotInitialized = 1,
  kServiceDoesNotExist = 2,
  kServiceCreateFailed = 3,
  kServiceRemoveFailed = 4,
  kServiceMissingMain = 5,
  kServiceOutOfMemory = 6,
  kServiceBadParameter = 7,
  kServiceCommunicationsError = 8,
  kServiceNoContent = 9,
  kServiceFileNotFound = 10,
  kServiceMethodNotFound = 11,
  kServiceCouldNotListen = 12,
  kServiceThreadError = 13,
  kServiceForkError = 14,
  kServiceNotModified = 15,
  kServiceNotAuthorized = 16,
  kServiceSystemError = 17,
  kServiceAutostart = 18,
  kServiceRetry = 19,
  kServiceInternal = 20,
  kServiceDisabled = 21,
  kServiceDependencyMissing = 22,
  kServiceTimeout = 23,
  kServiceIncorrectState = 24,
};

// The text of a result code; "Unknown" for 9, 17 and any code outside 0-24.
const char* ServiceResultText(int code);

}  // namespace vireloft
