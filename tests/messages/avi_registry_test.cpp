/*
 * Checks how registered message rows are found from the URI and sub-command a web request carries.
 * The interface, node and root tests build their own lists with zws_avi_message_list_create, add
 * static rows, look them up and destroy the lists. The later tests let zws_avi_init build the
 * registry from a staged install and read its lists. Rows are compared by address, since each
 * lookup hands back a pointer to the row that was added. A refused lookup returns 22 in every case
 * here, and the cases check which outputs it writes and which it leaves.
 */
#include "messages/zws_avi.h"
#include "messages/zws_avi_list.h"

#include "../service/service_fixture.h"

#include <gtest/gtest.h>

namespace {

// The three numbers after the URI pair are the sub-command and two flags. k_basic_get sets both
// flags, which is what lets sub-commands 3 and 1 below reach it, while the group and set rows set
// neither. The group row has no short URI.
const zws_avi_message_interfaces_t k_group_info = {{"zwif_group_info", nullptr}, 1, 0, 0, "interface_group_info_get",
                                                   nullptr, nullptr, "tServAssocGrpInfo"};
const zws_avi_message_interfaces_t k_basic_get = {{"zwif_basic", "basic"}, 2, 1, 1, "interface_basic_get", nullptr,
                                                  nullptr, "tServBasic"};
const zws_avi_message_interfaces_t k_basic_set = {{"zwif_basic", "basic"}, 4, 0, 0, "interface_basic_set", nullptr,
                                                  nullptr, "tServBasic"};
// A node row carries a sub-command but no flags, so only sub-command 2 finds it.
const zws_avi_message_nodes_t k_node = {{"zwnode_cmd_q", "cmd_q"}, 2, "node_command_queue_get", nullptr, nullptr,
                                        "tServCmdQ"};
const zws_avi_message_t k_root = {"zw_gw_list", "zip_gateway_list_get", nullptr, nullptr, ""};

// Receives the four outputs of an interface lookup; the defaults of null and -1 let a case see
// which outputs a lookup left unwritten.
struct lookup {
    const char *name = nullptr;
    const char *error_text = nullptr;
    int index = -1;
    const zws_avi_message_interfaces_t *message = nullptr;
};

// Sub-command 3 finds the get row through its passive flag and 1 through its setup flag, the
// latter succeeding with no message and no name; 5, and 2 on group info, are refused. The URI must
// equal one of a row's two names, capitals included, or the lookup fails without writing the error
// text or index.
TEST(AviRegistry, InterfaceLookupRules)
{
    zwu_array_list_t list = nullptr;
    ASSERT_EQ(zws_avi_message_list_create(&list), 0);
    zws_avi_message_list_add_message_interfaces(list, &k_group_info);
    zws_avi_message_list_add_message_interfaces(list, &k_basic_get);
    zws_avi_message_list_add_message_interfaces(list, &k_basic_set);
    const struct {
        const char *uri;
        int sub;
        int status;
        const zws_avi_message_interfaces_t *message;
        const char *error_text;
        int index;
    } cases[] = {
        {"zwif_basic", 2, 0, &k_basic_get, "tServBasic", 2},
        {"basic", 3, 0, &k_basic_get, "tServBasic", 3},   // passive
        {"zwif_basic", 1, 0, nullptr, "tServBasic", 1},   // setup: no message
        {"zwif_basic", 4, 0, &k_basic_set, "tServBasic", 4},
        {"zwif_basic", 5, 22, nullptr, "tServBasic", 0},  // set has no passive variant
        {"zwif_group_info", 1, 0, &k_group_info, "tServAssocGrpInfo", 1},
        {"zwif_group_info", 2, 22, nullptr, "tServAssocGrpInfo", 0},
        {"zwif_Basic", 2, 22, nullptr, nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + std::to_string(c.sub));
        lookup l;
        // A refused lookup must leave this pointer as it was, while the setup case, which
        // succeeds, must overwrite it with null.
        l.message = &k_group_info; // must be overwritten (or left) as the rules say
        const zws_avi_message_interfaces_t *before = l.message;
        ASSERT_EQ(zws_avi_get_avi_message_interfaces_from_cgi_uri(list, c.uri, c.sub, &l.name, &l.error_text,
                                                                  &l.index, &l.message),
                  c.status);
        if (c.status == 0) {
            EXPECT_EQ(l.message, c.message);
            EXPECT_EQ(l.name, c.message ? c.message->avro_message_name : nullptr);
        } else {
            EXPECT_EQ(l.message, before);
        }
        if (c.error_text) {
            EXPECT_STREQ(l.error_text, c.error_text);
        } else {
            EXPECT_EQ(l.error_text, nullptr);
        }
        // The index echoes the sub-command asked for on success, is set to 0 when a known URI
        // refuses the sub-command, and keeps -1 when the URI is unknown.
        EXPECT_EQ(l.index, c.index);
    }
    zws_avi_message_list_destroy(list);
}

// Never called here; the family test only compares their addresses.
int dummy_argument(zws_key_value_t *, int, avro_value_t *) { return 0; }
int dummy_result(int, unsigned long, avro_value_t *, zwu_string_buffer_t) { return 0; }

// A family written as named rows gives every row the family's URIs and error
// text, turns its flags into 0 and 1 and leaves what a row omits null.
constexpr zws_avi_if_class_t k_family_class = {{"zwif_fam", "fam"}, "tServFam"};
// zws_avi_if_family can be evaluated in a constant expression, so the row count is checked at
// compile time below.
constexpr auto k_family = zws_avi_if_family(k_family_class, {
    {.sub_command = 2, .name = "interface_fam_get", .result = dummy_result, .passive = true, .setup = true},
    {.sub_command = 4, .name = "interface_fam_set", .argument = dummy_argument},
});

TEST(AviRegistry, FamilyRowsShareTheirClass)
{
    static_assert(k_family.size() == 2);
    const struct {
        int sub;
        const char *name;
        zws_avi_message_argument_t argument;
        zws_avi_message_interfaces_result_t result;
        int passive;
        int setup;
    } expected[] = {
        {2, "interface_fam_get", nullptr, dummy_result, 1, 1},
        {4, "interface_fam_set", dummy_argument, nullptr, 0, 0},
    };
    // The get row must carry the result handler and both flags as 1, the set row only the argument
    // handler and both flags as 0.
    for (size_t i = 0; i < k_family.size(); ++i) {
        SCOPED_TRACE(i);
        const zws_avi_message_interfaces_t &row = k_family[i];
        EXPECT_STREQ(row.cgi_uri[0], "zwif_fam");
        EXPECT_STREQ(row.cgi_uri[1], "fam");
        EXPECT_STREQ(row.error_text, "tServFam");
        EXPECT_EQ(row.cgi_sub_command, expected[i].sub);
        EXPECT_STREQ(row.avro_message_name, expected[i].name);
        EXPECT_EQ(row.argument_handler, expected[i].argument);
        EXPECT_EQ(row.result_handler, expected[i].result);
        EXPECT_EQ(row.is_passive_supported, expected[i].passive);
        EXPECT_EQ(row.is_setup_supported, expected[i].setup);
    }
    // Added as a table, the rows are found in their order by URI and
    // sub-command, the passive one included.
    zwu_array_list_t list = nullptr;
    ASSERT_EQ(zws_avi_message_list_create(&list), 0);
    ASSERT_EQ(zws_avi_message_list_add_table(list, k_family), 0);
    const struct {
        const char *uri;
        int sub;
        const zws_avi_message_interfaces_t *message;
    } lookups[] = {{"fam", 2, &k_family[0]}, {"zwif_fam", 3, &k_family[0]}, {"zwif_fam", 4, &k_family[1]}};
    for (const auto &c : lookups) {
        SCOPED_TRACE(std::string(c.uri) + " " + std::to_string(c.sub));
        lookup l;
        ASSERT_EQ(zws_avi_get_avi_message_interfaces_from_cgi_uri(list, c.uri, c.sub, &l.name, &l.error_text,
                                                                  &l.index, &l.message),
                  0);
        EXPECT_EQ(l.message, c.message);
    }
    zws_avi_message_list_destroy(list);
}

TEST(AviRegistry, NodeAndRootLookups)
{
    zwu_array_list_t nodes = nullptr;
    zwu_array_list_t root = nullptr;
    ASSERT_EQ(zws_avi_message_list_create(&nodes), 0);
    ASSERT_EQ(zws_avi_message_list_create(&root), 0);
    zws_avi_message_list_add_message_nodes(nodes, &k_node);
    zws_avi_message_list_add_message(root, &k_root);

    const char *name = nullptr;
    const char *error_text = nullptr;
    int index = -1;
    const zws_avi_message_nodes_t *node = nullptr;
    EXPECT_EQ(zws_avi_get_avi_message_nodes_from_cgi_uri(nodes, "cmd_q", 2, &name, &error_text, &index, &node), 0);
    EXPECT_EQ(node, &k_node);
    EXPECT_EQ(index, 2);
    // Reset so the refused lookup below can be seen to write 0.
    index = -1;
    EXPECT_EQ(zws_avi_get_avi_message_nodes_from_cgi_uri(nodes, "cmd_q", 3, &name, &error_text, &index, &node), 22);
    EXPECT_EQ(index, 0);

    zws_test::log_capture log;
    const zws_avi_message_t *message = nullptr;
    EXPECT_EQ(zws_avi_get_avi_message_from_cgi_uri(root, "zw_gw_list", &name, &error_text, &message), 0);
    EXPECT_EQ(message, &k_root);
    EXPECT_STREQ(name, "zip_gateway_list_get");
    // One character short of the registered URI is refused, so a URI is never matched by its
    // prefix.
    EXPECT_EQ(zws_avi_get_avi_message_from_cgi_uri(root, "zw_gw_lis", &name, &error_text, &message), 22);
    EXPECT_TRUE(log.contains("Failed to match with supported avro messages for 'zw_gw_lis'"));
    zws_avi_message_list_destroy(nodes);
    zws_avi_message_list_destroy(root);
}

// A second zws_avi_init returns the same handle and logs that it was called again; after
// zws_avi_exit a new init succeeds. The staged install gives an avro handle and an empty IFTTT
// list.
TEST(AviRegistry, SingletonWithEmptyListsAndRebuildAfterExit)
{
    zws_test::stage_install("messages");
    zws_test::log_capture log;
    zws_avi_t first = nullptr;
    zws_avi_t second = nullptr;
    ASSERT_EQ(zws_avi_init(&first), 0);
    ASSERT_EQ(zws_avi_init(&second), 0);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(log.contains("Multiple calls to singleton object"));
    EXPECT_NE(zws_avi_get_avro(first), nullptr);
    EXPECT_EQ(zwu_array_list_size(zws_avi_get_message_list_ifttt(first)), 0);
    zws_avi_exit(first);
    ASSERT_EQ(zws_avi_init(&second), 0);
    zws_avi_exit(second);
}

// The network rows registered at start-up, found by name, alias and
// sub-command as the web interface sends them.
TEST(AviRegistry, RegisteredNetworkRows)
{
    zws_test::stage_install("messages-rows");
    zws_avi_t avi = nullptr;
    ASSERT_EQ(zws_avi_init(&avi), 0);
    // Network rows are looked up with sub-command -1; any other sub-command is refused, as are a
    // URI with other capitals and one cut short.
    const struct {
        const char *uri;
        int sub;
        int status;
        const char *message;
    } cases[] = {
        {"zw_info", -1, 0, "network_summary_get"},
        {"zw_version", -1, 0, "network_version_get"},
        {"version", -1, 0, "network_version_get"},
        {"zw_version", 2, 22, nullptr}, // takes no sub-command
        {"Version", -1, 22, nullptr},
        {"zw_inf", -1, 22, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + std::to_string(c.sub));
        const char *name = nullptr;
        // Preset to a non-empty text so the check below proves the lookup writes the row's empty
        // error text.
        const char *error_text = "unset";
        const zws_avi_message_networks_t *message = nullptr;
        EXPECT_EQ(zws_avi_get_avi_message_networks_from_cgi_uri(zws_avi_get_message_list_networks(avi), c.uri, c.sub,
                                                                 &name, &error_text, &message),
                  c.status);
        if (c.status == 0) {
            EXPECT_STREQ(name, c.message);
            EXPECT_STREQ(error_text, ""); // these messages have no error text
            EXPECT_EQ(message->argument_handler, nullptr);
            EXPECT_NE(message->result_handler, nullptr);
        }
    }
    zws_avi_exit(avi);
}

// With the install path pointed at a directory that does not exist, zws_avi_init cannot load the
// protocol and fails with 22.
TEST(AviRegistry, MissingProtocolFailsStartUp)
{
    zws_test::env_guard env;
    env.set("VANTOR_INSTALL_PATH", "/nonexistent/bin");
    zws_test::log_capture log;
    zws_avi_t avi = nullptr;
    // The default path /opt/install/... does not exist on a build machine.
    if (access("/opt/install/corvale/etc/zwave.avsc", F_OK) == 0)
        GTEST_SKIP();
    EXPECT_EQ(zws_avi_init(&avi), 22);
}

} // namespace
