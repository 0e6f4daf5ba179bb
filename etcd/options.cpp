/*
 * Builds one Options from the command line, the environment and the defaults, checking each value
 * as it is taken. parse_options walks argv first; settle_options then fills the gaps from the
 * variables, applies the defaults, and last checks the options that depend on each other. Values
 * from both sources go through set_option, whose `source` argument puts the option or the variable
 * into the message. The function that finds a fault prints the line and returns false, and its
 * callers only pass the failure up.
 */
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "etcd_lines.h"
#include "label.h"
#include "lines.h"
#include "tls_files.h"

namespace {

const char default_endpoint[] = "http://127.0.0.1:2379";

// Only prints: the caller still has to return its failure.
void complain(const std::string &what) {
    std::fprintf(stderr, "flockgate-etcd: %s (see --help)\n", what.c_str());
}

// Refuses the signs and leading blanks that strtol would accept.
bool all_digits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A whole number from digits alone, at most max; -1 otherwise.
long whole_number(const std::string &text, long max) {
    // Nine digits at most fit a 32-bit long, so strtol cannot overflow. Leading zeros count
    // towards the nine.
    if (!all_digits(text) || text.size() > 9) {
        return -1;
    }
    long value = std::strtol(text.c_str(), nullptr, 10);
    return value <= max ? value : -1;
}

// http://HOST:PORT, https://HOST:PORT or HOST:PORT (plain http, as etcdctl
// takes it), HOST a name, an IPv4 address or a bracketed IPv6 address.
// Credentials in the URL are refused: they would show in every message that
// names the endpoint.
bool parse_endpoint(const std::string &url, Endpoint &endpoint) {
    std::string rest;
    if (url.rfind("http://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("https://", 0) == 0) {
        rest = url.substr(8);
        // Set before the rest is checked, so an endpoint may be half filled when this returns
        // false; set_endpoints then drops it.
        endpoint.tls = true;
    } else if (url.find("://") == std::string::npos) {
        rest = url;
    } else {
        return false;
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    if (rest.find_first_of("/@?# ") != std::string::npos) {
        return false;
    }
    // The last colon, since an IPv6 host has its own: "[::1]:2379" splits into "[::1]" and "2379".
    // There is no default port, so a URL without a colon is refused.
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::string host = rest.substr(0, colon);
    std::string port = rest.substr(colon + 1);
    // A bracketed host needs its closing bracket and something in between. An unbracketed one may
    // hold no colon, so "::1:2379" is refused rather than split by guesswork.
    if (host.front() == '[' ? host.back() != ']' || host.size() < 3
                            : host.find_first_of("[]:") != std::string::npos) {
        return false;
    }
    // Catches port 0 as well as the -1 for text that is no number or is above 65535.
    if (whole_number(port, 65535) < 1) {
        return false;
    }
    // The URL stays as the user wrote it, while the target loses its scheme and closing slash.
    endpoint.url = url;
    endpoint.target = rest;
    return true;
}

bool set_endpoints(const std::string &list, const char *source, Options &options) {
    std::vector<Endpoint> &endpoints = options.connection.endpoints;
    // A later list replaces the earlier one, so the last --endpoints on the command line counts.
    endpoints.clear();
    std::stringstream parts(list);
    std::string url;
    // An empty part between commas is refused by parse_endpoint for want of a colon, while a
    // single comma after the last endpoint adds no part. An empty list never enters the loop and
    // is caught below.
    while (std::getline(parts, url, ',')) {
        Endpoint endpoint;
        if (url.find('@') != std::string::npos) {
            // Not echoed: the part before '@' may be a password.
            complain(std::string(source) + ": credentials go in --user, not in an endpoint URL");
            return false;
        }
        if (!parse_endpoint(url, endpoint)) {
            complain(std::string(source) + ": not an endpoint URL (http://HOST:PORT, " +
                     "https://HOST:PORT or HOST:PORT): '" + url + "'");
            return false;
        }
        endpoints.push_back(endpoint);
    }
    if (endpoints.empty()) {
        complain(std::string(source) + ": no endpoint given");
        return false;
    }
    return true;
}

// Loads a TLS file and checks it with `check`, which names what is wrong.
bool read_tls_file(const std::string &path, const char *source,
                   std::string (*check)(const std::string &), std::string &contents) {
    struct stat about = {};
    if (path.empty() || stat(path.c_str(), &about) != 0) {
        complain(std::string(source) + ": cannot read '" + path + "'");
        return false;
    }
    // Checked before the file is opened, since opening a named pipe would wait for a writer. stat
    // follows symbolic links, so a link to a regular file will do.
    if (!S_ISREG(about.st_mode)) {
        complain(std::string(source) + ": '" + path + "' is not a file");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Catches a file that exists but cannot be opened. An empty file gets past this and is left to
    // `check`.
    if (!in) {
        complain(std::string(source) + ": cannot read '" + path + "'");
        return false;
    }
    contents = text.str();
    std::string fault = check(contents);
    if (!fault.empty()) {
        complain(std::string(source) + ": '" + path + "': " + fault);
        return false;
    }
    return true;
}

// NAME or NAME:PASSWORD; the password is never echoed.
bool set_user(const std::string &value, const char *source, Options &options) {
    // Split at the first colon, so a password may contain more of them: "ann:a:b" gives user "ann"
    // and password "a:b". Without a colon the password is left as it was, for ETCDCTL_PASSWORD to
    // fill.
    size_t colon = value.find(':');
    options.connection.user = value.substr(0, colon);
    if (colon != std::string::npos) {
        options.connection.password = value.substr(colon + 1);
    }
    if (options.connection.user.empty()) {
        complain(std::string(source) + ": the user name is empty");
        return false;
    }
    return true;
}

// Any text, shown to people only, and always through printable().
bool set_label(const std::string &value, const char *source, Options &options) {
    if (value.empty()) {
        complain(std::string(source) + ": a label is not empty");
        return false;
    }
    // Counted in bytes, not characters: a UTF-8 letter may take several.
    if (value.size() > max_label_bytes) {
        // Not echoed, as a name that long.
        complain(std::string(source) + ": a label has at most " + std::to_string(max_label_bytes) +
                 " bytes, not " + std::to_string(value.size()));
        return false;
    }
    options.label = value;
    return true;
}

// source: the option, or the variable the value came from.
bool set_option(const std::string &option, const std::string &value, const char *source,
                Options &options) {
    if (option == "--endpoints") {
        return set_endpoints(value, source, options);
    }
    if (option == "--name") {
        // A '/' would let one barrier's keys fall inside another's: the name "a/arrived" would put
        // its keys under /flockgate/a/arrived/, where read_arrivals looks for the arrivals of "a".
        if (value.empty() || value.find('/') != std::string::npos) {
            complain(std::string(source) + ": a barrier name is not empty and has no '/': '" +
                     value + "'");
            return false;
        }
        if (value.size() > max_name_bytes) {
            // Not echoed: it may be a whole file.
            complain(std::string(source) + ": a barrier name has at most " +
                     std::to_string(max_name_bytes) + " bytes, not " +
                     std::to_string(value.size()));
            return false;
        }
        options.name = value;
        return true;
    }
    if (option == "--lease-ttl") {
        // max_lease_ttl has nine digits, the most whole_number reads; a higher maximum needs a
        // change there too.
        long ttl = whole_number(value, max_lease_ttl);
        if (ttl < 1) {
            complain(std::string(source) + ": a whole number of seconds, from 1 to " +
                     std::to_string(max_lease_ttl) + ": '" + value + "'");
            return false;
        }
        options.lease_ttl = ttl;
        return true;
    }
    Connection &c = options.connection;
    if (option == "--cacert") {
        return read_tls_file(value, source, check_certificates, c.cacert);
    }
    if (option == "--cert") {
        // Noted here so that settle_options can tell a certificate without a key, whichever source
        // each came from.
        options.has_cert = true;
        options.cert_path = value;
        return read_tls_file(value, source, check_certificates, c.cert);
    }
    if (option == "--key") {
        options.has_key = true;
        options.key_path = value;
        return read_tls_file(value, source, check_key, c.key);
    }
    if (option == "--user") {
        return set_user(value, source, options);
    }
    if (option == "--label") {
        return set_label(value, source, options);
    }
    // Names the option without its value, which parse_options has already split off. A flag given
    // a value, such as --list=x, ends here too.
    complain("unknown option " + option);
    return false;
}

// Must list each option that set_option handles; one left out would get an empty value when its
// value is a separate argument. An unknown option is not listed, so it is reported as unknown and
// not as lacking a value.
bool takes_value(const std::string &option) {
    return option == "--endpoints" || option == "--name" || option == "--lease-ttl" ||
           option == "--cacert" || option == "--cert" || option == "--key" || option == "--user" ||
           option == "--label";
}

// An option given on the command line wins over its variable; an empty
// variable counts as unset, as etcdctl takes it.
bool apply_environment(const std::vector<std::string> &given, Options &options) {
    struct Fallback {
        const char *variable;
        const char *option;
    };
    const Fallback fallbacks[] = {
        {"ETCDCTL_ENDPOINTS", "--endpoints"}, {"ETCDCTL_CACERT", "--cacert"},
        {"ETCDCTL_CERT", "--cert"},           {"ETCDCTL_KEY", "--key"},
        {"ETCDCTL_USER", "--user"},           {"FLOCKGATE_LABEL", "--label"},
    };
    // Variables are taken in table order, and the first bad one ends the run. One overridden on
    // the command line is not even checked, so a bad file in ETCDCTL_CACERT does no harm beside
    // --cacert.
    for (const Fallback &fallback : fallbacks) {
        const char *value = std::getenv(fallback.variable);
        bool on_command_line = false;
        for (const std::string &option : given) {
            on_command_line = on_command_line || option == fallback.option;
        }
        if (value == nullptr || *value == '\0' || on_command_line) {
            continue;
        }
        if (!set_option(fallback.option, value, fallback.variable, options)) {
            return false;
        }
    }
    const char *password = std::getenv("ETCDCTL_PASSWORD");
    // Runs after the user is settled, so a password given as NAME:PASSWORD wins over this
    // variable.
    if (options.connection.password.empty() && password != nullptr) {
        options.connection.password = password;
    }
    return true;
}

// The options that take no value.
bool take_flag(const std::string &option, Options &options) {
    // Picks the member to set; for any other text nothing changes, and parse_options goes on to
    // treat it as an option with a value.
    bool *flag = option == "--help" || option == "-h" ? &options.help
                 : option == "--version"              ? &options.version
                 : option == "--list"                 ? &options.list
                                                      : nullptr;
    if (flag != nullptr) {
        *flag = true;
    }
    return flag != nullptr;
}

// Lets "-1" or "+5" stand as a positional argument instead of being refused as an unknown option.
bool looks_like_number(const char *arg) {
    return (arg[0] == '-' || arg[0] == '+') && arg[1] >= '0' && arg[1] <= '9';
}

// After the command line: the variables, the defaults, and the checks of
// options taken together. False, after one line on stderr, where they fail.
bool settle_options(const std::vector<std::string> &given, Options &options) {
    if (!apply_environment(given, options)) {
        return false;
    }
    Connection &c = options.connection;
    if (c.endpoints.empty()) {
        // The result can be ignored: the built-in endpoint is well formed. An endpoint list that
        // was given but bad has already ended the parsing.
        set_endpoints(default_endpoint, "default", options);
    }
    // Empty means that neither source gave a label, since set_label refuses an empty one.
    if (options.label.empty()) {
        options.label = default_label();
    }
    // Waits until the variables are in, because the certificate may come from the command line and
    // its key from ETCDCTL_KEY, or the reverse.
    if (options.has_cert != options.has_key) {
        complain("a client certificate and its key go together (--cert and --key, or ETCDCTL_CERT "
                 "and ETCDCTL_KEY)");
        return false;
    }
    // Both files are loaded and checked singly by now. What check_pair says is replaced by a
    // message with the two paths.
    if (options.has_cert && !check_pair(c.cert, c.key).empty()) {
        complain("--key '" + options.key_path + "' does not belong to --cert '" +
                 options.cert_path + "'");
        return false;
    }
    if (!c.user.empty() && c.password.empty()) {
        // The user may come from ETCDCTL_USER as well as from --user.
        complain("the user " + c.user + " has no password: give NAME:PASSWORD or set " +
                 "ETCDCTL_PASSWORD");
        return false;
    }
    return true;
}

} // namespace

Parsed parse_options(int argc, char **argv, Options &options) {
    std::vector<std::string> given;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // A lone "-" and an empty argument are positional, as is everything after "--".
        if (options_end || arg[0] != '-' || arg[1] == '\0' || looks_like_number(arg)) {
            options.positional.push_back(arg);
            continue;
        }
        std::string option = arg;
        if (option == "--") {
            options_end = true;
            continue;
        }
        if (take_flag(option, options)) {
            continue;
        }
        std::string value;
        // Cut at the first '=', so "--label=a=b" gives the label "a=b". "--label=" gives an empty
        // value and does not reach for the next argument.
        size_t equals = option.find('=');
        if (equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
        } else if (takes_value(option)) {
            if (i + 1 >= argc) {
                complain(option + " needs a value");
                return Parsed::exit_usage_error;
            }
            // Takes the next argument whatever it looks like: in "--label --list" the label is
            // "--list".
            value = argv[++i];
        }
        if (!set_option(option, value, option.c_str(), options)) {
            return Parsed::exit_usage_error;
        }
        // Stored without its value, the form apply_environment compares with its table.
        given.push_back(option);
    }
    // Comes before settle_options, so a bad variable cannot keep the help from showing. A bad
    // option on the command line still can, as it has returned by now. With both flags, the help
    // is printed.
    if (options.help || options.version) {
        if (options.help) {
            print_help();
        } else {
            print_version();
        }
        return Parsed::exit_ok;
    }
    // Without --list the number of positional arguments is not checked here; main prints the usage
    // when there are not two.
    if (options.list && !options.positional.empty()) {
        complain("--list takes no <process num> <wait_timeout>");
        return Parsed::exit_usage_error;
    }
    return settle_options(given, options) ? Parsed::run : Parsed::exit_usage_error;
}

void print_help() {
    print_line(line_etcd_usage);
    // The defaults and limits are written out by hand here: a change to default_endpoint,
    // max_name_bytes or the defaults in Options has to be repeated in this text.
    std::fputs(
        "Waits until <process num> participants, this one included, have arrived at the\n"
        "barrier through an etcd cluster, or fails after <wait_timeout> seconds.\n"
        "\n"
        "  --endpoints URL[,URL...]  etcd members, http://, https://, or HOST:PORT for\n"
        "                            http (ETCDCTL_ENDPOINTS; default http://127.0.0.1:2379)\n"
        "  --name NAME               the barrier's name, at most 255 bytes; its keys live\n"
        "                            under /flockgate/NAME/ (default: default)\n"
        "  --lease-ttl SECONDS       how long a vanished participant still counts (default 5)\n"
        "  --cacert FILE             CA bundle for https:// endpoints (ETCDCTL_CACERT)\n"
        "  --cert FILE, --key FILE   client certificate and key (ETCDCTL_CERT, ETCDCTL_KEY)\n"
        "  --user NAME[:PASSWORD]    etcd user (ETCDCTL_USER; password also ETCDCTL_PASSWORD)\n"
        "  --label TEXT              who this participant is, for --list and time-outs, at\n"
        "                            most 128 bytes (FLOCKGATE_LABEL; default HOST:PID)\n"
        "  --list                    print the barrier's live arrivals, one a line (label,\n"
        "                            count, seconds waited), and exit; reads only\n"
        "  --help                    this text\n"
        "  --version                 the version\n"
        "\n"
        "Exit status: 0 passed, 1 failed, 2 bad option or file.\n",
        stdout);
}

void print_version() { std::printf("flockgate-etcd %s\n", FLOCKGATE_VERSION); }
