#include "tls_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace {

struct Free {
    void operator()(BIO *bio) const { BIO_free(bio); }
    void operator()(X509 *cert) const { X509_free(cert); }
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

Owned<BIO> reader(const std::string &pem) {
    return Owned<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

bool has_marker(const std::string &pem, const char *marker) {
    return pem.find(marker) != std::string::npos;
}

// What the text holds instead, for the message.
std::string what_it_is(const std::string &pem) {
    if (pem.empty()) {
        return "the file is empty";
    }
    if (has_marker(pem, "PRIVATE KEY-----")) {
        return "it holds a private key, not a certificate";
    }
    if (has_marker(pem, "-----BEGIN CERTIFICATE REQUEST")) {
        return "it holds a certificate request, not a certificate";
    }
    return "it holds no PEM certificate";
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
    return count == 0 ? what_it_is(pem) : "";
}

std::string check_key(const std::string &pem) {
    Owned<BIO> in = reader(pem);
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (key) {
        return "";
    }
    if (pem.empty()) {
        return "the file is empty";
    }
    if (has_marker(pem, "ENCRYPTED")) {
        return "the key is encrypted: give it without a passphrase";
    }
    if (has_marker(pem, "-----BEGIN CERTIFICATE")) {
        return "it holds a certificate, not a private key";
    }
    return "it holds no PEM private key";
}

std::string check_pair(const std::string &cert_pem, const std::string &key_pem) {
    Owned<X509> cert;
    count_certificates(cert_pem, &cert);
    Owned<BIO> in = reader(key_pem);
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    bool match = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    return match ? "" : "the key does not belong to the certificate";
}
