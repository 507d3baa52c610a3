#include "daemon/messages/zwp_avi_if_user_code.h"

#include "avi/zw_avro.h"
#include "daemon/messages/zwp_avi_if_shape.h"
#include "hcapi/include/zwif_ctl.h"
#include "util/zwu_time.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

namespace {

using namespace zwp_if;

using code_bytes = fixed10;
static_assert(sizeof(code_bytes) == ZW_USRCOD_MAX);

struct code_entry {
    uint64_t utime;
    uint8_t id;
    uint8_t status;
    uint8_t length;
    code_bytes code;
};
struct users_record {
    uint64_t utime;
    uint8_t supported;
};

// One entry per user identifier; the identifier is a byte, so there can be
// no more of them than that allows.
constexpr size_t k_codes_max = 256;

struct user_code_state : module_state<user_code_state> {
    keyed<uint8_t, code_entry, k_codes_max> codes;
    single<users_record> users;
};

// ---------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------

struct get_args {
    int32_t id;
};
constexpr arg_field<get_args> k_get_fields[] = {
    {"user_identifier", &get_args::id, check::u8, "Invalid user identifier: %d"}};

// Identifier 0 stands for every user: the library asks the device for no
// such slot, and a passive get lists every stored code.
constexpr int32_t k_all_users = 0;
bool id_matches(const get_args &args, uint8_t key) { return args.id == k_all_users || key == args.id; }

// The set's request is the library's user code record itself.
struct set_args {
    zwusrcod_t code;
};

constexpr out_field<code_entry> k_entry_fields[] = {
    {"utime", &code_entry::utime},
    {"user_identifier", &code_entry::id},
    {"user_id_status", &code_entry::status},
    {"user_code_length", &code_entry::length},
    {"user_code", &code_entry::code},
};
constexpr out_list<code_entry> k_code_list{"user_code_list", k_entry_fields, "Failed to get the field '%s': %s"};

constexpr out_field<users_record> k_users_reply[] = {{"utime", &users_record::utime},
                                                     {"supported_users", &users_record::supported}};

// The fixed code field of a request, as sent: its bytes and size.
struct fixed_field {
    void *data = nullptr;
    size_t size = 0;
    ~fixed_field() { zw_avro_field_free_fixed(data); }
};

int set_argument(avro_value_t *parameter, void **arguments)
{
    int32_t id = 0, status = 0, length = 0;
    fixed_field code;
    if (arg_int(parameter, "user_identifier", &id) != 0 || arg_int(parameter, "user_id_status", &status) != 0 ||
        arg_int(parameter, "user_code_length", &length) != 0 ||
        zw_avro_field_get_fixed(parameter, "user_code", &code.data, &code.size) != 0)
        return 22;
    if (code.size != ZW_USRCOD_MAX) {
        ZWS_LOG_ERROR("Invalid user code value field size");
        return 22;
    }
    if (arg_check(id, check::u8, "Invalid user identifier: %d") != 0 ||
        arg_check(status, check::u8, "Invalid user ID status: %d") != 0 ||
        arg_check(length, check::u8, "Invalid user code length: %d") != 0)
        return 22;
    auto *args = new (std::nothrow) set_args{};
    if (!args) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    args->code.id = static_cast<uint8_t>(id);
    args->code.id_sts = static_cast<uint8_t>(status);
    args->code.code_len = static_cast<uint8_t>(length);
    // The code ends at its first zero byte; the rest of the record stays
    // zero. A length that claims more than that is the library's to refuse
    // (a code is decimal digits only).
    const auto *bytes = static_cast<const uint8_t *>(code.data);
    for (size_t i = 0; i < ZW_USRCOD_MAX && bytes[i] != 0; i++)
        args->code.code[i] = bytes[i];
    *arguments = args;
    return 0;
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

int code_get(const zwif_desc_t *intf, void *a)
{
    return zwif_usrcod_get(intf, static_cast<uint8_t>(args_of<get_args>(a).id),
                           zwp_avi_interfaces_user_code_report_cb);
}
int code_set(const zwif_desc_t *intf, void *a) { return zwif_usrcod_set(intf, &args_of<set_args>(a).code); }
int users_get(const zwif_desc_t *intf, void *)
{
    return zwif_usrcod_sup_get(intf, zwp_avi_interfaces_user_code_users_number_cb, 0);
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

// No setup: each get hands the library its callback. A get waits for the
// code of its own user, reported after its call.
constexpr zwp_avi_message_interfaces k_messages[] = {
    descriptor<user_code_state>(keyed_list_get<user_code_state, &user_code_state::codes, get_args, k_get_fields,
                                               no_key<get_args>, id_matches, get_call<user_code_state, code_get>,
                                               k_code_list>("interface_user_code_get", 0x63),
                                true),
    descriptor<user_code_state>({.name = "interface_user_code_set",
                                 .command_class = 0x63,
                                 .arguments = reader<set_argument, args_free<set_args>>,
                                 .hcapi_call = set_call<code_set>},
                                false),
    descriptor<user_code_state>(single_get<user_code_state, &user_code_state::users, users_get, k_users_reply>(
                                    "interface_user_code_users_number_get", 0x63),
                                false),
};

} // namespace

int zwp_avi_interfaces_user_code_init(zwu_array_list_t list) { return messages_register(list, k_messages); }

void zwp_avi_interfaces_user_code_report_cb(zwif_desc_t *intf, zwusrcod_t *code)
{
    if (!code)
        return;
    const uint64_t now = zwu_time_now();
    report_store<user_code_state>(intf, [&](user_code_state &state) {
        code_entry *entry = state.codes.reported(code->id);
        if (!entry)
            return;
        *entry = {now, code->id, code->id_sts, code->code_len, {}};
        std::memcpy(entry->code.data(), code->code, std::min<size_t>(code->code_len, ZW_USRCOD_MAX));
    });
}

void zwp_avi_interfaces_user_code_users_number_cb(zwif_desc_t *intf, uint8_t count, int valid)
{
    report_store<user_code_state>(intf, [&](user_code_state &state) {
        state.users.kind.touch();
        if (valid)
            state.users.record = {zwu_time_now(), count};
    });
}
