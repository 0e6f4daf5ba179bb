/*
 * Classifies failures by searching their text for fixed, case-sensitive fragments, in some cases
 * only under one status code. Both mentions() overloads end in the same substring search, so a
 * fragment matches anywhere in a message, whatever prefix surrounds it. No predicate keeps state,
 * so they can be called in any order.
 */
#include "etcd_answers.h"

namespace {

bool mentions(const std::string &text, const char *words) {
    return text.find(words) != std::string::npos;
}

bool mentions(const grpc::Status &status, const char *words) {
    return mentions(status.error_message(), words);
}

} // namespace

bool tls_untrusted(const grpc::Status &status) {
    return mentions(status, "Ssl handshake failed") ||
           mentions(status, "is not in peer certificate");
}

// Both fragments are needed: "failed to connect" alone would also match a member whose port
// refuses the connection.
bool tls_refused(const grpc::Status &status) {
    return mentions(status, "failed to connect") && mentions(status, "Endpoint read failed");
}

// The code check confines these broad words to UNKNOWN: "leader" under UNAVAILABLE gives false
// here.
bool member_cannot_answer_now(const grpc::Status &status) {
    return status.error_code() == grpc::StatusCode::UNKNOWN &&
           (mentions(status, "leader") || mentions(status, "stopped") ||
            mentions(status, "timed out") || mentions(status, "context deadline exceeded") ||
            mentions(status, "context canceled") || mentions(status, "proposal dropped"));
}

bool revision_in_members_future(const grpc::Status &status) {
    return status.error_code() == grpc::StatusCode::OUT_OF_RANGE &&
           mentions(status, "future revision");
}

// Shares its code with revision_in_members_future(), so only the words tell the two apart.
bool history_compacted(const grpc::Status &status) {
    return status.error_code() == grpc::StatusCode::OUT_OF_RANGE && mentions(status, "compacted");
}

bool lease_exists(const grpc::Status &status) {
    return status.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
           mentions(status, "lease already exists");
}

bool lease_not_found(const grpc::Status &status) {
    return mentions(status, "requested lease not found");
}

// Words count only under their own code: "invalid auth token" with INVALID_ARGUMENT gives false.
bool token_refused(const grpc::Status &status) {
    return (status.error_code() == grpc::StatusCode::UNAUTHENTICATED &&
            mentions(status, "invalid auth token")) ||
           (status.error_code() == grpc::StatusCode::INVALID_ARGUMENT &&
            (mentions(status, "revision of auth store is old") ||
             mentions(status, "user name is empty")));
}

bool users_off(const grpc::Status &status) {
    return status.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
           mentions(status, "authentication is not enabled");
}

// No status code is available here, and an empty reason gives false.
bool watch_refused(const std::string &cancel_reason) {
    return mentions(cancel_reason, "permission denied") || mentions(cancel_reason, "auth");
}
