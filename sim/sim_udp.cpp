/*
 * Runs IPv4 UDP sockets and a queue of timed tasks on one poll thread. open binds a socket, stores
 * it under sockets_mu_ and writes to the eventfd so that the next poll round includes it. Socket
 * ids are indices into sockets_, which only grows, so an id stays valid and stop marks closed
 * slots with fd -1. Each loop round polls the eventfd and the polled sockets, with a timeout set
 * by the earliest task. It then drains the readable sockets and runs the tasks that are due. The
 * loss setting is applied through lose() both in send and in drain.
 */
#include "sim/sim_udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace sim {

namespace {

// Large enough to see an oversized datagram whole, so that the recorder
// shows its real length instead of a silently cut one.
constexpr size_t rx_buffer_size = 65536;
// Datagrams read from one socket per poll round, so one flooded socket
// cannot starve the others or the delayed tasks.
constexpr int max_reads_per_round = 64;

// Fails for anything inet_pton does not read as dotted IPv4; the port goes in network byte order.
bool to_sockaddr(const endpoint &ep, sockaddr_in &sa)
{
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ep.port);
    return inet_pton(AF_INET, ep.address.c_str(), &sa.sin_addr) == 1;
}

std::string address_text(const in_addr &a)
{
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// The kernel stamps on the wall clock; the records keep steady time. The
// datagram's age is the same on both, and a wall clock stepped since the
// stamp only makes it look as if it had just arrived.
std::chrono::steady_clock::time_point steady_of(const timespec &stamp, std::chrono::steady_clock::time_point now)
{
    // The age is the wall time now minus the stamp. With wall 100.200 s and stamp 100.050 s the
    // age is 150 ms, and the result is now - 150 ms. A negative nanosecond difference is absorbed
    // by the seconds term.
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const auto age = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                     std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
    if (age <= std::chrono::nanoseconds::zero() || age > std::chrono::minutes(1))
        return now;
    return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
}

} // namespace

udp_transport::udp_transport() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

udp_transport::~udp_transport()
{
    stop();
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

int udp_transport::open(const std::string &address, uint16_t port, bool polled, std::string *error)
{
    // Builds the error text, closes a socket already created and returns -err, so every failure
    // path releases what it opened.
    auto fail = [&](const char *what, int err, int fd) {
        if (error)
            *error = std::string(what) + " " + address + ":" + std::to_string(port) + ": " + std::strerror(err);
        if (fd >= 0)
            ::close(fd);
        return -err;
    };
    sockaddr_in sa;
    if (!to_sockaddr({address, port}, sa))
        return fail("bad address", EINVAL, -1);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket", errno, -1);
    int one = 1;
    // IP_PKTINFO supplies the header destination address and SO_TIMESTAMPNS the kernel's receive
    // stamp; drain reads both from the control data.
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0)
        return fail("IP_PKTINFO", errno, fd);
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0)
        return fail("SO_TIMESTAMPNS", errno, fd);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return fail("bind", errno, fd);
    // With port 0 the system picks the port, and only getsockname tells which one; the stored
    // endpoint holds the real port.
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return fail("getsockname", errno, fd);

    int id;
    {
        std::lock_guard lock(sockets_mu_);
        // The id is the slot's index. The wake that follows makes a blocked poll rebuild its list
        // and start watching the new socket.
        sockets_.push_back({fd, {address, ntohs(sa.sin_port)}, polled});
        id = static_cast<int>(sockets_.size() - 1);
    }
    wake();
    return id;
}

int udp_transport::find(const std::string &address) const
{
    std::lock_guard lock(sockets_mu_);
    // Closed slots are skipped, so find returns -1 once stop has run; with two sockets on one
    // address the first wins.
    for (size_t i = 0; i < sockets_.size(); i++)
        if (sockets_[i].fd >= 0 && sockets_[i].local.address == address)
            return static_cast<int>(i);
    return -1;
}

endpoint udp_transport::local(int id) const
{
    std::lock_guard lock(sockets_mu_);
    if (id < 0 || static_cast<size_t>(id) >= sockets_.size())
        return {};
    return sockets_[id].local;
}

void udp_transport::set_loss(unsigned percent, uint32_t seed)
{
    std::lock_guard lock(loss_mu_);
    loss_gen_.seed(seed);
    // Values above 100 are clamped to 100. Reseeding on each call makes the drop pattern repeat
    // for the same seed.
    loss_.store(percent < 100 ? percent : 100);
}

udp_transport::loss_counts udp_transport::dropped() const
{
    std::lock_guard lock(loss_mu_);
    return dropped_;
}

bool udp_transport::lose(uint64_t loss_counts::*count)
{
    // When loss is off, the common case, this returns without taking the lock. Otherwise a draw
    // from 0 to 99 below percent drops the datagram: with 30, thirty of the hundred values drop.
    const unsigned percent = loss_.load();
    if (percent == 0)
        return false;
    std::lock_guard lock(loss_mu_);
    const bool lost = percent >= 100 || std::uniform_int_distribution<unsigned>(0, 99)(loss_gen_) < percent;
    if (lost)
        dropped_.*count += 1;
    return lost;
}

int udp_transport::send(int id, const endpoint &to, const uint8_t *data, size_t length)
{
    sockaddr_in sa;
    if (!to_sockaddr(to, sa))
        return -EINVAL;
    if (lose(&loss_counts::sent))
        return 0;
    // Held across sendto so that stop cannot close the descriptor under us;
    // the socket is non-blocking, so this is short.
    std::lock_guard lock(sockets_mu_);
    // An unknown id or a slot closed by stop gives -ENOTCONN.
    if (id < 0 || static_cast<size_t>(id) >= sockets_.size() || sockets_[id].fd < 0)
        return -ENOTCONN;
    ssize_t n = ::sendto(sockets_[id].fd, data, length, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    if (n < 0)
        return -errno;
    // A datagram that sendto takes only in part is reported as -EMSGSIZE.
    return static_cast<size_t>(n) == length ? 0 : -EMSGSIZE;
}

void udp_transport::schedule(std::chrono::milliseconds delay, std::function<void()> task)
{
    {
        std::lock_guard lock(tasks_mu_);
        // Tasks are keyed by due time. Tasks due at the same instant run in the order they were
        // scheduled, because the multimap inserts at the end of the equal range. The wake makes
        // poll recompute its timeout for a task earlier than the current one.
        tasks_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    wake();
}

int udp_transport::start(receive_fn on_receive)
{
    // thread_ stays joinable after the loop has ended on a poll error, so a second start also
    // fails until stop has joined it.
    if (running_.load() || thread_.joinable())
        return -EALREADY;
    if (wake_fd_ < 0)
        return -EMFILE;
    on_receive_ = std::move(on_receive);
    rx_buffer_.resize(rx_buffer_size);
    stop_requested_.store(false);
    running_.store(true);
    thread_ = std::thread([this] { loop(); });
    return 0;
}

void udp_transport::stop()
{
    // Order matters: set the flag, wake, and join before clearing tasks and closing descriptors.
    // This way drain never reads a descriptor that stop has already closed.
    stop_requested_.store(true);
    wake();
    if (thread_.joinable())
        thread_.join();
    running_.store(false);
    {
        std::lock_guard lock(tasks_mu_);
        tasks_.clear();
    }
    {
        std::lock_guard lock(sockets_mu_);
        for (socket_rec &s : sockets_) {
            if (s.fd >= 0)
                ::close(s.fd);
            s.fd = -1;
        }
    }
}

void udp_transport::wake()
{
    if (wake_fd_ < 0)
        return;
    uint64_t one = 1;
    // A full counter still wakes the loop; nothing to do on failure.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

std::chrono::milliseconds udp_transport::time_to_next_task()
{
    using namespace std::chrono;
    constexpr milliseconds idle{500};
    std::lock_guard lock(tasks_mu_);
    if (tasks_.empty())
        return idle;
    // duration_cast truncates, so 1 ms is added to keep poll from waking just before the due time
    // and spinning. A task due in 2.4 ms gives 2 + 1 = 3 ms. The timeout never exceeds 500 ms.
    auto left = duration_cast<milliseconds>(tasks_.begin()->first - steady_clock::now()) + milliseconds(1);
    if (left < milliseconds(0))
        return milliseconds(0);
    return left < idle ? left : idle;
}

void udp_transport::run_due_tasks()
{
    // Each task is popped under the lock and run with the lock released, so a task may schedule
    // another; one that is already due runs in this same call.
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(tasks_mu_);
            if (tasks_.empty() || tasks_.begin()->first > std::chrono::steady_clock::now())
                return;
            task = std::move(tasks_.begin()->second);
            tasks_.erase(tasks_.begin());
        }
        // A task popped after stop was requested is dropped without running.
        if (stop_requested_.load())
            return;
        task();
    }
}

void udp_transport::drain(int id)
{
    int fd;
    endpoint local;
    {
        std::lock_guard lock(sockets_mu_);
        // The descriptor is copied under the lock. Only stop closes it, and only after joining
        // this thread.
        fd = sockets_[id].fd;
        local = sockets_[id].local;
    }
    for (int i = 0; i < max_reads_per_round && !stop_requested_.load(); i++) {
        sockaddr_in from{};
        alignas(cmsghdr) char control[256];
        iovec iov{rx_buffer_.data(), rx_buffer_.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // A failed read still uses one of the 64 reads for this round.
            continue; // a pending socket error is consumed by the read
        }
        // A dropped datagram has already been read off the socket, so it is gone rather than
        // delayed.
        if (lose(&loss_counts::received))
            continue;
        // Without IP_PKTINFO the destination defaults to the bound address, and without a stamp
        // the arrival time defaults to now.
        std::string to = local.address;
        arrival_ = std::chrono::steady_clock::now();
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                to = address_text(info.ipi_addr);
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                arrival_ = steady_of(ts, arrival_);
            }
        }
        endpoint src{address_text(from.sin_addr), ntohs(from.sin_port)};
        if (on_receive_)
            on_receive_(id, rx_buffer_.data(), static_cast<size_t>(n), src, to);
    }
}

void udp_transport::loop()
{
    std::vector<pollfd> fds;
    std::vector<int> ids;
    while (!stop_requested_.load()) {
        fds.clear();
        ids.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        ids.push_back(-1);
        {
            std::lock_guard lock(sockets_mu_);
            for (size_t i = 0; i < sockets_.size(); i++) {
                if (sockets_[i].polled && sockets_[i].fd >= 0) {
                    fds.push_back({sockets_[i].fd, POLLIN, 0});
                    ids.push_back(static_cast<int>(i));
                }
            }
        }
        int rc = ::poll(fds.data(), fds.size(), static_cast<int>(time_to_next_task().count()));
        // Any poll error other than EINTR ends the loop and clears running_; the thread is left
        // for stop to join.
        if (rc < 0 && errno != EINTR)
            break;
        if (rc > 0) {
            if (fds[0].revents & POLLIN) {
                uint64_t count;
                // Reading the eventfd resets its counter to zero, so the next poll blocks again
                // until a new wake.
                [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
            }
            for (size_t i = 1; i < fds.size(); i++)
                if (fds[i].revents & (POLLIN | POLLERR))
                    drain(ids[i]);
        }
        // Due tasks run on every round, whether poll returned because of a timeout or because of
        // data.
        run_due_tasks();
    }
    running_.store(false);
}

} // namespace sim
