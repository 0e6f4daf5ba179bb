#include "tls_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <initializer_list>
#include <memory>

namespace {

struct Free {
    void operator()(BIO *bio) const { BIO_free(bio); }
    void operator()(X509 *cert) const { X509_free(cert); }
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

// An encrypted key is refused, never asked about: without this, OpenSSL
// prompts for its passphrase on the terminal, and gRPC could not use the
// key anyway.
extern "C" int no_passphrase(char * /*buffer*/, int /*size*/, int /*writing*/, void * /*data*/) {
    return 0;
}

Owned<BIO> reader(const std::string &pem) {
    return Owned<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// What a text that is not the kind wanted holds instead, for the message:
// the first marker found names it.
struct Marker {
    const char *text;
    const char *says;
};
std::string what_it_holds(const std::string &pem, std::initializer_list<Marker> markers,
                          const char *otherwise) {
    if (pem.empty()) {
        return "the file is empty";
    }
    for (const Marker &marker : markers) {
        if (pem.find(marker.text) != std::string::npos) {
            return marker.says;
        }
    }
    return otherwise;
}

// Every certificate in the text, counted; -1 when one does not parse.
int count_certificates(const std::string &pem, Owned<X509> *first) {
    Owned<BIO> in = reader(pem);
    int count = 0;
    for (;;) {
        Owned<X509> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            break;
        }
        if (count++ == 0 && first != nullptr) {
            *first = std::move(cert);
        }
    }
    unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    // The end of the text is the one error expected.
    if (error != 0 && ERR_GET_REASON(error) != PEM_R_NO_START_LINE) {
        return -1;
    }
    return count;
}

} // namespace

std::string check_certificates(const std::string &pem) {
    int count = count_certificates(pem, nullptr);
    if (count < 0) {
        return "a certificate in it does not parse";
    }
    if (count > 0) {
        return "";
    }
    return what_it_holds(
        pem,
        {{"PRIVATE KEY-----", "it holds a private key, not a certificate"},
         {"-----BEGIN CERTIFICATE REQUEST", "it holds a certificate request, not a certificate"}},
        "it holds no PEM certificate");
}

std::string check_key(const std::string &pem) {
    Owned<BIO> in = reader(pem);
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, no_passphrase, nullptr));
    ERR_clear_error();
    if (key) {
        return "";
    }
    return what_it_holds(pem,
                         {{"ENCRYPTED", "the key is encrypted: give it without a passphrase"},
                          {"-----BEGIN CERTIFICATE", "it holds a certificate, not a private key"}},
                         "it holds no PEM private key");
}

std::string check_pair(const std::string &cert_pem, const std::string &key_pem) {
    Owned<X509> cert;
    count_certificates(cert_pem, &cert);
    Owned<BIO> in = reader(key_pem);
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, no_passphrase, nullptr));
    bool match = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    return match ? "" : "the key does not belong to the certificate";
}
