// The fields that families read by hand, beside their rows (a file name, a
// list whose length a size gives, a list of records, a record inside the
// request): a request record without one, or with one of another type (a
// client of another protocol file), is refused with a line that names the
// field and carries the Avro library's own words, and nothing is kept.
#include "tests/support/zws_log_capture.h"

#include "daemon/messages/zwp_avi_if_configuration.h"
#include "daemon/messages/zwp_avi_if_firmware.h"
#include "daemon/messages/zwp_avi_if_switch_color.h"
#include "daemon/messages/zwp_avi_if_wake_up.h"
#include "daemon/zwp_avi_message.h"

#include <gtest/gtest.h>

#include <avro.h>

#include <cstring>
#include <string>

namespace
{

struct arguments_fixture : ::testing::Test {
    zw_test::log_capture log;
    zwu_array_list_t list = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(zwu_array_list_create(0, &list), 0);
        ASSERT_EQ(zwp_avi_interfaces_configuration_init(list), 0);
        ASSERT_EQ(zwp_avi_interfaces_firmware_update_init(list), 0);
        ASSERT_EQ(zwp_avi_interfaces_switch_color_init(list), 0);
        ASSERT_EQ(zwp_avi_interfaces_wake_up_init(list), 0);
    }
    void TearDown() override
    {
        if (list)
            zwu_array_list_destroy(list);
    }
};

// The ints a family reads through its rows are all there and in range; the
// field named by `field` is absent or of another type.
TEST_F(arguments_fixture, AHandReadFieldMissingOrOfAnotherTypeIsRefusedWithItsLine)
{
    const struct {
        const char *message;
        const char *schema;
        const char *field;    // the field the line names
        const char *element;  // an element of `field` to fill, whose read then fails; null: `field` is absent
    } cases[] = {
        {"interface_configuration_set",
         R"({"type":"record","name":"S","fields":[{"name":"parameternumber","type":"int"},
             {"name":"default","type":"int"},{"name":"size","type":"int"}]})",
         "configvalue_array", nullptr},
        {"interface_configuration_set",
         R"({"type":"record","name":"S","fields":[{"name":"parameternumber","type":"int"},
             {"name":"default","type":"int"},{"name":"size","type":"int"},
             {"name":"configvalue_array","type":{"type":"array","items":"string"}}]})",
         "configvalue_array", "x"},
        {"interface_firmware_update_request_get",
         R"({"type":"record","name":"U","fields":[{"name":"manufacturer_id","type":"int"},
             {"name":"firmware_target","type":"int"},{"name":"firmware_id","type":"int"},
             {"name":"hardware_version","type":"int"}]})",
         "firmware_file_name", nullptr},
        {"interface_switch_color_set", R"({"type":"record","name":"C","fields":[{"name":"dur","type":"int"}]})",
         "switch_color_set_list", nullptr},
        {"interface_wake_up_set",
         R"({"type":"record","name":"W","fields":[{"name":"interval_seconds","type":"int"}]})", "node", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.message) + " " + c.field);
        avro_schema_t schema = nullptr;
        ASSERT_EQ(avro_schema_from_json_length(c.schema, std::strlen(c.schema), &schema), 0) << avro_strerror();
        avro_value_iface_t *iface = avro_generic_class_from_schema(schema);
        avro_value_t record;
        ASSERT_EQ(avro_generic_value_new(iface, &record), 0);
        avro_value_t size;
        if (avro_value_get_by_name(&record, "size", &size, nullptr) == 0) {
            ASSERT_EQ(avro_value_set_int(&size, 1), 0);
        }

        // The Avro library's words for the same failed step.
        avro_value_t field;
        std::string expected = std::string("Failed to get the field '") + c.field + "': ";
        if (c.element) {
            ASSERT_EQ(avro_value_get_by_name(&record, c.field, &field, nullptr), 0);
            avro_value_t element;
            ASSERT_EQ(avro_value_append(&field, &element, nullptr), 0);
            ASSERT_EQ(avro_value_set_string(&element, c.element), 0);
            int32_t unused = 0;
            ASSERT_NE(avro_value_get_int(&element, &unused), 0);
        } else {
            ASSERT_NE(avro_value_get_by_name(&record, c.field, &field, nullptr), 0);
        }
        expected += avro_strerror();

        const zwp_avi_message_interfaces *message = nullptr;
        ASSERT_EQ(zwp_avi_interface_message_find(list, c.message, &message), 0);
        ASSERT_TRUE(message->argument_handler);
        log.clear();
        void *arguments = nullptr;
        EXPECT_EQ(message->argument_handler(&record, &arguments), 22);
        EXPECT_EQ(arguments, nullptr);
        const auto errors = zw_test::log_capture::errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], expected);

        avro_value_decref(&record);
        avro_value_iface_decref(iface);
        avro_schema_decref(schema);
    }
}

} // namespace
