// ostrilo-devbackend: the local stand-in of the hosted backend as a program. It runs until it
// receives SIGINT or SIGTERM.

#include "devbackend/devbackend.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Printed to standard output with exit status 0 for --help or -h, and to standard error after each
// usage problem.
constexpr const char* usage =
    "usage: ostrilo-devbackend --publishable-key KEY [--port PORT] [--data DIR]\n"
    "                          [--admin-token TOKEN] [--email-confirmation] [--token-lifetime SECONDS]\n"
    "                          [--password-iterations N]\n"
    "\n"
    "  --port PORT              port on 127.0.0.1 (default 54321; 0 picks a free one)\n"
    "  --data DIR               folder of the SQLite database (default: keep everything in memory)\n"
    "  --publishable-key KEY    the value every request must carry in the header apikey\n"
    "  --admin-token TOKEN      enable the /__admin/ routes for 'Authorization: Bearer TOKEN'\n"
    "  --email-confirmation     sign-up answers a user without a session; log-in then refuses it\n"
    "  --token-lifetime SECONDS lifetime of access tokens (default 3600)\n"
    "  --password-iterations N  PBKDF2 rounds of new password hashes (default 600000)\n"
    "\n"
    "The first line on standard output is \"listening on 127.0.0.1:PORT\".\n";

// Reads base-10 text as a long within [low, high]; empty text, trailing characters ("12x") and
// values outside the range give nullopt. The copy gives strtol a terminated string, which a
// string_view does not guarantee.
std::optional<long> whole_number(std::string_view text, long low, long high)
{
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    std::string copy(text);
    long value = std::strtol(copy.c_str(), &end, 10);
    if (*end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

// Usage problems exit with 2, apart from the 1 that main returns when the server cannot start.
int bad_usage(const std::string& problem)
{
    std::cerr << "ostrilo-devbackend: " << problem << "\n\n" << usage;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // The program defaults to port 54321, while Options itself defaults to 0, a free port.
    ostrilo::devbackend::Options options{.port = 54321};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Consumes the following argument by advancing i, so the loop does not read it again as an
        // option; nullopt when the option is last.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        }
        // The only option without a value; it is tested before value() so that it does not swallow
        // the next argument.
        if (arg == "--email-confirmation") {
            options.email_confirmation = true;
            continue;
        }
        // Every other argument, unknown ones included, takes its value first, so a trailing
        // unknown option reports "needs a value".
        std::optional<std::string> v = value();
        if (!v) return bad_usage(std::string(arg) + " needs a value");
        if (arg == "--port") {
            auto port = whole_number(*v, 0, 65535);
            if (!port) return bad_usage("--port takes a number from 0 to 65535, not \"" + *v + "\"");
            options.port = static_cast<int>(*port);
        } else if (arg == "--data") {
            options.data_dir = *v;
        } else if (arg == "--publishable-key") {
            options.publishable_key = *v;
        } else if (arg == "--admin-token") {
            if (v->empty()) return bad_usage("--admin-token must not be empty");
            options.admin_token = *v;
        } else if (arg == "--token-lifetime") {
            // The upper bound is ten years in seconds: 10 × 365 × 86400 = 315,360,000.
            auto seconds = whole_number(*v, 0, 10L * 365 * 86400);
            if (!seconds) return bad_usage("--token-lifetime takes a number of seconds, not \"" + *v + "\"");
            options.token_lifetime = std::chrono::seconds(*seconds);
        } else if (arg == "--password-iterations") {
            auto rounds = whole_number(*v, 1, 100000000);
            if (!rounds) return bad_usage("--password-iterations takes a positive number, not \"" + *v + "\"");
            options.password_iterations = static_cast<int>(*rounds);
        } else {
            return bad_usage("unknown option " + std::string(arg));
        }
    }
    // Checked after the loop, so the key may come anywhere among the options.
    if (options.publishable_key.empty()) return bad_usage("--publishable-key is required");

    // The signals are taken by sigwait below; every thread the server starts inherits the mask,
    // so none of them is interrupted. A client that goes away mid-answer must not end the
    // process either.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto backend = ostrilo::devbackend::DevBackend::start(std::move(options));
    if (!backend) {
        std::cerr << "ostrilo-devbackend: " << backend.error().detailed() << "\n";
        return 1;
    }
    // std::endl flushes, so a parent process reading the pipe sees this line before any request is
    // made.
    std::cout << "listening on 127.0.0.1:" << (*backend)->port() << std::endl;

    int received = 0;
    // Blocks until SIGINT or SIGTERM arrives; which of the two does not matter.
    sigwait(&stop_signals, &received);
    (*backend)->stop();
    return 0;
}
