// What it takes to reach the etcd members and be let in, as the command
// line and the environment give it; a Cluster (cluster.h) is made of it.
#ifndef FLOCKGATE_ETCD_CONNECTION_H
#define FLOCKGATE_ETCD_CONNECTION_H

#include <string>
#include <vector>

struct Endpoint {
    std::string url;    // as given, for messages
    std::string target; // host:port, for gRPC
    bool tls = false;
};

struct Connection {
    std::vector<Endpoint> endpoints;
    std::string cacert, cert, key; // file contents, checked, not paths
    std::string user, password;
};

#endif
