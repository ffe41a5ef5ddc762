#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

// The classification of one User-Agent text: browser, system and mobile
// codes (-1 when not recognised). A value class.
class CUserAgentInfo {
 public:
  CUserAgentInfo() = default;
  virtual ~CUserAgentInfo() = default;

  void Parse(const char* text);

  int parsed = 0;
  CStrBuf userAgent;
  int browser = -1;
  int mobile = 0;
  int mobileKind = -1;
  int system = -1;
};

// The system code of a User-Agent text; 1 when one was recognised.
int DetectSystem(const char* userAgent, int* system);
// Browser family, product and versions of a User-Agent text; 0 without one.
int DetectBrowser(const char* userAgent, CStrBuf& family, int* familyMajor, int* familyMinor,
                  CStrBuf& product, int* productMajor, int* productMinor, int* system);

}  // namespace vireloft
