// Test peers of the gateway simulator: a bare UDP socket that plays the
// client (not the project's Z/IP client, which the simulator exists to check).
#pragma once

#include "sim/sim_gateway.h"
#include "sim/sim_node.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim_test {

using bytes = std::vector<uint8_t>;

class raw_client {
public:
    explicit raw_client(const std::string &address = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
        local_ = {address, ntohs(sa.sin_port)};
    }
    ~raw_client() { ::close(fd_); }
    raw_client(const raw_client &) = delete;
    raw_client &operator=(const raw_client &) = delete;

    sim::endpoint local() const { return local_; }

    void send(const sim::endpoint &to, const bytes &b)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(to.port);
        inet_pton(AF_INET, to.address.c_str(), &sa.sin_addr);
        ASSERT_EQ(::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa),
                  static_cast<ssize_t>(b.size()));
    }

    struct datagram {
        bytes data;
        sim::endpoint from;
        sim::zip_frame frame() const { return sim::parse_frame(data.data(), data.size()); }
    };

    std::optional<datagram> recv(std::chrono::milliseconds timeout)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        uint8_t buf[2048];
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&sa), &len);
        if (n < 0)
            return std::nullopt;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        return datagram{bytes(buf, buf + n), {text, ntohs(sa.sin_port)}};
    }

    // The first datagram that matches, within `timeout`; the others are
    // dropped on the way.
    std::optional<datagram> recv_until(const std::function<bool(const datagram &)> &pred,
                                       std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto d = recv(left);
            if (!d)
                return std::nullopt;
            if (pred(*d))
                return d;
        }
    }

private:
    int fd_ = -1;
    sim::endpoint local_;
};

// Generous: the suite also runs under sanitizers and load.
inline constexpr std::chrono::milliseconds answer_wait{3000};
inline constexpr std::chrono::milliseconds quiet_wait{300};

struct header {
    uint8_t flags0 = 0x80; // ACK request
    uint8_t flags1 = 0x00; // the command bit is added
    uint8_t src_ep = 0;
    uint8_t dst_ep = 0;
    bytes ext;             // header extension, total length byte first
};

// A Z/IP packet that asks for an ACK, carrying `command`.
inline bytes packet(uint8_t seq, const bytes &command, const header &h = {})
{
    bytes b = {0x23, 0x02, h.flags0, static_cast<uint8_t>(h.flags1 | 0x40 | (h.ext.empty() ? 0 : 0x80)), seq,
               h.src_ep, h.dst_ep};
    for (uint8_t c : h.ext) // not insert(): g++ 12 warns falsely on it at -O2
        b.push_back(c);
    for (uint8_t c : command)
        b.push_back(c);
    return b;
}

inline bool is_ack(const raw_client::datagram &d, uint8_t seq)
{
    auto f = d.frame();
    return f.kind == sim::frame_kind::packet && f.packet.ack_response() && f.packet.seq == seq;
}

// One node of a table: the frames set first, then a get and the answer it
// must bring.
struct class_case {
    const char *name;
    std::vector<sim::class_profile> classes;
    std::vector<bytes> sets; // sent first, each acknowledged
    bytes get;
    const char *report; // the answer to `get`; null: none
    size_t violations;  // frames the node refused
};

// A gateway with simulated nodes on 127.<net>.Y.0/24: the gateway at .1,
// node N at .N, the client at .200. Y is drawn again while the address is
// taken, so that test programs running side by side do not meet.
class node_test : public ::testing::Test {
protected:
    explicit node_test(int net) : net_(net) {}

    std::string addr(uint8_t host) const { return prefix + std::to_string(host); }

    void start(const std::vector<sim::node_profile> &nodes)
    {
        std::random_device rd;
        int rc = -1;
        for (int attempt = 0; attempt < 20 && rc != 0; ++attempt) {
            prefix = "127." + std::to_string(net_) + "." + std::to_string(1 + rd() % 250) + ".";
            sim::gateway_config cfg;
            cfg.address = addr(1);
            cfg.port = 0;
            gw = std::make_unique<sim::gateway>(cfg);
            rc = gw->start();
            if (rc == 0) {
                model = std::make_unique<sim::node_model>(*gw);
                rc = model->add(nodes);
                if (rc != 0) {
                    gw->stop();
                    model.reset();
                }
            }
        }
        ASSERT_EQ(rc, 0) << gw->last_error();
        client = std::make_unique<raw_client>(addr(200));
    }

    void TearDown() override
    {
        if (gw)
            gw->stop();
        model.reset();
    }

    sim::endpoint node(uint8_t id) const { return gw->node(id).value_or(sim::endpoint{}); }

    // Sends an ACK-requested packet to node `id` and returns its ACK.
    void expect_ack(uint8_t id, uint8_t seq, const bytes &command, const header &h = {})
    {
        client->send(node(id), packet(seq, command, h));
        auto got = client->recv_until([seq](const auto &d) { return is_ack(d, seq); }, answer_wait);
        ASSERT_TRUE(got) << "no ACK for " << sim::hex_text(command);
        EXPECT_EQ(got->from, node(id));
    }

    // Each case on a node of its own (2, 3, ...): its sets acknowledged, its
    // get answered with its report (or with nothing), the refused frames
    // counted as they add up.
    template <size_t N> void run_class_cases(const class_case (&cases)[N])
    {
        std::vector<sim::node_profile> nodes;
        uint8_t id = 2;
        for (const class_case &c : cases) {
            sim::node_profile p;
            p.node_id = id++;
            p.classes = c.classes;
            nodes.push_back(p);
        }
        ASSERT_NO_FATAL_FAILURE(start(nodes));

        id = 2;
        uint8_t seq = 1;
        size_t violations = 0;
        for (const class_case &c : cases) {
            SCOPED_TRACE(c.name);
            for (const bytes &set : c.sets)
                ASSERT_NO_FATAL_FAILURE(expect_ack(id, seq++, set));
            client->send(node(id), packet(seq++, c.get));
            auto r = client->recv_until(
                [&](const auto &d) { return d.from == node(id) && !d.frame().packet.ack_response(); },
                c.report ? answer_wait : quiet_wait);
            if (c.report) {
                ASSERT_TRUE(r);
                EXPECT_EQ(sim::hex_text(r->frame().packet.command), c.report);
            } else {
                EXPECT_FALSE(r) << sim::hex_text(r->frame().packet.command);
            }
            violations += c.violations;
            EXPECT_EQ(model->violations().size(), violations);
            EXPECT_EQ(model->commands(id).size(), c.sets.size() + 1);
            id++;
        }
    }

    std::string prefix;
    std::unique_ptr<sim::gateway> gw;
    std::unique_ptr<sim::node_model> model;
    std::unique_ptr<raw_client> client;

private:
    int net_;
};

} // namespace sim_test
