// zipgw-sim: the Z/IP gateway simulator as a program, for the demo.
// Plays the gateway with its network-management answers and its own node
// (what a client asks while it learns who the gateway is), and nodes with
// their own addresses (simulated nodes when given a profile), until SIGTERM
// or SIGINT, and logs every frame in one line on standard output. With
// --control a test script makes the nodes act when it likes (sim_control.h).

#include "sim/sim_control.h"
#include "sim/sim_gateway.h"
#include "sim/sim_gw_app.h"
#include "sim/sim_nm.h"
#include "sim/sim_node.h"
#include "sim/sim_record.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set only by the signal handler and polled by the main loop every 100 ms. Once it turns true, the
// loop ends and main shuts the program down in order.
std::atomic<bool> g_stop{false};
// A signal handler may only touch atomics that take no lock, so the build fails on any platform
// where atomic<bool> would need one.
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Only raises the flag. Stopping the control channel and the gateway is left to main, outside the
// handler.
extern "C" void on_signal(int) { g_stop.store(true); }

// Joins the built-in profile names with ", " for the message about a bad --profile. The separator
// is skipped before the first name.
std::string profile_names()
{
    std::string names;
    for (const std::string &n : sim::builtin_profile_names())
        names += (names.empty() ? "" : ", ") + n;
    return names;
}

// A set names its nodes one by one, or fills a range of node ids with
// profiles taken in turn.
struct profile_fill {
    // A from of 0 means the set has no fill. Both set_nodes and profile_set_lines test from != 0
    // before reading to or cycle.
    uint8_t from = 0;
    uint8_t to = 0;
    std::initializer_list<const char *> cycle;
};

struct profile_set {
    const char *name;
    std::initializer_list<std::pair<uint8_t, const char *>> nodes;
    profile_fill fill{};
};

// The small network of the demo: a switch, a battery sensor that sleeps and
// a basic node. "full" adds the lights, the meter, the sensors, the
// thermostat, the lock and the garage door; it is a set of its own because
// the demo's runs (and the tests that add their own nodes from .5 on to it)
// have addresses for nodes 2 to 4 only.
const profile_set profile_sets[] = {
    {"demo", {{2, "switch"}, {3, "sensor"}, {4, "basic"}}},
    {"full",
     {{2, "switch"}, {3, "sensor"}, {4, "basic"}, {5, "dimmer"}, {6, "color"}, {7, "meter_plug"},
      {8, "multisensor"}, {9, "thermostat"}, {10, "lock"}, {11, "garage"}}},
    // The largest network there is, 232 nodes with the gateway, for the
    // restart benchmark: listening nodes only, so that a first start
    // interviews them all.
    {"large", {}, {2, 232, {"switch", "dimmer", "basic"}}},
};

// The set's nodes, id and profile name.
std::vector<std::pair<uint8_t, const char *>> set_nodes(const profile_set &set)
{
    // The named nodes come first, then the fill range. For "large", nothing is named, so the fill
    // gives 2 switch, 3 dimmer, 4 basic, 5 switch and so on, up to 232.
    std::vector<std::pair<uint8_t, const char *>> nodes(set.nodes);
    size_t turn = 0;
    // id is unsigned rather than uint8_t. A fill ending at 255 then stops when id reaches 256,
    // where a uint8_t would wrap to 0 and never pass to.
    for (unsigned id = set.fill.from; set.fill.from != 0 && id <= set.fill.to; id++, turn++)
        nodes.emplace_back(static_cast<uint8_t>(id), set.fill.cycle.begin()[turn % set.fill.cycle.size()]);
    return nodes;
}

// Usage lines: `head` then the items, wrapped below 92 columns.
std::string usage_lines(const std::string &head, const std::vector<std::string> &items, const char *sep)
{
    // 19 columns puts wrapped lists under the option descriptions of the usage text.
    const std::string indent(19, ' ');
    std::string text, line = indent + head;
    for (size_t i = 0; i < items.size(); i++) {
        const std::string item = items[i] + (i + 1 < items.size() ? sep : "");
        // Breaks before an item that would pass 92 columns. It never breaks a line that still
        // holds only the indent and the head, so a long first item stays beside the head instead
        // of leaving a line with nothing on it.
        if (line.size() + item.size() > 92 && line.size() > indent.size() + head.size()) {
            // Trims the trailing blanks a " " separator leaves before the line break.
            text += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
            // Continuation lines sit two columns further in than the head line.
            line = indent + "  ";
        }
        line += item;
    }
    // The last line is always emitted, so a head with no items still yields one line.
    return text + line + "\n";
}

std::string profile_set_lines()
{
    // First comes the flat list of profile names, continuing the "--profile N=NAME" line. Then
    // comes one paragraph per set, such as "demo" is 2=switch 3=sensor 4=basic.
    std::string text = usage_lines("", sim::builtin_profile_names(), ", ") + "  --profile SET    a set of them:\n";
    for (const profile_set &set : profile_sets) {
        std::vector<std::string> items;
        for (const auto &[id, name] : set.nodes)
            items.push_back(std::to_string(id) + "=" + name);
        if (set.fill.from != 0) {
            std::string cycle;
            for (const char *name : set.fill.cycle)
                cycle += (cycle.empty() ? "" : ", ") + std::string(name);
            // A fill is one item. For "large" it reads "2 to 232: switch, dimmer, basic in turn".
            items.push_back(std::to_string(set.fill.from) + " to " + std::to_string(set.fill.to) + ": " + cycle +
                            " in turn");
        }
        text += usage_lines(std::string("\"") + set.name + "\" is ", items, " ");
    }
    return text;
}

// Writes to stdout for --help, which exits 0, and to stderr for a bad command line, which exits 2.
void usage(FILE *out)
{
    // The %s takes profile_set_lines, so the lists of profiles and sets always follow the tables
    // above.
    std::fprintf(out,
                 "usage: zipgw-sim [--address A] [--port P] [--psk HEX] [--node N[=ADDR]]...\n"
                 "                 [--profile N=NAME | --profile SET]... [--wake-every S] [--joining N]\n"
                 "                 [--control PATH] [--record PATH] [--loss P]\n"
                 "  --address A      gateway address (default 127.0.0.1)\n"
                 "  --port P         UDP port of the gateway and its nodes (default 4123, 41230 with --psk)\n"
                 "  --psk HEX        speak DTLS with this pre-shared key (16 to 32 bytes in hex)\n"
                 "  --node N         node N with its own address (default 127.0.0.N)\n"
                 "  --profile N=NAME a simulated node N (at .N of the gateway's /24) of a built-in profile:\n"
                 "%s"
                 "  --wake-every S   sleeping nodes wake up every S seconds (default: never), awake for\n"
                 "                   at most 10 s\n"
                 "  --joining N      node N (of --node or --profile) is not in the network yet: the next\n"
                 "                   add includes it and the next remove excludes it\n"
                 "  --control PATH   listen on a UNIX stream socket at PATH for one command a line,\n"
                 "                   each answered \"ok\" or \"error: ...\" (N decimal, CLS and bytes hex):\n"
                 "                     report N CLS      node N sends its class's current Report\n"
                 "                     send N HEX...     node N sends these command bytes\n"
                 "                     set N CLS HEX...  node N's class takes this state\n"
                 "                     values N CLS      that state: \"ok HEX...\"\n"
                 "                     wake N, sleep N   a sleeping node wakes up, falls asleep\n"
                 "                     hold N, release N node N keeps its answers to Gets, sends them\n"
                 "                     dest ADDR:PORT    where nodes' own frames go (\"none\": the\n"
                 "                                       client last heard from, the default)\n"
                 "                     loss P            the gateway's sockets drop P percent of the\n"
                 "                                       datagrams they read and send from now on\n"
                 "                     gw-hold CLS CMD   the gateway keeps its answer to the next\n"
                 "                                       request of this class and command\n"
                 "                     gw-release        the gateway sends the answer it kept\n"
                 "  --loss P         the gateway's sockets drop P percent (0 to 100) of the datagrams\n"
                 "                   they read and send, from the start (the control's loss changes it)\n"
                 "  --record PATH    append a line for each command a node takes or sends: rx or tx,\n"
                 "                   node, endpoint, class name, the node's class versions, bytes\n"
                 "                   (default: the file ZW_SIM_RECORD names, if set)\n",
                 profile_set_lines().c_str());
}

bool parse_number(const char *text, unsigned long max, unsigned long &out)
{
    // Needed because strtoul on "" returns 0 and leaves end on the terminator. Without this check,
    // an empty value would pass as 0.
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    // errno catches values past unsigned long, *end catches trailing text such as "12x", and max
    // gives each option its range (65535 for a port, 232 for a node).
    if (errno || *end || v > max)
        return false;
    out = v;
    return true;
}

// 32 to 64 hex digits make 16 to 32 bytes of key. An odd count is rejected before any digit is
// read.
bool parse_hex_key(const char *text, std::vector<uint8_t> &out)
{
    const size_t len = text ? std::strlen(text) : 0;
    if (len % 2 != 0 || len < 32 || len > 64)
        return false;
    out.clear();
    for (size_t i = 0; i < len; i += 2) {
        // Each pair is parsed on its own, so strtoul sees exactly two characters and cannot run on
        // into the next byte.
        const char pair[3] = {text[i], text[i + 1], 0};
        char *end = nullptr;
        const unsigned long v = std::strtoul(pair, &end, 16);
        // strtoul would skip a leading blank or take a sign, as in " a" or "+a". Requiring the
        // first character to be a hex digit rejects those, and *end rejects a second character
        // that isn't one.
        if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0])))
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Takes "N" or "N=ADDR" with N from 1 to 232. ADDR is kept as text and stays empty when not given.
bool parse_node(const std::string &arg, sim::node_address &out)
{
    std::string id = arg, addr;
    if (auto eq = arg.find('='); eq != std::string::npos) {
        id = arg.substr(0, eq);
        addr = arg.substr(eq + 1);
    }
    unsigned long n;
    if (!parse_number(id.c_str(), 232, n) || n < 1)
        return false;
    out = {static_cast<uint8_t>(n), addr};
    return true;
}

// "N=NAME" or the name of a set; appends the profiles.
bool parse_profile(const std::string &arg, std::vector<sim::node_profile> &out)
{
    // Set names are tried before the N=NAME form. A set appends all its nodes, so naming a set
    // twice appends them twice.
    for (const profile_set &set : profile_sets) {
        if (arg != set.name)
            continue;
        for (const auto &[id, name] : set_nodes(set))
            out.push_back(*sim::builtin_profile(name, id));
        return true;
    }
    const auto eq = arg.find('=');
    unsigned long n;
    // Node 1 is the gateway itself.
    if (eq == std::string::npos || !parse_number(arg.substr(0, eq).c_str(), 232, n) || n < 2)
        return false;
    auto p = sim::builtin_profile(arg.substr(eq + 1), static_cast<uint8_t>(n));
    // An unknown profile name gives no profile, and the argument is rejected with the list of
    // names.
    if (!p)
        return false;
    out.push_back(*p);
    return true;
}

void log_frame(const sim::recorded_frame &r, std::chrono::steady_clock::time_point t0)
{
    using namespace std::chrono;
    // Seconds since t0 in main, printed with millisecond precision, for example 12.345.
    const double secs = duration<double>(r.time - t0).count();
    const bool rx = r.dir == sim::direction::received;
    std::string line = sim::describe(r.frame);
    // A frame the gateway applied gets its reply text. Every copy after the first is marked
    // "resend".
    if (r.applied)
        line += std::string(" [") + sim::reply_text(*r.applied) + (r.copy > 1 ? " resend" : "") + "]";
    std::printf("%10.3f %s %s %s %s | %s | %s\n", secs, rx ? "rx" : "tx", r.local.text().c_str(),
                rx ? "<-" : "->", r.peer.text().c_str(), sim::hex_text(r.bytes).c_str(), line.c_str());
    // Flushed after every frame so that a reader on a pipe sees each line at once.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    sim::gateway_config config;
    std::vector<sim::node_profile> profiles;
    std::chrono::seconds wake_every{0};
    std::string control_path;
    const char *record_env = std::getenv("ZW_SIM_RECORD");
    // The environment only gives a default. A --record anywhere on the command line replaces it.
    std::string record_path = record_env ? record_env : "";
    bool port_given = false;
    unsigned long joining = 0;
    unsigned long loss = 0;
    // Each option that takes a value consumes the next argument with i++. A missing or unparsable
    // value falls through to the final else: usage on stderr and exit 2.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Null when the option is the last argument, which fails the value test of every such
        // option.
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--address" && value) {
            config.address = value;
            i++;
        } else if (a == "--port" && value && parse_number(value, 65535, n)) {
            config.port = static_cast<uint16_t>(n);
            port_given = true;
            i++;
        } else if (a == "--psk" && value) {
            if (!parse_hex_key(value, config.dtls_psk)) {
                std::fprintf(stderr, "zipgw-sim: bad key (16 to 32 bytes in hex)\n");
                return 2;
            }
            i++;
        } else if (a == "--profile" && value) {
            if (!parse_profile(value, profiles)) {
                std::fprintf(stderr, "zipgw-sim: bad profile \"%s\" (N=NAME with NAME one of %s, or a set)\n",
                             value, profile_names().c_str());
                return 2;
            }
            i++;
        } else if (a == "--wake-every" && value && parse_number(value, 86400, n) && n > 0) {
            wake_every = std::chrono::seconds(n);
            i++;
        } else if (a == "--control" && value && *value) {
            control_path = value;
            i++;
        } else if (a == "--record" && value && *value) {
            record_path = value;
            i++;
        } else if (a == "--loss" && value && parse_number(value, 100, n)) {
            loss = n;
            i++;
        } else if (a == "--joining" && value && parse_number(value, 232, n) && n > 0) {
            // Only range-checked here. Whether a node has this id is checked once all options are
            // read.
            joining = n;
            i++;
        } else if (a == "--node" && value) {
            sim::node_address node;
            if (!parse_node(value, node)) {
                std::fprintf(stderr, "zipgw-sim: bad node \"%s\"\n", value);
                return 2;
            }
            config.nodes.push_back(node);
            i++;
        } else {
            usage(stderr);
            return 2;
        }
    }

    // Applied after parsing, so --psk moves the default port whatever the order of --psk and
    // --port.
    if (!config.dtls_psk.empty() && !port_given)
        config.port = sim::dtls_port;
    // Every simulated node stays awake at most 10 s, as the usage text promises.
    for (sim::node_profile &p : profiles)
        p.awake_timeout = std::chrono::seconds(10);

    // The gateway's node list: itself, the simulated nodes, then the bare
    // addresses.
    sim::nm_config nm;
    // The gateway's own node heads the list, then the profiles in command-line order.
    nm.nodes.push_back(sim::gw_self_node(nm.own_node_id));
    for (const sim::node_profile &p : profiles)
        nm.nodes.push_back(sim::nm_node_of(p));
    for (const sim::node_address &a : config.nodes) {
        // A --node whose id a profile already lists is not added a second time.
        const bool listed = std::any_of(nm.nodes.begin(), nm.nodes.end(),
                                        [&](const sim::nm_node &n) { return n.node_id == a.node_id; });
        if (!listed) {
            sim::nm_node n;
            n.node_id = a.node_id;
            nm.nodes.push_back(n);
        }
    }

    if (joining != 0) {
        auto it = std::find_if(nm.nodes.begin(), nm.nodes.end(),
                               [&](const sim::nm_node &n) { return n.node_id == joining; });
        if (it == nm.nodes.end()) {
            std::fprintf(stderr, "zipgw-sim: --joining %lu names no --node or --profile\n", joining);
            return 2;
        }
        // The joining node is kept out of the node list and named as both the next node added and
        // the next removed, so either operation reports it.
        it->in_node_list = false;
        nm.new_node_id = static_cast<uint8_t>(joining);
        nm.removed_node_id = static_cast<uint8_t>(joining);
    }

    // The flags are zeroed, so SA_RESTART is not set. Only the flag store runs on delivery.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    // Taken before the gateway starts so the first logged frame has a time of zero or more.
    const auto t0 = std::chrono::steady_clock::now();
    // Before the gateway: its loop may write to the record until it stops.
    sim::frame_record record;
    if (!record_path.empty()) {
        if (int rc = record.open(record_path); rc < 0) {
            std::fprintf(stderr, "zipgw-sim: record %s: %s\n", record_path.c_str(), std::strerror(-rc));
            return 1;
        }
    }
    sim::gateway gw(config);
    gw.set_loss(static_cast<unsigned>(loss));
    // Captures record and profiles by reference; both are declared before gw. The profile lookup
    // yields null for the gateway and for bare --node addresses, so those frames are recorded
    // without class versions.
    gw.set_observer([t0, &record, &profiles](const sim::recorded_frame &r) {
        log_frame(r, t0);
        const auto p = std::find_if(profiles.begin(), profiles.end(),
                                    [&](const sim::node_profile &n) { return n.node_id == r.node_id; });
        if (int rc = record.write(r, p == profiles.end() ? nullptr : &*p); rc < 0)
            std::fprintf(stderr, "zipgw-sim: record: %s\n", std::strerror(-rc));
    });
    // No node has been added yet, so nothing needs stopping before the exit.
    if (int rc = gw.start(); rc < 0) {
        std::fprintf(stderr, "zipgw-sim: %s\n", gw.last_error().c_str());
        return 1;
    }
    sim::node_model model(gw);
    for (const sim::node_profile &p : profiles) {
        // A node that cannot be added stops the gateway before main returns 1, so the started
        // gateway is stopped first.
        if (int rc = model.add(p); rc < 0) {
            std::fprintf(stderr, "zipgw-sim: node %u: %s %s\n", p.node_id, std::strerror(-rc),
                         gw.last_error().c_str());
            gw.stop();
            return 1;
        }
    }
    sim::nm_gateway responder(gw, nm);
    sim::gw_app own_node(gw);
    // Gets the model and the gateway responder, the objects its node and gw-hold/gw-release
    // commands act on.
    sim::control_channel control(model, &responder);
    if (!control_path.empty()) {
        // A socket failure also stops the gateway first, as with a failed node.
        if (int rc = control.start(control_path); rc < 0) {
            std::fprintf(stderr, "zipgw-sim: control socket %s: %s\n", control_path.c_str(), std::strerror(-rc));
            gw.stop();
            return 1;
        }
    }
    std::printf("zipgw-sim: gateway on %s\n", gw.address().text().c_str());
    for (const sim::node_address &n : config.nodes)
        std::printf("zipgw-sim: node %u on %s\n", n.node_id, gw.node(n.node_id)->text().c_str());
    for (const sim::node_profile &p : profiles)
        std::printf("zipgw-sim: node %u (%s) on %s\n", p.node_id, sim::node_kind_text(p.kind),
                    gw.node(p.node_id)->text().c_str());
    if (!control_path.empty())
        std::printf("zipgw-sim: control on %s\n", control_path.c_str());
    std::fflush(stdout);

    // With wake_every 0 this is simply now, and the test below skips every tick anyway.
    auto next_wake = std::chrono::steady_clock::now() + wake_every;
    while (!g_stop.load()) {
        // A 100 ms tick: a signal is noticed within about that time, and a wake-up may come up to
        // that late.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (wake_every.count() == 0 || std::chrono::steady_clock::now() < next_wake)
            continue;
        // Moved by the interval rather than from now, so with --wake-every 30 the wakes stay near
        // 30, 60, 90 s after start even when a tick is late.
        next_wake += wake_every;
        for (const sim::node_profile &p : profiles) {
            // Only sleeping nodes are woken; listening nodes are never touched by this loop.
            if (p.kind != sim::node_kind::sleeping)
                continue;
            // Before any client has spoken there is nobody to notify.
            if (int rc = model.wake_up(p.node_id); rc < 0 && rc != -ENOTCONN)
                std::fprintf(stderr, "zipgw-sim: node %u cannot wake up: %s\n", p.node_id, std::strerror(-rc));
        }
    }
    // The control channel, whose commands drive the model built on gw, stops before the gateway
    // does.
    control.stop();
    gw.stop();
    std::printf("zipgw-sim: stopped\n");
    return 0;
}
