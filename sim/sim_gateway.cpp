/*
 * Simulates the gateway's UDP side. There is one socket for the gateway itself (node 0) and one
 * per node address, all bound to the same port, with maps between socket ids and node ids under
 * state_mu_. Each datagram passes through transport_, and through dtls_ when a PSK is configured,
 * into on_datagram. on_datagram records the frame, then holds it for a sleeping node, fails it for
 * an unreachable node, answers it by policy_, or hands it to handlers. Every outgoing frame goes
 * through transmit, which sends and records it under rec_mu_ so that received(), sent() and
 * wait_for see it, and observers hear of it afterwards. Node behaviour comes from an optional
 * node_layer under layer_mu_, whose generation counter cancels tasks posted for an earlier layer.
 */
#include "sim/sim_gateway.h"

#include <cerrno>

namespace sim {

std::string node_loopback_address(uint8_t node_id) { return "127.0.0." + std::to_string(node_id); }

gateway::gateway(gateway_config config) : config_(std::move(config)) {}

gateway::~gateway() { stop(); }

std::string gateway::last_error() const
{
    std::lock_guard lock(state_mu_);
    return last_error_;
}

int gateway::start()
{
    // exchange makes start a one-shot call, even after a failure or a stop.
    if (started_.exchange(true)) {
        std::lock_guard lock(state_mu_);
        last_error_ = "gateway already started";
        return -EALREADY;
    }
    std::string error;
    int gw = transport_.open(config_.address, config_.port, true, &error);
    if (gw < 0) {
        std::lock_guard lock(state_mu_);
        last_error_ = error;
        return gw;
    }
    // The port is read from the bound socket, so a configured port of 0 yields the port that was
    // picked, and every node socket then shares that port.
    port_.store(transport_.local(gw).port);
    {
        std::lock_guard lock(state_mu_);
        gateway_socket_ = gw;
        // The gateway's own socket maps to node 0.
        socket_nodes_[gw] = 0;
    }
    for (const node_address &n : config_.nodes) {
        int rc = add_node(n.node_id, n.address);
        if (rc < 0) {
            // add_node has already set last_error_, so only the transport is stopped here.
            transport_.stop();
            return rc;
        }
    }
    if (!config_.dtls_psk.empty()) {
        dtls_ = std::make_unique<dtls_layer>(transport_);
        int drc = dtls_->configure(config_.dtls_psk, &error);
        if (drc < 0) {
            transport_.stop();
            std::lock_guard lock(state_mu_);
            last_error_ = error;
            return drc;
        }
        dtls_->start();
    }
    auto deliver = [this](int id, const uint8_t *data, size_t length, const endpoint &from, const std::string &to) {
        on_datagram(id, data, length, from, to);
    };
    // When DTLS is on, each raw datagram goes to dtls_->on_wire, which is given deliver to pass
    // data on into on_datagram.
    int rc = transport_.start([this, deliver](int id, const uint8_t *data, size_t length, const endpoint &from,
                                              const std::string &to) {
        if (dtls_)
            dtls_->on_wire(id, data, length, from, to, deliver);
        else
            deliver(id, data, length, from, to);
    });
    if (rc < 0) {
        transport_.stop();
        std::lock_guard lock(state_mu_);
        last_error_ = "cannot start the loop thread";
        return rc;
    }
    return 0;
}

void gateway::stop() { transport_.stop(); }

endpoint gateway::address() const { return {config_.address, port_.load()}; }

std::optional<endpoint> gateway::node(uint8_t node_id) const
{
    int id = socket_of(node_id);
    // The gateway's own socket is not reported as a node.
    if (id < 0 || node_id == 0)
        return std::nullopt;
    return transport_.local(id);
}

int gateway::add_node(uint8_t node_id, const std::string &address)
{
    const std::string addr = address.empty() ? node_loopback_address(node_id) : address;
    // 0 and foreign_node_id are reserved: node_of uses 0 for the gateway socket and
    // foreign_node_id for sockets it does not know.
    if (node_id == 0 || node_id == foreign_node_id) {
        std::lock_guard lock(state_mu_);
        last_error_ = "node id " + std::to_string(node_id) + " cannot have an address";
        return -EINVAL;
    }
    {
        std::lock_guard lock(state_mu_);
        if (node_sockets_.count(node_id)) {
            last_error_ = "node " + std::to_string(node_id) + " already has an address";
            return -EEXIST;
        }
    }
    std::string error;
    // Each node socket binds the gateway's port on the node's own address.
    int id = transport_.open(addr, port_.load(), true, &error);
    std::lock_guard lock(state_mu_);
    if (id < 0) {
        last_error_ = error;
        return id;
    }
    node_sockets_[node_id] = id;
    socket_nodes_[id] = node_id;
    return 0;
}

int gateway::socket_of(uint8_t node_id) const
{
    std::lock_guard lock(state_mu_);
    if (node_id == 0)
        return gateway_socket_;
    auto it = node_sockets_.find(node_id);
    return it == node_sockets_.end() ? -1 : it->second;
}

uint8_t gateway::node_of(int socket_id) const
{
    std::lock_guard lock(state_mu_);
    auto it = socket_nodes_.find(socket_id);
    // Sockets missing from the map, such as those opened by foreign_socket, report
    // foreign_node_id.
    return it == socket_nodes_.end() ? foreign_node_id : it->second;
}

int gateway::foreign_socket(const std::string &address)
{
    // A socket already open at this address is reused.
    int id = transport_.find(address);
    if (id >= 0)
        return id;
    // Port 0: parallel tests may all answer "from elsewhere" through the same
    // third address; only the address matters to the client.
    std::string error;
    id = transport_.open(address, 0, false, &error);
    if (id < 0) {
        std::lock_guard lock(state_mu_);
        last_error_ = error;
    }
    return id;
}

std::optional<endpoint> gateway::last_client() const
{
    std::lock_guard lock(state_mu_);
    return last_client_;
}

void gateway::set_observer(std::function<void(const recorded_frame &)> observer)
{
    std::lock_guard lock(observer_mu_);
    observer_ = std::move(observer);
}

int gateway::add_observer(std::function<void(const recorded_frame &)> observer)
{
    std::lock_guard lock(observer_mu_);
    const int id = next_observer_id_++;
    observers_[id] = std::move(observer);
    return id;
}

void gateway::remove_observer(int id)
{
    std::lock_guard lock(observer_mu_);
    observers_.erase(id);
}

// Both the single observer and every added observer are called while observer_mu_ is held.
void gateway::notify(const recorded_frame &rec)
{
    std::lock_guard lock(observer_mu_);
    if (observer_)
        observer_(rec);
    for (const auto &kv : observers_)
        kv.second(rec);
}

// The caller holds rec_mu_. Indexes keep counting per direction after trimming and after
// clear_records, so a from_index stays meaningful. For example, with max_records of 3, the fourth
// received frame gets index 3 and pushes out index 0.
void gateway::push_record(recorded_frame &rec)
{
    auto &list = rec.dir == direction::received ? received_ : sent_;
    rec.index = rec.dir == direction::received ? next_rx_index_++ : next_tx_index_++;
    list.push_back(rec);
    while (list.size() > config_.max_records)
        list.pop_front();
}

void gateway::record(recorded_frame rec)
{
    {
        std::lock_guard lock(rec_mu_);
        push_record(rec);
    }
    // Waiters are woken, and observers called, only after rec_mu_ has been released.
    rec_cv_.notify_all();
    notify(rec);
}

int gateway::transmit(int socket_id, const endpoint &to, const std::vector<uint8_t> &bytes)
{
    if (bytes.empty())
        return -EINVAL;
    recorded_frame rec;
    rec.dir = direction::sent;
    rec.bytes = bytes;
    rec.peer = to;
    rec.local = transport_.local(socket_id);
    rec.node_id = node_of(socket_id);
    rec.frame = parse_frame(bytes.data(), bytes.size());
    {
        // Sent and recorded under one lock: whoever has seen the datagram
        // arrive finds it in sent() as well.
        std::lock_guard lock(rec_mu_);
        // The timestamp is taken under the lock, just before the send.
        rec.time = std::chrono::steady_clock::now();
        int rc = dtls_ ? dtls_->send(socket_id, to, bytes.data(), bytes.size())
                       : transport_.send(socket_id, to, bytes.data(), bytes.size());
        // A frame that failed to send is not recorded.
        if (rc < 0)
            return rc;
        push_record(rec);
    }
    rec_cv_.notify_all();
    notify(rec);
    return 0;
}

void gateway::on_datagram(int socket_id, const uint8_t *data, size_t length, const endpoint &from,
                          const std::string &to_address)
{
    recorded_frame rec;
    rec.dir = direction::received;
    rec.bytes.assign(data, data + length);
    rec.peer = from;
    // The local side is the address the datagram was sent to, paired with this socket's port.
    rec.local = {to_address, transport_.local(socket_id).port};
    rec.node_id = node_of(socket_id);
    rec.time = transport_.arrival();
    rec.frame = parse_frame(data, length);
    {
        std::lock_guard lock(state_mu_);
        // Every datagram updates last_client_, whatever kind it is. send_packet and send_raw use
        // it as the default destination.
        last_client_ = from;
    }

    const zip_frame &f = rec.frame;
    std::optional<decision> d;
    bool lost = false;
    // A frame for a sleeping node is the gateway's to keep, whatever the test
    // policy says: the node cannot be reached, so nothing is acknowledged yet.
    // A critical option it does not understand is refused at once, as for
    // any other frame.
    const bool held = f.kind == frame_kind::packet && f.packet.has_command() && !f.packet.ack_response() &&
                      !f.packet.nack() && !f.packet.first_unsupported_critical(config_.known_options) &&
                      node_asleep(rec.node_id);
    if (held) {
        // Only a frame that asks for an ACK is marked as answered with NACK waiting.
        if (f.packet.ack_request()) {
            rec.applied = reply::nack_waiting;
            rec.copy = 1;
        }
    } else if (f.kind == frame_kind::packet && f.packet.has_command() && !f.packet.ack_response() &&
               !f.packet.nack() && node_unreachable(rec.node_id)) {
        // Every transmission to the node fails, whatever the test policy
        // says: the sender gets a NACK and the node never sees the frame.
        lost = true;
        if (f.packet.ack_request()) {
            d = decision{behaviour::nack(), 1};
            rec.applied = reply::nack;
            rec.copy = 1;
        }
    } else if (f.kind == frame_kind::packet && f.packet.ack_request()) {
        d = policy_.decide(from, to_address, f.packet.seq, data, length, rec.time);
        rec.applied = d->b.kind;
        rec.copy = d->copy;
    }
    // Recorded before anything is answered, so a client that has seen the
    // answer finds the frame in the record.
    const uint8_t node_id = rec.node_id;
    const zip_packet packet = f.packet;
    const frame_kind kind = f.kind;
    const uint8_t ka_flags = f.keep_alive_flags;
    record(std::move(rec));

    if (held) {
        // A real gateway queues the frame for the node's next wake-up and
        // answers "NACK waiting" with the expected delay: the frame is not
        // delivered yet (an ACK would say it is) nor lost (a NACK), and the
        // client reports it as queued for a sleeping node. The frame's own ACK
        // follows under its sequence number once the node has woken up and
        // taken it (deliver_held).
        uint32_t delay_s = 0;
        {
            std::lock_guard lock(layer_mu_);
            command_context ctx{packet, from, to_address, node_id};
            // Without a layer, the delay reported is 0.
            delay_s = layer_ ? layer_->hold(ctx) : 0;
        }
        // A held frame that did not ask for an ACK gets no answer at all.
        if (packet.ack_request())
            transmit(socket_id, from, build_nack_waiting(packet, delay_s));
    } else if (kind == frame_kind::packet) {
        if (d)
            answer(socket_id, packet, from, node_id, *d);
        else if (!lost && !packet.ack_response() && !packet.nack())
            send_replies(socket_id, from, run_handlers(socket_id, packet, from, node_id));
    } else if (kind == frame_kind::keep_alive && (ka_flags & keep_alive_ack_request) &&
               answer_keep_alives_.load()) {
        transmit(socket_id, from, build_keep_alive(keep_alive_ack_response));
    }
}

void gateway::answer_positive(int socket_id, const zip_packet &p, const endpoint &from)
{
    // The option error goes out instead of the ACK.
    if (const zip_option *refused = p.first_unsupported_critical(config_.known_options)) {
        // A gateway does not act on a command whose critical option it does
        // not understand.
        transmit(socket_id, from, build_option_error(p, *refused));
        return;
    }
    transmit(socket_id, from, build_ack(p));
}

void gateway::answer(int socket_id, const zip_packet &p, const endpoint &from, uint8_t node_id, const decision &d)
{
    const behaviour &b = d.b;
    const bool refused = p.first_unsupported_critical(config_.known_options) != nullptr;
    // Handlers run once per frame, when it is first acknowledged, and before
    // the ACK leaves, so a client that has its ACK knows the handler ran; their
    // replies follow the ACK on the wire.
    auto ack_and_handle = [this, socket_id, p, from, node_id, refused](int ack_socket, bool first) {
        std::vector<handler_reply> replies;
        if (first && !refused)
            replies = run_handlers(socket_id, p, from, node_id);
        answer_positive(ack_socket, p, from);
        send_replies(socket_id, from, replies);
    };
    switch (b.kind) {
    case reply::ack:
        // Retransmissions are ACKed again without running the handlers again.
        ack_and_handle(socket_id, d.copy == 1);
        break;
    case reply::drop_first:
        // The first drop_copies copies get nothing. For example, with drop_copies = 2, copies 1
        // and 2 are silent, copy 3 is ACKed and runs the handlers, and copy 4 is only ACKed.
        if (d.copy > b.drop_copies)
            ack_and_handle(socket_id, d.copy == b.drop_copies + 1);
        break;
    case reply::silent:
        break;
    case reply::nack:
        transmit(socket_id, from, build_nack(p));
        break;
    case reply::nack_waiting:
        transmit(socket_id, from, build_nack_waiting(p, b.expected_delay_s));
        // Every copy gets the NACK waiting, and only the first copy, when given a positive delay,
        // schedules the later ACK and the handlers.
        if (d.copy == 1 && b.delay.count() > 0)
            transport_.schedule(b.delay, [ack_and_handle, socket_id] { ack_and_handle(socket_id, true); });
        break;
    case reply::late_ack:
        // Later copies of the frame get no answer at all.
        if (d.copy == 1)
            transport_.schedule(b.delay, [ack_and_handle, socket_id] { ack_and_handle(socket_id, true); });
        break;
    case reply::ack_from_other: {
        // The ACK leaves from a socket at the other address, while the handlers' replies still
        // leave from socket_id. If that socket cannot be opened, nothing is sent.
        int other = foreign_socket(b.other_address);
        if (other >= 0)
            ack_and_handle(other, d.copy == 1);
        break;
    }
    }
}

std::vector<gateway::handler_reply> gateway::run_handlers(int socket_id, const zip_packet &p, const endpoint &from,
                                                          uint8_t node_id)
{
    std::vector<handler_reply> out;
    if (!p.has_command() || p.command.empty())
        return out;
    command_context ctx{p, from, transport_.local(socket_id).address, node_id};
    std::vector<command_reply> replies;
    {
        std::lock_guard lock(layer_mu_);
        // The node layer handles only the nodes it serves. The gateway itself and all other nodes
        // go to handlers_.
        if (layer_ && node_id != 0 && layer_->serves(node_id))
            replies = layer_->handle(ctx);
        else
            replies = handlers_.dispatch(ctx);
    }
    for (command_reply &r : replies) {
        packet_spec s;
        // Each reply uses the gateway's own sequence counter and the request's security. The
        // endpoints are swapped, and the top bit of the request's source endpoint is cleared.
        s.flags0 = r.ack_request ? flag0_ack_request : 0;
        s.secure = p.secure();
        s.seq = own_seq_.fetch_add(1);
        s.src_ep = p.dst_ep();
        s.dst_ep = p.src_ep & 0x7F;
        s.command = std::move(r.command);
        s.options = std::move(r.options);
        out.push_back({build_packet(s), r.delay});
    }
    return out;
}

void gateway::send_replies(int socket_id, const endpoint &from, const std::vector<handler_reply> &replies)
{
    for (const handler_reply &r : replies) {
        // A delayed reply carries its own copy of the bytes into the scheduled task.
        if (r.delay.count() > 0)
            transport_.schedule(r.delay, [this, socket_id, from, bytes = r.bytes] { transmit(socket_id, from, bytes); });
        else
            transmit(socket_id, from, r.bytes);
    }
}

bool gateway::node_asleep(uint8_t node_id) const
{
    if (node_id == 0 || node_id == foreign_node_id)
        return false;
    std::lock_guard lock(layer_mu_);
    return layer_ && layer_->serves(node_id) && layer_->asleep(node_id);
}

bool gateway::node_unreachable(uint8_t node_id) const
{
    if (node_id == 0 || node_id == foreign_node_id)
        return false;
    std::lock_guard lock(layer_mu_);
    return layer_ && layer_->serves(node_id) && layer_->unreachable(node_id);
}

void gateway::set_node_layer(node_layer *layer)
{
    std::lock_guard lock(layer_mu_);
    layer_ = layer;
    // Bumping the generation makes every task posted for the earlier layer do nothing.
    layer_generation_++;
}

void gateway::post_node_task(std::chrono::milliseconds delay, std::function<void()> task)
{
    uint64_t generation;
    {
        std::lock_guard lock(layer_mu_);
        generation = layer_generation_;
    }
    // The task runs with layer_mu_ held, and only if the layer has not been replaced since the
    // task was posted.
    transport_.schedule(delay, [this, generation, task = std::move(task)] {
        std::lock_guard lock(layer_mu_);
        if (layer_generation_ == generation)
            task();
    });
}

int gateway::deliver_held(uint8_t node_id, const zip_packet &p, const endpoint &from)
{
    int id = socket_of(node_id);
    if (id < 0 || node_id == 0)
        return -ENOENT;
    // Same order as ack_and_handle: handlers, then ACK, then replies. Held frames were already
    // screened for unsupported critical options in on_datagram.
    std::vector<handler_reply> replies = run_handlers(id, p, from, node_id);
    if (p.ack_request())
        answer_positive(id, p, from);
    send_replies(id, from, replies);
    return 0;
}

int gateway::send_packet(const own_packet &p)
{
    int id = socket_of(p.from_node);
    if (id < 0)
        return -ENOENT;
    // The destination defaults to the last client heard from; with neither, the call fails with
    // -ENOTCONN.
    std::optional<endpoint> to = p.to ? p.to : last_client();
    if (!to)
        return -ENOTCONN;
    packet_spec s;
    s.flags0 = p.ack_request ? flag0_ack_request : 0;
    s.secure = p.secure;
    s.more_info = p.more_info;
    s.seq = p.seq ? *p.seq : own_seq_.fetch_add(1);
    s.src_ep = p.src_ep;
    s.dst_ep = p.dst_ep;
    s.bit_address = p.bit_address;
    s.options = p.options;
    s.command = p.command;
    std::vector<uint8_t> bytes = build_packet(s);
    if (bytes.empty())
        return -EINVAL;
    int rc = transmit(id, *to, bytes);
    // On success, the sequence number used is returned, so the caller can pass it to
    // wait_for_answer.
    return rc < 0 ? rc : s.seq;
}

int gateway::send_keep_alive(uint8_t from_node, std::optional<endpoint> to)
{
    return send_raw(build_keep_alive(keep_alive_ack_request), from_node, std::move(to));
}

int gateway::send_raw(const std::vector<uint8_t> &bytes, uint8_t from_node, std::optional<endpoint> to)
{
    int id = socket_of(from_node);
    if (id < 0)
        return -ENOENT;
    if (!to)
        to = last_client();
    if (!to)
        return -ENOTCONN;
    return transmit(id, *to, bytes);
}

sim::dtls_stats gateway::dtls_stats() const { return dtls_ ? dtls_->stats() : sim::dtls_stats{}; }

std::vector<recorded_frame> gateway::received() const
{
    std::lock_guard lock(rec_mu_);
    return {received_.begin(), received_.end()};
}

std::vector<recorded_frame> gateway::sent() const
{
    std::lock_guard lock(rec_mu_);
    return {sent_.begin(), sent_.end()};
}

uint64_t gateway::next_index() const
{
    std::lock_guard lock(rec_mu_);
    // Passing this value as from_index waits only for frames that arrive after this moment.
    return next_rx_index_;
}

void gateway::clear_records()
{
    std::lock_guard lock(rec_mu_);
    // The index counters are left as they are.
    received_.clear();
    sent_.clear();
}

std::optional<recorded_frame> gateway::wait_for(const frame_predicate &pred, std::chrono::milliseconds timeout,
                                                uint64_t from_index) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(rec_mu_);
    // Frames already tested are skipped on later wakeups, so pred runs again only on frames that
    // are new.
    uint64_t checked_up_to = 0; // frames below this index were already tested
    for (;;) {
        for (const recorded_frame &r : received_) {
            if (r.index < from_index || r.index < checked_up_to)
                continue;
            if (pred(r))
                return r;
        }
        checked_up_to = next_rx_index_;
        // Any recorded frame wakes this wait, including sent frames. The loop then retests only
        // frames that arrived since the last pass.
        if (rec_cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // At the timeout, frames that arrived since the last pass get one final check.
            for (const recorded_frame &r : received_)
                if (r.index >= from_index && r.index >= checked_up_to && pred(r))
                    return r;
            return std::nullopt;
        }
    }
}

std::optional<recorded_frame> gateway::wait_for_answer(uint8_t seq, std::chrono::milliseconds timeout,
                                                       uint64_t from_index) const
{
    return wait_for(
        [seq](const recorded_frame &r) {
            const zip_frame &f = r.frame;
            // A match is an ACK response or a NACK carrying seq that does not itself ask for an
            // ACK.
            return f.kind == frame_kind::packet && !f.packet.ack_request() && f.packet.seq == seq &&
                   (f.packet.ack_response() || f.packet.nack());
        },
        timeout, from_index);
}

std::optional<recorded_frame> gateway::wait_for_keep_alive_ack(std::chrono::milliseconds timeout,
                                                               uint64_t from_index) const
{
    return wait_for(
        [](const recorded_frame &r) {
            return r.frame.kind == frame_kind::keep_alive && (r.frame.keep_alive_flags & keep_alive_ack_response);
        },
        timeout, from_index);
}

std::optional<recorded_frame> gateway::wait_for_command(uint8_t cmd_class, uint8_t command,
                                                        std::chrono::milliseconds timeout, uint64_t from_index) const
{
    return wait_for(
        [cmd_class, command](const recorded_frame &r) {
            const std::vector<uint8_t> &c = r.frame.packet.command;
            return r.frame.kind == frame_kind::packet && c.size() >= 2 && c[0] == cmd_class && c[1] == command;
        },
        timeout, from_index);
}

} // namespace sim
