/*
 * Runs a bare HTTP/1.1 server on the loopback address that records each request as it arrived and
 * replies with the bytes a handler returns. The constructor binds a kernel-chosen port and starts
 * the acceptor thread. accept_loop gives each connection its own thread running serve. serve reads
 * the head, splits it into request line and headers, reads the body by Content-Length, stores the
 * request under the mutex, writes the answer, then half-closes and drains. The destructor stops
 * the acceptor before it joins the connection threads.
 */
#include "http_raw_server.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrilo::testing {
namespace {

// Compares ASCII letters without regard to case, and unequal lengths never match. The cast to
// unsigned char keeps std::tolower defined for bytes above 0x7F.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL makes a write to a closed
// peer return an error instead of raising SIGPIPE, and any error or zero ends the write quietly.
void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

// Returns the first matching name in arrival order, so with duplicate headers the earliest one
// wins.
std::optional<std::string> RawRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

RawServer::RawServer(RawHandler handler) : m_handler(std::move(handler))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 64) != 0)
        throw std::runtime_error("RawServer: cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started only after bind and listen succeeded, so accept_loop never sees an unbound socket.
    m_acceptor = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer()
{
    // Set before the shutdown, so the accept4 call that the shutdown makes fail ends the loop
    // instead of being retried.
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    // Runs after the acceptor has been joined, so m_threads no longer grows. Each join waits for
    // its client to close.
    for (auto& thread : m_threads) thread.join();
}

std::vector<RawRequest> RawServer::requests() const
{
    // serve threads append under this lock, so the copy returned is consistent.
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RawServer::accept_loop()
{
    while (!m_stopping) {
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (m_stopping) return;
            continue;
        }
        ++m_connections;
        // Shares m_mutex with the request log in serve and requests().
        std::lock_guard lock(m_mutex);
        m_threads.emplace_back([this, fd] { serve(fd); });
    }
}

void RawServer::serve(int fd)
{
    std::string data;
    char buffer[8192];
    std::size_t head_end = std::string::npos;
    // A client that closes before the blank line gets no record and no answer.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(fd);
            return;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    RawRequest request;
    std::string_view head(data.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t first_space = request_line.find(' ');
    std::size_t second_space = request_line.rfind(' ');
    request.method = std::string(request_line.substr(0, first_space));
    // For "GET /a HTTP/1.1", first_space is 3 and second_space is 6, so the target is the 2 bytes
    // "/a".
    request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    // The last header has no CRLF inside head, so find returns npos, that line runs to the end,
    // and the loop stops.
    while (line_end != std::string_view::npos && line_end < head.size()) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        std::size_t colon = line.find(':');
        // Lines without a colon are skipped. The name is kept as written, and only leading spaces
        // are stripped from the value.
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    std::size_t length = 0;
    if (auto text = request.header("Content-Length")) length = std::stoul(*text);
    // head_end + 4 skips the blank line; bytes already read past it start the body.
    request.body = data.substr(head_end + 4);
    // An early close keeps the short body, and bytes beyond Content-Length from the last read stay
    // in it.
    while (request.body.size() < length) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.body.append(buffer, static_cast<std::size_t>(got));
    }
    {
        // Stored before the handler runs, so requests() lists it even when no answer is sent.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }
    // With nullopt nothing is written; in both cases SHUT_WR then tells the client the response is
    // over.
    if (auto answer = m_handler(request)) write_all(fd, *answer);
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes away.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
}

std::string raw_response(int status, std::string_view reason, std::vector<std::pair<std::string, std::string>> headers,
                         std::string_view body)
{
    // raw_response(404, "Not Found", {}, "hi") gives the status line, Content-Length: 2,
    // Connection: close, a blank line, then "hi".
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    text += body;
    return text;
}

} // namespace ostrilo::testing
