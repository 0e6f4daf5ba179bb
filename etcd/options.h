// The command line and the etcdctl environment variables it falls back on.
#ifndef FLOCKGATE_ETCD_OPTIONS_H
#define FLOCKGATE_ETCD_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "connection.h"

// The longest barrier name: its keys, a few of which go into every
// request, stay far below what a member accepts in one request.
constexpr size_t max_name_bytes = 255;
// The longest --lease-ttl, in seconds; etcd's own limit is higher.
constexpr long max_lease_ttl = 999999999;

struct Options {
    Connection connection;
    std::string name = "default";
    int64_t lease_ttl = 5;
    bool has_cert = false, has_key = false;
    std::string cert_path, key_path; // for messages
    // Who this participant is, for people (label.h); default_label()
    // where neither --label nor FLOCKGATE_LABEL gives one.
    std::string label;
    bool help = false, version = false;
    // --list: print the barrier's live arrivals instead of taking part.
    bool list = false;
    std::vector<const char *> positional;
};

// What parsing concluded: go on, or exit at once with this status.
enum class Parsed { run, exit_ok, exit_usage_error };

// Reads argv and the environment into options, and loads and checks the
// TLS files. A bad option, value or file prints one line on standard error
// and gives exit_usage_error; nothing else is touched. A password is never
// repeated in a message.
Parsed parse_options(int argc, char **argv, Options &options);

// The text of --help.
void print_help();

// The text of --version.
void print_version();

#endif
