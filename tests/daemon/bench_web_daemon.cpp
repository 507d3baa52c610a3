// A stand-in for kestrund's socket in scripts/bench_web.sh, to tell
// trellan's own cost from the daemon's:
//   record <frame file>          take one request frame and keep it
//   ask <frame file> <reply>     send the frame to the real daemon, keep the reply
//   serve <reply file>           answer every request with the kept reply
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Builds a Linux abstract-namespace address. The 16 copied bytes include a placeholder first byte,
// which is then overwritten with NUL so the name never appears in the filesystem. The rest of
// sun_path stays zero from the value-initialisation.
sockaddr_un daemon_address()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, "#kestrund_socket", 16);
    address.sun_path[0] = '\0';
    return address;
}

// Returns the whole file as bytes, or an empty string when it cannot be opened. Serve refuses an
// empty result; ask sends it as it is.
std::string read_file(const char *path)
{
    std::string data;
    FILE *file = std::fopen(path, "rb");
    if (!file)
        return data;
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        data.append(block, got);
    std::fclose(file);
    return data;
}

// True only when every byte was written and the close succeeded. The close is checked because
// buffered data may first fail to flush there.
bool write_file(const char *path, const std::string &data)
{
    FILE *file = std::fopen(path, "wb");
    if (!file)
        return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), file) == data.size();
    return std::fclose(file) == 0 && ok;
}

// One length-prefixed frame, or what came before the end.
std::string read_frame(int fd)
{
    std::string data;
    char block[4096];
    for (;;) {
        // The first four bytes are a big-endian payload length N. For example, 00 00 00 0A means
        // 10 payload bytes, so the frame is complete at 14 bytes. Bytes past that which arrived in
        // the same recv are returned as well, not trimmed.
        if (data.size() >= 4) {
            const auto *p = reinterpret_cast<const unsigned char *>(data.data());
            const size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
            if (data.size() >= length + 4)
                return data;
        }
        // A closed or failed connection ends the loop with whatever has arrived, so the result may
        // be short or empty.
        const ssize_t got = recv(fd, block, sizeof block, 0);
        if (got <= 0)
            return data;
        data.append(block, static_cast<size_t>(got));
    }
}

void send_all(int fd, const std::string &data)
{
    size_t at = 0;
    while (at < data.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE. Partial
        // sends loop until everything is out, and any error stops silently.
        const ssize_t sent = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        at += static_cast<size_t>(sent);
    }
}

int listen_socket()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = daemon_address();
    // Bind is given the whole structure size, so the abstract name is all of sun_path, trailing
    // zeros included; a client must connect with the same length to reach it. Binding fails while
    // the real daemon holds that name.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        std::perror("listen");
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "record" && argc == 3) {
        const int listener = listen_socket();
        if (listener < 0)
            return 1;
        // The script can wait for "ready", which is flushed only after listen, so connections will
        // be accepted from then on.
        std::printf("ready\n");
        std::fflush(stdout);
        // Only one connection is taken; the process exits once its frame is saved.
        const int fd = accept(listener, nullptr, nullptr);
        const bool ok = fd >= 0 && write_file(argv[2], read_frame(fd));
        return ok ? 0 : 1;
    }
    if (mode == "ask" && argc == 4) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = daemon_address();
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 1;
        }
        send_all(fd, read_file(argv[2]));
        std::string reply;
        char block[4096];
        ssize_t got;
        // Reads until the daemon closes the connection, so the reply is everything it sent, not
        // one parsed frame.
        while ((got = recv(fd, block, sizeof block, 0)) > 0)
            reply.append(block, static_cast<size_t>(got));
        return !reply.empty() && write_file(argv[3], reply) ? 0 : 1;
    }
    if (mode == "serve" && argc == 3) {
        const std::string reply = read_file(argv[2]);
        const int listener = listen_socket();
        if (listener < 0 || reply.empty())
            return 1;
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            // The request is read and discarded before the kept reply goes out. Every connection
            // gets the same bytes and is then closed.
            read_frame(fd);
            send_all(fd, reply);
            close(fd);
        }
    }
    // An unknown mode or a wrong argument count ends here with exit code 2.
    std::fprintf(stderr, "usage: %s record <frame> | ask <frame> <reply> | serve <reply>\n", argv[0]);
    return 2;
}
