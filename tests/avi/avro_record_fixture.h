// A generic Avro value of one record schema, given as JSON text, made
// before each test and freed after it, with the log captured meanwhile.
#pragma once

#include "tests/support/zws_log_capture.h"

#include <avro.h>
#include <gtest/gtest.h>

#include <cstring>

struct avro_record_fixture : ::testing::Test {
    // Called by the test's SetUp; a schema that does not parse fails it.
    void make(const char *schema_text)
    {
        ASSERT_EQ(avro_schema_from_json_length(schema_text, std::strlen(schema_text), &schema), 0) << avro_strerror();
        iface = avro_generic_class_from_schema(schema);
        ASSERT_NE(iface, nullptr);
        ASSERT_EQ(avro_generic_value_new(iface, &value), 0);
    }
    void TearDown() override
    {
        if (iface) {
            avro_value_decref(&value);
            avro_value_iface_decref(iface);
        }
        if (schema)
            avro_schema_decref(schema);
    }
    avro_schema_t schema = nullptr;
    avro_value_iface_t *iface = nullptr;
    avro_value_t value{};
    zw_test::log_capture log;
};
