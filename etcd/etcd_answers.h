// What etcd's and gRPC's answers mean, read from their codes and words in
// this one place. The words are the most fragile part of the client: they
// change with etcd's and gRPC's releases. Each entry names the release
// whose wording it matches: etcd 3.4.23 (Debian's; the words come from
// etcd's rpctypes, or from what it passes on as UNKNOWN), gRPC 1.51
// (Debian's; its transport's words).
#ifndef FLOCKGATE_ETCD_ANSWERS_H
#define FLOCKGATE_ETCD_ANSWERS_H

#include <grpcpp/support/status.h>

#include <string>

// gRPC 1.51: the member's certificate is not trusted (no or another
// authority, a name it does not cover): "Ssl handshake failed", "... is
// not in peer certificate". The handshake fails the same way every time.
bool tls_untrusted(const grpc::Status &status);

// gRPC 1.51: a member that requires a client certificate closes the
// connection under TLS 1.3 only after the handshake, with an alert that
// arrives as a failed read before the first HTTP/2 frame: "failed to
// connect" with "Endpoint read failed". A member that dies shows a closed
// or reset socket instead.
bool tls_refused(const grpc::Status &status);

// etcd 3.4.23, UNKNOWN: the member has no leader, is stopping, ran out of
// its own time for a request ("context deadline exceeded"; "context
// canceled"), or its leader dropped the write as it handed its leadership
// over ("raft proposal dropped"): that write was not applied.
bool member_cannot_answer_now(const grpc::Status &status);

// etcd 3.4.23, OUT_OF_RANGE "etcdserver: mvcc: required revision is a
// future revision": the member is behind the one whose watch delivered it.
bool revision_in_members_future(const grpc::Status &status);

// etcd 3.4.23, OUT_OF_RANGE "etcdserver: mvcc: required revision has been
// compacted": the history asked for is gone.
bool history_compacted(const grpc::Status &status);

// etcd 3.4.23, FAILED_PRECONDITION "etcdserver: lease already exists".
bool lease_exists(const grpc::Status &status);

// etcd 3.4.23, "etcdserver: requested lease not found" (NOT_FOUND; read
// from the words alone, whatever the code).
bool lease_not_found(const grpc::Status &status);

// etcd 3.4.23: the member refused the call's token. UNAUTHENTICATED
// "etcdserver: invalid auth token" (a restarted member knows none of the
// tokens it gave out); INVALID_ARGUMENT "etcdserver: revision of auth
// store is old" (a JWT from before a change to etcd's users or roles);
// INVALID_ARGUMENT "etcdserver: user name is empty" (a call without one,
// etcd's users being on).
bool token_refused(const grpc::Status &status);

// etcd 3.4.23, FAILED_PRECONDITION "etcdserver: authentication is not
// enabled": a login where etcd's users are off.
bool users_off(const grpc::Status &status);

// etcd 3.4.23: a watch cancelled with this reason was refused for the
// user ("etcdserver: permission denied") or its token (words with "auth"
// in them, as "etcdserver: invalid auth token").
bool watch_refused(const std::string &cancel_reason);

#endif
