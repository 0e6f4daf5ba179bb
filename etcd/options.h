// The command line and the etcdctl environment variables it falls back on.
#ifndef FLOCKGATE_ETCD_OPTIONS_H
#define FLOCKGATE_ETCD_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

struct Endpoint {
    std::string url;    // as given, for messages
    std::string target; // host:port, for gRPC
    bool tls = false;
};

struct Options {
    std::vector<Endpoint> endpoints;
    std::string name = "default";
    int64_t lease_ttl = 5;
    std::string cacert, cert, key; // file contents, not paths
    bool has_cert = false, has_key = false;
    std::string user, password;
    bool help = false;
    std::vector<const char *> positional;
};

// What parsing concluded: go on, or exit at once with this status.
enum class Parsed { run, exit_ok, exit_usage_error };

// Reads argv and the environment into options. A bad option or value
// prints one line on standard error and gives exit_usage_error; nothing
// else is touched. A password is never repeated in a message.
Parsed parse_options(int argc, char **argv, Options &options);

// The text of --help.
void print_help();

#endif
