// Bytes fed as received ciphertext, in pieces, to a server TLS session
// with a fixed test certificate: the session must fail or wait cleanly,
// never read out of bounds, leak or crash.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/net/socket/socket.h"
#include "shared/net/tls/server_credentials.h"

namespace {

// A self-signed test certificate for localhost and its key, made for this
// target only.
const char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDCTCCAfGgAwIBAgIUHOzB7kLSbOhPQ3k+EjAk37v8vFswDQYJKoZIhvcNAQEL\n"
    "BQAwFDESMBAGA1UEAwwJbG9jYWxob3N0MB4XDTI2MTIxMjIyNDkyMVoXDTM2MTIw\n"
    "OTIyNDkyMVowFDESMBAGA1UEAwwJbG9jYWxob3N0MIIBIjANBgkqhkiG9w0BAQEF\n"
    "AAOCAQ8AMIIBCgKCAQEA3HhWMWk6B70rY1hLZQgP4YwJmvxGjJtwhW0a6kZbrizu\n"
    "doqu3H3F0HPZUbDbOkPyTndsMODqpgqQ+HyfuzPtlDN6fkWJPZ35jMjeMX8Bi2ew\n"
    "iYaabRLFNGBPol6CniZ/X1HA2PuA0W7d4pME3LjNKZU24buKUNjjS/2jb8iWTYPs\n"
    "3//PaXYnG+wWHVhYMppjJ8QDGyc1M68yOAAaXF4akV2s4lDeZOpRQUoQIVXXDfAI\n"
    "d1jSdAuFlQzWtUk0Ue/nk9XQ+gr9fhik6waAeEpM7U37CqY/vwXPAuG0lg1AHHpa\n"
    "OCTcLfe2zx/3WJ80t+EmKf5Qx3vs1OFTWtMi/6RNWwIDAQABo1MwUTAdBgNVHQ4E\n"
    "FgQU04nGb45JpRipc4MGxzbmnwIqWa8wHwYDVR0jBBgwFoAU04nGb45JpRipc4MG\n"
    "xzbmnwIqWa8wDwYDVR0TAQH/BAUwAwEB/zANBgkqhkiG9w0BAQsFAAOCAQEAuSMf\n"
    "gcr2dkDslYAFqDH7JfDakWGpYcFpq7huMlbuHv9SDMq2fBDt6DEnJKR4bkT3wlKk\n"
    "qVb9GveVfZc9CNsO3RflYeGGPAMOmUkSidcHBVY4zl8zHalg6SjI4YLQMscmtuV0\n"
    "sCMWnVvkkQYW4GeTwfAK1sW5+H0Ap2eRRKwZrztUxQsA0eV+ZThSgQTFGBy8PYZD\n"
    "scWWSsVSlTQB7NUXYx2Ou6Urb+HrdsEGJR9VDfdRUNazlwsbQ3pOzaVKrDwYS4fQ\n"
    "lAOh2ooO2YDMT/aXsKN4hJX/OFYnIfnrUi68eNMLUugI37OV1ZDrk3xfkoxP2h7w\n"
    "xsxnU4IruzwL97ai+w==\n"
    "-----END CERTIFICATE-----\n";
const char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvwIBADANBgkqhkiG9w0BAQEFAASCBKkwggSlAgEAAoIBAQDceFYxaToHvStj\n"
    "WEtlCA/hjAma/EaMm3CFbRrqRluuLO52iq7cfcXQc9lRsNs6Q/JOd2ww4OqmCpD4\n"
    "fJ+7M+2UM3p+RYk9nfmMyN4xfwGLZ7CJhpptEsU0YE+iXoKeJn9fUcDY+4DRbt3i\n"
    "kwTcuM0plTbhu4pQ2ONL/aNvyJZNg+zf/89pdicb7BYdWFgymmMnxAMbJzUzrzI4\n"
    "ABpcXhqRXaziUN5k6lFBShAhVdcN8Ah3WNJ0C4WVDNa1STRR7+eT1dD6Cv1+GKTr\n"
    "BoB4SkztTfsKpj+/Bc8C4bSWDUAcelo4JNwt97bPH/dYnzS34SYp/lDHe+zU4VNa\n"
    "0yL/pE1bAgMBAAECggEACvZbfXl4o980GRclfeXjZEOiS/ffSikwdHHzCf3ARpjV\n"
    "V++YDOlJZ2QF75nrof9e56fofpsFuoaBTtm414YYJMD/25IkO3waEctVwQBKWLQp\n"
    "2FdpC6Nd9Yy/E5kUxZMEd6jeU0EDgWZnLKzta6GEvLHpWLAKi0U9iA8Z4U+yqYfz\n"
    "ebvhYXTnckajW6gVAg+JVRMq31MdIW0/M61h6noPUztnPzxt+MLo2n5s+8m9Hnqs\n"
    "Xf+fotkszupt+mFojfnHSNHBtgkdKJ+TnWMBuNungKiU5mhDaD0tWtuojdypPvDN\n"
    "KKPDQPzCZ2rGQ2n8WRC2EHOMMO5/niwMp7gvLOO6gQKBgQDuN078LNw+RTZTTrIv\n"
    "wo2s00xvfsEXsIDT+qloR6i3d5GbkeSiiqDwLJgWmlGlrtb7xlg3bdPO89eo6T4N\n"
    "8itZTA1mMTlQzUJ3u/eQgy+v3Z0AVuER+GEvQ8loi6tU93Bt2XMKQrXDUml+SWxy\n"
    "JtYh61b1kcqeqzMsnSRPAmyvvQKBgQDs7d+3X7iiTdowZq4RBANv/0TiLzOyUIGy\n"
    "Yg8HWv7HCDHlUqXaqMbyrDcLKQ33vm7tbJqPGTe9iS0LD/elYADlOapCyaUC3YFr\n"
    "A2H3Z7FrfeC51sTTp5edcHSf7XtWVNoL49wKhx59bJgRtlqVE5QX2IESytl8GAEZ\n"
    "CY7czuaW9wKBgQCZOfRRWt20JDrkbStKcz9EGooA8axse3jyYTqUu/s3P+7l/Xru\n"
    "XnNU6apOZ6b7BrJ8MsHNrZRfexOOL7FdsRbXEodP43u1kMIfWEXOq8OBwO/bJwcQ\n"
    "0w5YI6cq2yQyvBKSZhuMTwqxf5IhzEK4TmjQWpuNy+BkHUUGfnG7bJjSlQKBgQC1\n"
    "XgJ7ZRL5a48yredhryjSex5H5so0HdyqqNXIU6fkxCkt2u6LS9e/vIUGTg8bLvPL\n"
    "W++Uy0EYHgIVDcwNFEibMGFdbu6aGuYO/S/pK79tAZcdq4JQY2J0arlcE3bux1WC\n"
    "9JJknLqCWLawGF+O7sXW2y0zLYT+sYFloSNzdA6gUQKBgQCGFKPfHDhs17xobu0H\n"
    "NQJI95QmIKvycPML4Z8kIdJ3ibNJZ92WLTN4qt2Sy50xwS1tl0GVaKyhAGRpUegq\n"
    "5V0RtFJXf+zq+0FOo1lDSY1k/7WdU8PFaEMfnYJwj/r5Rl4PJhzOFCISJMrNlh3I\n"
    "J5bkS+t2dzTUzLD6NOjvmmkbOg==\n"
    "-----END PRIVATE KEY-----\n";

std::string WriteTemp(const char* text) {
  char path[] = "/tmp/fuzz-tls-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  std::string content(text);
  bool ok = write(fd, content.data(), content.size()) == ssize_t(content.size());
  close(fd);
  return ok ? path : std::string();
}

vireloft::CServerCredentials* Credentials() {
  static vireloft::CServerCredentials* credentials = [] {
    auto* made = new vireloft::CServerCredentials();
    std::string cert = WriteTemp(kCertificate);
    std::string key = WriteTemp(kKey);
    if (made->AcquireFromFiles(cert.c_str(), key.c_str(), nullptr) != 0) __builtin_trap();
    unlink(cert.c_str());
    unlink(key.c_str());
    return made;
  }();
  return credentials;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  vireloft::CServerSocket server;
  server.Attach(fds[1], vireloft::kSocketNonBlocking);
  if (server.StartTls(Credentials(), 0, nullptr) != 0) __builtin_trap();
  // The first byte sets the piece size, so records arrive split at odd places.
  const size_t piece = size > 0 ? 1 + data[0] % 64 * 31 : 1;
  size_t offset = size > 0 ? 1 : 0;
  vireloft::CStrBuf plain;
  char sink[65536];
  for (int round = 0; round < 4096; ++round) {
    if (offset < size) {
      size_t n = size - offset < piece ? size - offset : piece;
      ssize_t written = write(fds[0], data + offset, n);
      if (written > 0) offset += size_t(written);
    } else if (offset == size) {
      shutdown(fds[0], SHUT_WR);
      ++offset;
    }
    int rc = server.Receive(plain);
    int sent = 0;
    server.Send("", 0, &sent);
    while (read(fds[0], sink, sizeof(sink)) > 0) {
    }
    if (rc != vireloft::kSocketOk && rc != vireloft::kSocketWouldBlock) break;
    if (plain.length > 1 << 20) plain.Empty();
  }
  server.Close();
  close(fds[0]);
  return 0;
}
