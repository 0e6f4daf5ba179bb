// Checks of the TLS files before anything is sent: a file given in the
// wrong place (a key as the authority, an authority as the certificate) or
// a key of another certificate would otherwise only show as a member that
// cannot be reached, at the deadline.
#ifndef FLOCKGATE_ETCD_TLS_FILES_H
#define FLOCKGATE_ETCD_TLS_FILES_H

#include <string>

// Each returns an empty string when the PEM text is sound, else what is
// wrong with it, in words for the user.
// One or more certificates: the authority (--cacert) or the client's own.
std::string check_certificates(const std::string &pem);
std::string check_key(const std::string &pem);
// The key belongs to the certificate's public key.
std::string check_pair(const std::string &cert_pem, const std::string &key_pem);

#endif
