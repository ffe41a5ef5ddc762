/*
 * Classifies the User-Agent text of a client in two separate ways, each with its own code numbers.
 * CUserAgentInfo::Parse cuts the text into tokens at brackets and semicolons and fills its fields
 * from what each token begins with or contains. DetectBrowser searches the whole text for known
 * names instead, takes the system code from DetectSystem and reads version numbers with
 * ParseVersion. The CHttpRequest methods fetch the header and use that second way. The numbers
 * must not be mixed: Linux is 1 in Parse but 0 in DetectSystem.
 */
#include "shared/net/http/user_agent.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/net/http/http_request.h"

namespace vireloft {
namespace {

// A token shorter than the prefix does not match, because compare then sees only the shorter text.
// Case matters here.
bool StartsWith(const std::string& token, const char* prefix) {
  return token.compare(0, std::strlen(prefix), prefix) == 0;
}

bool ContainsNoCase(const std::string& token, const char* text) {
  const size_t n = std::strlen(text);
  // The sum i + n is compared, not size - n, because that unsigned subtraction would wrap for a
  // token shorter than the text.
  for (size_t i = 0; i + n <= token.size(); ++i)
    if (strncasecmp(token.c_str() + i, text, n) == 0) return true;
  return false;
}

// Finds the token, skips blanks and "/", reads major, skips its digits and
// one more byte, reads minor. False when the token is absent.
bool ParseVersion(const char* text, const char* token, int* major, int* minor) {
  // The outputs stay untouched when the token is absent, so DetectBrowser can try one name after
  // another. Minor is a whole number, not a fraction: "MSIE 5.01" gives 5 and 1, "Mozilla/0.91"
  // gives 0 and 91.
  const char* at = std::strstr(text, token);
  if (at == nullptr) return false;
  const char* p = at + std::strlen(token);
  while (*p == ' ' || *p == '/') ++p;
  *major = std::atoi(p);
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  // At the end of the text p stays on the terminator, so "Opera 7" gives minor 0 and nothing
  // beyond the text is read.
  if (*p != '\0') ++p;
  *minor = std::atoi(p);
  return true;
}

}  // namespace

// Tokens are taken from left to right, and a later one overwrites what an earlier one set.
// "Mozilla/5.0 (Linux; Android 4.0)" gives mobile 0, then system 1, then mobile 1 with mobileKind
// 7.
void CUserAgentInfo::Parse(const char* text) {
  parsed = 1;
  browser = -1;
  mobileKind = -1;
  system = -1;
  if (text == nullptr || *text == '\0') {
    userAgent.Empty();
    return;
  }
  userAgent.Set(text);
  std::string all(text);
  size_t p = 0;
  while (p < all.size()) {
    size_t end = all.find_first_of("();", p);
    // The last token may have no separator after it; p then becomes size + 1, which ends the loop.
    if (end == std::string::npos) end = all.size();
    std::string token = all.substr(p, end - p);
    p = end + 1;
    // Leading blanks must go, or the StartsWith tests would miss " Android". A token of nothing
    // but blanks is skipped.
    size_t skip = token.find_first_not_of(" ;()");
    if (skip == std::string::npos) continue;
    token.erase(0, skip);
    if (StartsWith(token, "Windows NT")) {
      system = 0;
    } else if (StartsWith(token, "Linux")) {
      system = 1;
    } else if (StartsWith(token, "Windows CE")) {
      system = 4;
      mobile = 1;
    } else if (ContainsNoCase(token, "Mac OS X")) {
      system = 2;
    } else if (StartsWith(token, "SymbianOS")) {
      system = 3;
      mobile = 1;
    } else if (StartsWith(token, "MSIE")) {
      browser = 0;
    } else if (StartsWith(token, "IEMobile")) {
      browser = 6;
      mobile = 1;
    } else if (token.find("Lightning/") != std::string::npos) {
      // Lightning is tested before Thunderbird, so a token that holds both names gives 7 and not
      // 8.
      browser = 7;
    } else if (token.find("Thunderbird/") != std::string::npos) {
      browser = 8;
    } else if (StartsWith(token, "Firefox")) {
      browser = 1;
    } else if (StartsWith(token, "Mozilla")) {
      mobile = 0;
    } else if (StartsWith(token, "Safari")) {
      browser = 5;
    } else if (StartsWith(token, "AppleWebKit")) {
      browser = 2;
    } else if (StartsWith(token, "iPhone")) {
      mobile = 1;
      mobileKind = 2;
    } else if (StartsWith(token, "Android")) {
      mobile = 1;
      mobileKind = 7;
    } else if (StartsWith(token, "Vodafone") || StartsWith(token, "Smartphone")) {
      mobile = 1;
    } else if (StartsWith(token, "Nokia")) {
      mobile = 1;
      mobileKind = 4;
    } else if (StartsWith(token, "BlackBerry")) {
      mobile = 1;
      mobileKind = 3;
    } else if (StartsWith(token, "motorola") || StartsWith(token, "sonyericsson") ||
               StartsWith(token, "samsung") || StartsWith(token, "sie-") || StartsWith(token, "lg-") ||
               StartsWith(token, "lge-")) {
      mobile = 1;
      mobileKind = 5;
    } else if (StartsWith(token, "up.b") || StartsWith(token, "up/")) {
      mobile = 1;
      browser = 4;
      mobileKind = 5;
    }
  }
}

// A Windows text with an unlisted version stores a general code and still returns 0: "Windows NT
// 6.1" stores 25, "Windows 3.1" stores 21. When no name matches, *system is left alone, so the
// caller sets a default first. A null system is allowed.
int DetectSystem(const char* userAgent, int* system) {
  if (userAgent == nullptr) return 0;
  auto set = [system](int code) {
    if (system != nullptr) *system = code;
  };
  if (const char* windows = std::strstr(userAgent, "Windows")) {
    const char* p = windows + 7;
    while (*p == ' ') ++p;
    if (std::strncmp(p, "NT", 2) == 0) {
      p += 2;
      while (*p == ' ') ++p;
      // The comma operator stores the code first and then makes 1 the return value.
      if (std::strncmp(p, "4.0", 3) == 0) return set(26), 1;
      if (std::strncmp(p, "5.0", 3) == 0) return set(27), 1;
      // Both versions share 28 with "Windows XP" below, as NT 5.0 shares 27 with "Windows 2000".
      if (std::strncmp(p, "5.1", 3) == 0 || std::strncmp(p, "5.2", 3) == 0) return set(28), 1;
      set(25);
      return 0;
    }
    if (std::strncmp(p, "95", 2) == 0) return set(22), 1;
    if (std::strncmp(p, "98", 2) == 0) return set(23), 1;
    if (std::strncmp(p, "ME", 2) == 0) return set(24), 1;
    if (std::strncmp(p, "XP", 2) == 0) return set(28), 1;
    if (std::strncmp(p, "CE", 2) == 0) return set(20), 1;
    if (std::strncmp(p, "2000", 4) == 0) return set(27), 1;
    set(21);
    return 0;
  }
  if (std::strstr(userAgent, "Mac_PowerPC") != nullptr || std::strstr(userAgent, "Macintosh") != nullptr)
    return set(2), 1;
  if (std::strstr(userAgent, "Linux") != nullptr) return set(0), 1;
  if (std::strstr(userAgent, "Irix") != nullptr || std::strstr(userAgent, "BeOS") != nullptr)
    return set(9), 1;
  if (std::strstr(userAgent, "FreeBSD") != nullptr) return set(11), 1;
  if (std::strstr(userAgent, "SunOS") != nullptr) return set(8), 1;
  if (std::strstr(userAgent, "RISC OS") != nullptr) return set(10), 1;
  return 0;
}

// The outputs get defaults first, so they hold valid values on every return. Null text gives 0 and
// any other text gives 1, even an unknown one, so the result does not say that a browser was
// recognised.
int DetectBrowser(const char* userAgent, CStrBuf& family, int* familyMajor, int* familyMinor,
                  CStrBuf& product, int* productMajor, int* productMinor, int* system) {
  family.Set("Unknown");
  product.Set("Unknown");
  *familyMajor = *familyMinor = *productMajor = *productMinor = 0;
  *system = -1;
  if (userAgent == nullptr) return 0;
  DetectSystem(userAgent, system);
  if (ParseVersion(userAgent, "Mozilla", familyMajor, familyMinor)) {
    family.Set("Mozilla");
    if (*familyMajor == 0 && *familyMinor == 0) {
      product.Set("Gecko");
      return 1;
    }
    if (*familyMajor == 0 && *familyMinor == 91) {
      product.Set("NS");
      return 1;
    }
    // "Mozilla/5.0" has 11 characters, so the product search starts behind it; a text with nothing
    // more is searched as empty.
    const char* rest = std::strlen(userAgent) > 11 ? userAgent + 11 : "";
    // The order decides when several names occur. Opera stands before MSIE because it can present
    // itself as MSIE: "Mozilla/4.0 (compatible; MSIE 6.0) Opera 8.0" is reported as Opera 8.0.
    static const char* const kProducts[] = {"Opera",    "MSIE",    "Firefox",     "Netscape", "Firebird",
                                            "Epiphany", "Galeon",  "Phoenix",     "Safari",   "Konqueror",
                                            "K-Meleon", "Oregano", "NetPositive", "OmniWeb"};
    for (const char* name : kProducts) {
      if (!ParseVersion(rest, name, productMajor, productMinor)) continue;
      if (std::strcmp(name, "MSIE") == 0) {
        if (*system == 2 && *productMajor == 5 && *productMinor == 0 && *familyMajor == 4 &&
            *familyMinor == 0) {
          product.Set("iCab");
          *productMajor = 2;
          *productMinor = 9;
        } else if (std::strstr(rest, "WebTV") != nullptr) {
          product.Set("WebTV");
          ParseVersion(rest, "WebTV", productMajor, productMinor);
        } else {
          product.Set("MSIE");
        }
      } else {
        product.Set(name);
      }
      return 1;
    }
    if (const char* gecko = std::strstr(userAgent, "Gecko")) {
      // Skips the slash, the build digits and blanks after Gecko to reach the product's own name:
      // "Gecko/20030312 Name/0.7" leaves p at "Name/0.7", which gives product "Name" with version
      // 0 and 7.
      const char* p = gecko + 5;
      while (*p == '/' || *p == ' ' || std::isdigit(static_cast<unsigned char>(*p))) ++p;
      const char* slash = std::strchr(p, '/');
      if (slash != nullptr) {
        product.Assign(int(slash - p), p);
        ParseVersion(slash, "/", productMajor, productMinor);
      } else {
        product.Set("Mozilla");
        *productMajor = 0;
        if (const char* rv = std::strstr(userAgent, "rv:")) {
          const char* dot = std::strchr(rv, '.');
          if (dot != nullptr) *productMinor = std::atoi(dot + 1);
        }
      }
    }
    return 1;
  }
  if (std::strstr(userAgent, "Opera") != nullptr) {
    family.Set("Mozilla");
    product.Set("Opera");
    return 1;
  }
  // Each pair holds the text to search for and the product name to report; family stays "Unknown"
  // for these.
  static const char* const kOthers[][2] = {
      {"Dillo", "Dillo"}, {"Links", "Links"}, {"Lynx", "Lynx"}, {"ICab", "iCab"}};
  for (const auto& other : kOthers) {
    if (std::strstr(userAgent, other[0]) != nullptr) {
      product.Set(other[1]);
      ParseVersion(userAgent, other[0], productMajor, productMinor);
      return 1;
    }
  }
  product.Set("Other");
  return 1;
}

int CHttpRequest::DetectBrowser(CStrBuf& family, int* familyMajor, int* familyMinor, CStrBuf& product,
                                int* productMajor, int* productMinor, int* system) {
  const char* agent = GetHeader(11, "User-Agent:");
  if (agent == nullptr) {
    // The qualified name is needed, since inside the class DetectBrowser means this method.
    // Passing null fills the outputs with their defaults.
    vireloft::DetectBrowser(nullptr, family, familyMajor, familyMinor, product, productMajor, productMinor,
                            system);
    return 0;
  }
  return vireloft::DetectBrowser(agent, family, familyMajor, familyMinor, product, productMajor, productMinor,
                                 system);
}

int CHttpRequest::GetBrowser() {
  CStrBuf family;
  CStrBuf product;
  int a = 0, b = 0, c = 0, d = 0, e = 0;
  return DetectBrowser(family, &a, &b, product, &c, &d, &e);
}

}  // namespace vireloft
