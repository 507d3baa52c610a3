/*
 * Parses and carries out the control channel's text commands, and serves them on a UNIX stream
 * socket. control_command splits a line into tokens, and command_words turns those tokens into
 * node ids and hex bytes, keeping the first error it meets. Each verb then calls node_model, its
 * gateway or nm_gateway, and result turns negative errno returns into answer text.
 * control_channel::start binds the socket, opens a wake pipe and runs loop on its own thread. loop
 * polls the pipe, the listener and every client, buffers what each client sends, and serve_lines
 * answers each complete line. stop writes to the pipe so that loop ends, then joins the thread and
 * closes everything.
 */
#include "sim/sim_control.h"

#include "sim/sim_gateway.h"
#include "sim/sim_nm.h"
#include "sim/sim_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

namespace sim {

namespace {

using bytes = std::vector<uint8_t>;

// A line longer than this many bytes is refused with an error line.
constexpr size_t max_line = 4096;
// When this many clients are connected, a new connection gets one error line and is closed at
// once.
constexpr size_t max_clients = 16;

// A token echoed in an answer: one line of printable text, whatever came.
std::string printable(const std::string &t)
{
    // At most 40 characters are kept, and control or non-ASCII bytes become '?'. For example, a
    // 50-character token comes back as its first 40 characters followed by "...".
    std::string out = t.substr(0, 40);
    for (char &ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E)
            ch = '?';
    return t.size() > out.size() ? out + "..." : out;
}

std::optional<uint8_t> parse_node_id(const std::string &t)
{
    // Only one to three decimal digits are accepted, with a value from 1 to 232. "007" reads as 7,
    // while "0" and "233" are refused.
    if (t.empty() || t.size() > 3 || t.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long n = std::strtoul(t.c_str(), nullptr, 10);
    if (n < 1 || n > 232)
        return std::nullopt;
    return static_cast<uint8_t>(n);
}

// One byte in hex: one or two digits, "0x" allowed.
std::optional<uint8_t> parse_byte(std::string t)
{
    // The prefix is stripped only when more than two characters are present. So "0x5" becomes "5",
    // but "0x" alone stays as it is and fails the hex check below.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t = t.substr(2);
    if (t.empty() || t.size() > 2 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    return static_cast<uint8_t>(std::strtoul(t.c_str(), nullptr, 16));
}

// Holds the line's tokens and the first error message. Later failures do not overwrite that
// message, so the answer names the earliest problem in the order the checks were called.
struct command_words {
    std::vector<std::string> w;
    std::string error;

    std::optional<uint8_t> node(size_t i)
    {
        auto n = i < w.size() ? parse_node_id(w[i]) : std::nullopt;
        if (!n && error.empty())
            error = i < w.size() ? "bad node id '" + printable(w[i]) + "' (1 to 232)" : "no node id";
        return n;
    }
    std::optional<uint8_t> byte(size_t i, const char *what)
    {
        auto b = i < w.size() ? parse_byte(w[i]) : std::nullopt;
        if (!b && error.empty())
            error = i < w.size() ? "bad hex " + std::string(what) + " '" + printable(w[i]) + "'"
                                 : std::string("no ") + what;
        return b;
    }
    // Every token from index i to the end must be a hex byte. When there are no such tokens, the
    // result is an empty vector, not an error.
    std::optional<bytes> bytes_from(size_t i)
    {
        bytes out;
        for (; i < w.size(); i++) {
            auto b = byte(i, "byte");
            if (!b)
                return std::nullopt;
            out.push_back(*b);
        }
        return out;
    }
    // n counts the verb too, so count(3) expects two arguments and its message says "takes 2
    // arguments".
    bool count(size_t n)
    {
        if (w.size() != n && error.empty())
            error = "'" + w[0] + "' takes " + std::to_string(n - 1) + " argument" + (n == 2 ? "" : "s");
        return w.size() == n;
    }
};

// Any rc of 0 or more is "ok". -ENOENT uses the caller's text, -ENOTCONN explains that there is no
// destination, and any other code uses the system's strerror text.
std::string result(int rc, const std::string &what)
{
    if (rc >= 0)
        return "ok";
    switch (-rc) {
    case ENOENT: return "error: " + what;
    case ENOTCONN: return "error: nobody to send to: no client has spoken yet (see dest)";
    default: return std::string("error: ") + std::strerror(-rc);
    }
}

std::string cls_text(uint8_t cls)
{
    char b[8];
    std::snprintf(b, sizeof b, "%02X", cls);
    return b;
}

// "ADDR:PORT" of an IPv4 address.
std::optional<endpoint> parse_endpoint(const std::string &t)
{
    const auto colon = t.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    const std::string addr = t.substr(0, colon), port = t.substr(colon + 1);
    in_addr a{};
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    if (p == 0 || p > 65535)
        return std::nullopt;
    return endpoint{addr, static_cast<uint16_t>(p)};
}

} // namespace

std::string control_command(node_model &model, const std::string &line, nm_gateway *nm)
{
    command_words c;
    std::istringstream in(line);
    for (std::string t; in >> t;)
        c.w.push_back(t);
    if (c.w.empty())
        return {};
    const std::string &verb = c.w[0];
    auto failed = [&] { return "error: " + c.error; };
    if (verb == "dest") {
        if (!c.count(2))
            return failed();
        if (c.w[1] == "none") {
            model.set_unsolicited_destination(std::nullopt);
            return "ok";
        }
        auto to = parse_endpoint(c.w[1]);
        if (!to)
            return "error: bad destination '" + printable(c.w[1]) + "' (ADDR:PORT or none)";
        model.set_unsolicited_destination(*to);
        return "ok";
    }
    if (verb == "loss") {
        // Starting at 101 lets a token that is not a number of up to three digits fall into the
        // range error below. A token such as "250" parses but also ends there.
        unsigned long percent = 101;
        if (c.count(2) && c.w[1].size() <= 3 && c.w[1].find_first_not_of("0123456789") == std::string::npos)
            percent = std::strtoul(c.w[1].c_str(), nullptr, 10);
        // A wrong argument count is reported before any range problem.
        if (!c.error.empty())
            return failed();
        if (percent > 100)
            return "error: bad loss '" + printable(c.w[1]) + "' (0 to 100 percent)";
        model.gw().set_loss(static_cast<unsigned>(percent));
        return "ok";
    }
    if (verb == "gw-hold" || verb == "gw-release") {
        const bool hold = verb == "gw-hold";
        // The hex arguments are parsed before the count check, so a bad class is reported ahead of
        // a wrong count. gw-release parses nothing.
        auto cls = hold ? c.byte(1, "class") : std::nullopt;
        auto cmd = hold ? c.byte(2, "command") : std::nullopt;
        if (!c.count(hold ? 3 : 1) || (hold && (!cls || !cmd)))
            return failed();
        // The gw-* verbs are refused only after their syntax has passed the checks.
        if (!nm)
            return "error: no network management to hold";
        if (hold)
            nm->hold_next(*cls, *cmd);
        else
            nm->release_held();
        return "ok";
    }
    // Every remaining verb takes a node id as its first argument. no_node dereferences node, and
    // it is only reached after node has been checked.
    auto node = c.node(1);
    auto no_node = [&] { return "no node " + std::to_string(*node); };
    if (verb == "wake" || verb == "sleep") {
        if (!c.count(2) || !node)
            return failed();
        // wake_up and fall_asleep return -EINVAL for a node that does not sleep, which gets its
        // own message.
        const int rc = verb == "wake" ? model.wake_up(*node) : model.fall_asleep(*node);
        if (rc == -EINVAL)
            return "error: node " + std::to_string(*node) + " does not sleep";
        return result(rc, no_node());
    }
    if (verb == "hold" || verb == "release") {
        if (!c.count(2) || !node)
            return failed();
        const int rc = model.set_answers(*node, verb == "hold" ? answer_mode::held : answer_mode::normal);
        // The kept answers go out only when switching back to normal succeeded.
        if (rc == 0 && verb == "release")
            model.release_answers(*node);
        return result(rc, no_node());
    }
    if (verb == "report" || verb == "values") {
        auto cls = c.byte(2, "class");
        if (!c.count(3) || !node || !cls)
            return failed();
        // The node's existence is checked first, so a missing node and a missing class give
        // different messages.
        if (!model.view(*node))
            return "error: " + no_node();
        const std::string lacks = "node " + std::to_string(*node) + " has no class " + cls_text(*cls);
        if (verb == "values") {
            auto v = model.values(*node, *cls);
            // An empty state answers with "ok" alone, and any other state with "ok" followed by
            // its bytes in hex.
            return v ? (v->empty() ? "ok" : "ok " + hex_text(*v)) : "error: " + lacks;
        }
        return result(model.send_report(*node, *cls), lacks + " with a report");
    }
    if (verb == "send") {
        // There is no count check here: every token from the third one on is a command byte, and
        // an empty list is refused below.
        auto cmd = c.bytes_from(2);
        if (!node || !cmd)
            return failed();
        if (cmd->empty())
            return "error: nothing to send";
        const int rc = model.send_command(*node, std::move(*cmd));
        if (rc == -EINVAL)
            return "error: too long for one packet";
        return result(rc, no_node());
    }
    if (verb == "set") {
        auto cls = c.byte(2, "class");
        auto v = c.bytes_from(3);
        if (!node || !cls || !v)
            return failed();
        const int rc = model.set_values(*node, *cls, std::move(*v));
        if (rc == -EINVAL)
            return "error: these values do not fit class " + cls_text(*cls);
        // For -ENOENT, the message depends on which is missing, the node or its class.
        return result(rc, model.view(*node) ? "node " + std::to_string(*node) + " has no class " + cls_text(*cls)
                                            : no_node());
    }
    return "error: unknown command '" + printable(verb) + "' (report, send, set, values, wake, sleep, hold, release, dest, loss, gw-hold, gw-release)";
}

// ---------------------------------------------------------------------------
// The socket
// ---------------------------------------------------------------------------

int control_channel::start(const std::string &path)
{
    // start works only once until stop: a second call returns -EALREADY.
    if (listen_fd_ >= 0)
        return -EALREADY;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must fit in sun_path together with its terminating NUL.
    if (path.empty() || path.size() >= sizeof sa.sun_path)
        return -ENAMETOOLONG;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    // lstat does not follow a link. An existing socket is removed, while any other kind of file
    // makes start return -EEXIST.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return -EEXIST;
        ::unlink(path.c_str());
    }
    // Non-blocking sockets keep accept and recv in loop from ever stalling the thread.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -errno;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || ::listen(fd, 8) < 0) {
        const int rc = -errno;
        ::close(fd);
        return rc;
    }
    // If the wake pipe fails, the socket file that bind created is removed as well.
    if (::pipe2(wake_fd_, O_CLOEXEC | O_NONBLOCK) < 0) {
        const int rc = -errno;
        ::close(fd);
        ::unlink(path.c_str());
        return rc;
    }
    // listen_fd_ is set only on success, so a stop after a failed start returns at once.
    listen_fd_ = fd;
    path_ = path;
    thread_ = std::thread([this] { loop(); });
    return 0;
}

void control_channel::stop()
{
    if (listen_fd_ < 0)
        return;
    const char b = 0;
    (void)!::write(wake_fd_[1], &b, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_fd_[0]);
    ::close(wake_fd_[1]);
    // Resetting the descriptors is what makes a second stop return at once.
    listen_fd_ = wake_fd_[0] = wake_fd_[1] = -1;
    ::unlink(path_.c_str());
}

namespace {

struct control_client {
    int fd = -1;
    std::string buf;
    bool discarding = false; // within a line too long: dropped up to its end
};

// Answers go out without blocking: a client that does not read its answers
// is dropped rather than allowed to stall the channel.
bool answer(control_client &c, const std::string &line)
{
    // The whole line must leave in one non-blocking send. A partial or failed send returns false,
    // and the client is then dropped. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    const std::string out = line + "\n";
    return ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(out.size());
}

// The complete lines in the buffer; false when the client is to be dropped.
bool serve_lines(node_model &model, nm_gateway *nm, control_client &c)
{
    for (;;) {
        const auto nl = c.buf.find('\n');
        if (nl == std::string::npos) {
            // When no newline has come yet and the buffer is over the limit, the client gets one
            // error answer and the rest of that line is thrown away. For example, 5000 bytes with
            // no newline give one error and an empty buffer.
            if (c.buf.size() > max_line && !c.discarding) {
                c.discarding = true;
                if (!answer(c, "error: line too long"))
                    return false;
            }
            if (c.discarding)
                c.buf.clear();
            return true;
        }
        std::string line = c.buf.substr(0, nl);
        c.buf.erase(0, nl + 1);
        // The newline that ends a discarded line only ends the discarding. The tail of that line
        // is never run as a command.
        if (c.discarding) {
            c.discarding = false;
            continue;
        }
        // A line that arrived whole, newline included, is refused here when it is too long.
        if (line.size() > max_line) {
            if (!answer(c, "error: line too long"))
                return false;
            continue;
        }
        // CRLF line ends are accepted.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string a = control_command(model, line, nm);
        if (!a.empty() && !answer(c, a))
            return false;
    }
}

} // namespace

void control_channel::loop()
{
    std::vector<control_client> clients;
    for (;;) {
        // The poll set is rebuilt on every round: index 0 is the wake pipe, index 1 the listener,
        // and index 2 onward the clients in the order of clients.
        std::vector<pollfd> fds{{wake_fd_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const control_client &c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0 && clients.size() >= max_clients) {
                control_client refused{fd, {}, false};
                answer(refused, "error: too many connections");
                ::close(fd);
            } else if (fd >= 0) {
                clients.push_back({fd, {}, false});
            }
        }
        // Clients in the order of fds[2...], which may grow above.
        std::vector<control_client> kept;
        for (size_t i = 0; i < clients.size(); i++) {
            control_client &c = clients[i];
            // A client accepted in this round has no entry in fds yet, so it sees no events until
            // the next poll.
            const short ev = i + 2 < fds.size() ? fds[i + 2].revents : 0;
            bool keep = true;
            if (ev & (POLLIN | POLLHUP | POLLERR)) {
                char chunk[1024];
                // Each ready client gets one recv of up to 1024 bytes per round. POLLHUP and
                // POLLERR also lead here, and recv then returns 0 or an error, so the client is
                // dropped.
                const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
                if (n > 0) {
                    c.buf.append(chunk, static_cast<size_t>(n));
                    keep = serve_lines(model_, nm_, c);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    keep = false;
                }
            }
            if (keep)
                kept.push_back(std::move(c));
            else
                ::close(c.fd);
        }
        // kept replaces clients in the same order, which the next round's fds indexes depend on.
        clients.swap(kept);
    }
    // Only the client sockets are closed here; stop closes the listener and the pipe.
    for (const control_client &c : clients)
        ::close(c.fd);
}

} // namespace sim
