/*
 * Wraps OpenSSL objects in unique_ptr with a deleter that calls the matching free function, and
 * drains OpenSSL's per-thread error queue into one message.
 */
#pragma once
// Owning pointers for OpenSSL objects, and the text of OpenSSL's latest error.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace larkspan::p2p::ossl {

// The free function is a template argument, so the deleter holds no state and each alias is the
// size of a raw pointer.
template <auto Free>
struct Deleter {
  // Templated on T so one Deleter fits whatever pointer type its unique_ptr alias holds.
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

// Takes and clears OpenSSL's error queue; "" when it was empty.
inline std::string TakeErrors() {
  std::string out;
  // ERR_get_error pops the oldest error and returns 0 once the queue is empty, which ends the
  // loop.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    // Truncates a long message to the buffer and always terminates it.
    ERR_error_string_n(e, buf, sizeof buf);
    // Joins several queued errors with "; ".
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace larkspan::p2p::ossl
