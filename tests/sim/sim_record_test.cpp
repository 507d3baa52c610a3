// The record lines of the frames the simulated nodes take and send: what a
// reader outside the simulator gets to check, and what it must not get.
#include "sim/sim_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Pairs the raw bytes with the frame parse_frame makes of them, so record_line gets both the
// parsed frame and the bytes it came from, along with the node id and direction.
sim::recorded_frame frame_of(const std::vector<uint8_t> &bytes, uint8_t node_id, sim::direction dir)
{
    sim::recorded_frame r;
    r.bytes = bytes;
    r.node_id = node_id;
    r.dir = dir;
    r.frame = sim::parse_frame(bytes.data(), bytes.size());
    return r;
}

// Builds an ACK-requested packet with seq 7 and an expected-delay option, so a header extension
// sits before the command; the rows show the line's last field holding only the command bytes, not
// the extension.
std::vector<uint8_t> packet(std::vector<uint8_t> command, uint8_t src_ep = 0, uint8_t dst_ep = 0)
{
    sim::packet_spec spec;
    spec.flags0 = sim::flag0_ack_request;
    spec.seq = 7;
    spec.src_ep = src_ep;
    spec.dst_ep = dst_ep;
    spec.options = {sim::expected_delay_option(5)};
    spec.command = std::move(command);
    return sim::build_packet(spec);
}

// Node 5 with three classes, which a line lists in the shown order as lowercase hex id and
// version, e.g. 0x5E at version 2 as "5e:2".
sim::node_profile dimmer()
{
    sim::node_profile p;
    p.node_id = 5;
    p.classes = {{0x26, 4, {}}, {0x20, 1, {}}, {0x5E, 2, {}}};
    return p;
}

TEST(SimRecord, LinesOfFramesAtNodeSockets)
{
    const sim::node_profile node = dimmer();
    struct row {
        const char *what;
        std::vector<uint8_t> bytes;
        uint8_t node_id;
        sim::direction dir;
        const sim::node_profile *profile;
        std::string line;
    };
    // A line's tab-separated fields are direction, node id, endpoint, class name, the profile's
    // classes and the command in hex. The endpoint is the source for a sent frame and the
    // destination for a received one. The class name comes from the command even where the profile
    // lacks the class (0x25 here). Without a profile, "-" stands in both class fields, and an
    // empty string means the frame gets no line.
    const std::vector<row> rows{
        {"a Set the node took, behind a header extension", packet({0x26, 0x01, 0x32, 0xFF}), 5,
         sim::direction::received, &node, "rx\t5\t0\tMultilevel Switch\t26:4,20:1,5e:2\t260132ff"},
        {"a Report the node sent from endpoint 2", packet({0x26, 0x03, 0x63}, 2, 0), 5, sim::direction::sent, &node,
         "tx\t5\t2\tMultilevel Switch\t26:4,20:1,5e:2\t260363"},
        {"a Get to endpoint 1", packet({0x25, 0x02}, 0, 1), 5, sim::direction::received, &node,
         "rx\t5\t1\tBinary Switch\t26:4,20:1,5e:2\t2502"},
        {"a class the model lacks, at a node without a profile", packet({0xEE, 0x01, 0x00}), 9,
         sim::direction::received, nullptr, "rx\t9\t0\t-\t-\tee0100"},
        {"the gateway's own address", packet({0x34, 0x01}), 0, sim::direction::received, nullptr, ""},
        {"a third address", packet({0x20, 0x02}), sim::foreign_node_id, sim::direction::sent, nullptr, ""},
        {"an acknowledgement without a command", packet({}), 5, sim::direction::sent, &node, ""},
        {"a keep-alive", sim::build_keep_alive(0x80), 5, sim::direction::received, &node, ""},
        {"a malformed datagram", {0x23, 0x02, 0x80}, 5, sim::direction::received, &node, ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(sim::record_line(frame_of(r.bytes, r.node_id, r.dir), r.profile), r.line) << r.what;
}

TEST(SimRecord, AppendsWholeLinesToWhatIsThere)
{
    char path[] = "/tmp/sim_record_testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file starts with a line of its own, so the expected text shows open appending rather
    // than truncating.
    ASSERT_EQ(write(fd, "earlier\n", 8), 8);
    close(fd);
    const sim::node_profile node = dimmer();
    {
        sim::frame_record rec;
        ASSERT_EQ(rec.open(path), 0);
        EXPECT_EQ(rec.write(frame_of(packet({0x26, 0x02}), 5, sim::direction::received), &node), 0);
        // An acknowledgement without a command still returns 0, yet it adds no line: only two
        // lines follow "earlier".
        EXPECT_EQ(rec.write(frame_of(packet({}), 5, sim::direction::sent), &node), 0);
        EXPECT_EQ(rec.write(frame_of(packet({0x26, 0x03, 0x00}), 5, sim::direction::sent), &node), 0);
    }
    // The record went out of scope at the closing brace above, before the file is read back.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path);
    EXPECT_EQ(text.str(), "earlier\n"
                          "rx\t5\t0\tMultilevel Switch\t26:4,20:1,5e:2\t2602\n"
                          "tx\t5\t0\tMultilevel Switch\t26:4,20:1,5e:2\t260300\n");

    sim::frame_record nowhere;
    // open reports failure as a negated errno, here -ENOENT for a directory that does not exist.
    EXPECT_EQ(nowhere.open("/nonexistent-dir/records.frames"), -ENOENT);
}

} // namespace
