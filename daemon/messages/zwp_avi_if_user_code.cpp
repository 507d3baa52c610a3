#include "daemon/messages/zwp_avi_if_user_code.h"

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

// The set's request: a code of `length` digits, ending at its first zero
// byte. A length that claims more than that is the library's to refuse (a
// code is decimal digits only).
struct set_args {
    uint8_t id;
    uint8_t status;
    uint8_t length;
    code_bytes code;
};
constexpr zw_avro_row<set_args> k_set_rows[] = {
    zw_avro_checked<&set_args::id>("user_identifier", {.min = 0, .max = 255, .range = "Invalid user identifier: %d"}),
    zw_avro_checked<&set_args::status>("user_id_status", {.min = 0, .max = 255, .range = "Invalid user ID status: %d"}),
    zw_avro_checked<&set_args::length>("user_code_length",
                                       {.min = 0, .max = 255, .range = "Invalid user code length: %d"}),
    zw_avro_checked<&set_args::code>("user_code", {.range = "Invalid user code value field size"}),
};

constexpr zw_avro_row<code_entry> k_entry_rows[] = {
    zw_avro_field<&code_entry::utime>("utime"),
    zw_avro_field<&code_entry::id>("user_identifier"),
    zw_avro_field<&code_entry::status>("user_id_status"),
    zw_avro_field<&code_entry::length>("user_code_length"),
    zw_avro_field<&code_entry::code>("user_code"),
};
using code_list = entry_list<code_entry>;
constexpr zw_avro_row<code_list> k_code_list[] = {
    zw_avro_nested<&code_list::items, k_entry_rows>("user_code_list", {.element = k_append_error})};

constexpr zw_avro_row<users_record> k_users_reply[] = {zw_avro_field<&users_record::utime>("utime"),
                                                       zw_avro_field<&users_record::supported>("supported_users")};

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

int code_get(const zwif_desc_t *intf, void *a)
{
    return zwif_usrcod_get(intf, static_cast<uint8_t>(args_of<get_args>(a).id),
                           zwp_avi_interfaces_user_code_report_cb);
}
int code_set(const zwif_desc_t *intf, void *a)
{
    const set_args &args = args_of<set_args>(a);
    zwusrcod_t code{};
    code.id = args.id;
    code.id_sts = args.status;
    code.code_len = args.length;
    for (size_t i = 0; i < ZW_USRCOD_MAX && args.code[i] != 0; i++)
        code.code[i] = args.code[i];
    return zwif_usrcod_set(intf, &code);
}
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
    descriptor<user_code_state>(args_set<set_args, k_set_rows, code_set>("interface_user_code_set", 0x63), false),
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
