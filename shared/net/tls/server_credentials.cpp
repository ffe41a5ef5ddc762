/*
 * Builds the one OpenSSL server context that listening sessions share. Acquire resolves a store
 * name to two PEM paths and passes them to AcquireFromFiles, which loads, checks and assembles
 * everything in locals and replaces context_ only as its last step. A failed attempt therefore
 * leaves the previous context in use.
 */
#include "shared/net/tls/server_credentials.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

namespace vireloft {

CServerCredentials::~CServerCredentials() { SSL_CTX_free(context_); }

int CServerCredentials::Acquire(const char* certificateName, unsigned long* status, const char*) {
  if (status != nullptr) *status = 0;
  if (certificateName == nullptr || *certificateName == '\0') return kCredentialNoName;
  std::string pemPath, keyPath;
  int rc = store.FindCertificateFiles(certificateName, &pemPath, &keyPath);
  if (rc != 0) return rc;
  return AcquireFromFiles(pemPath.c_str(), keyPath.c_str(), status);
}

int CServerCredentials::AcquireFromFiles(const char* certificatePath, const char* keyPath,
                                         unsigned long* status) {
  if (status != nullptr) *status = 0;
  BIO* in = BIO_new_file(certificatePath, "r");
  if (in == nullptr) {
    ERR_clear_error();
    return kCredentialNoCertificate;
  }
  X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  STACK_OF(X509)* chain = sk_X509_new_null();
  // The first certificate in the file is the server's own; the ones after it become the chain, in
  // file order.
  if (certificate != nullptr && chain != nullptr) {
    while (X509* next = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) sk_X509_push(chain, next);
  }
  BIO_free(in);
  // The loop above ends on a failed read, which queues an error even for a good file; left there,
  // it could show up later as the status.
  ERR_clear_error();
  auto release = [&]() {
    X509_free(certificate);
    sk_X509_pop_free(chain, X509_free);
  };
  if (certificate == nullptr || chain == nullptr) {
    release();
    return kCredentialNoCertificate;
  }
  EVP_PKEY* key = nullptr;
  BIO* keyIn = BIO_new_file(keyPath, "r");
  if (keyIn != nullptr) {
    // An encrypted key has no password to open it here: it counts as no key.
    key = PEM_read_bio_PrivateKey(
        keyIn, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    BIO_free(keyIn);
  }
  ERR_clear_error();
  if (key == nullptr) {
    release();
    return kCredentialNoKey;
  }
  if (X509_check_private_key(certificate, key) != 1) {
    ERR_clear_error();
    EVP_PKEY_free(key);
    release();
    return kCredentialKeyMismatch;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  bool ok = context != nullptr && SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
  if (ok) {
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    ok = SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
    for (int i = 0; ok && i < sk_X509_num(chain); ++i) {
      X509* link = sk_X509_value(chain, i);
      // This call, like the two setters above, takes its own reference, so the locals are released
      // below on success and failure alike.
      ok = SSL_CTX_add1_chain_cert(context, link) == 1;
    }
  }
  EVP_PKEY_free(key);
  release();
  if (!ok) {
    if (status != nullptr) *status = ERR_peek_last_error();
    ERR_clear_error();
    SSL_CTX_free(context);
    return kCredentialRefused;
  }
  // Sessions hold their own reference to the context they were made from, so running ones survive
  // this replacement.
  SSL_CTX_free(context_);
  context_ = context;
  return 0;
}

}  // namespace vireloft
