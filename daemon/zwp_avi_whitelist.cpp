/*
 * Serves the daemon's whitelist messages by passing them on to the gateway library's whitelist
 * calls: list get, list report, device info, add and remove. Arguments arrive as args_t records,
 * which zwp_avi_rows_reader fills through one of three row tables. Answers go back through
 * zwp_avi_rows_writer. The library answers later, on its callback thread, through wl_list_cb and
 * wl_info_cb, which store into the network's whitelist record. list_report_call and
 * device_info_call answer from that stored record, so what they return is whatever the most recent
 * callback left there.
 */
#include "daemon/zwp_avi_whitelist.h"

#include "avi/zw_avro.h"
#include "daemon/zwp_alloc.h"
#include "daemon/zwp_avi_message.h"
#include "daemon/zwp_avi_rows.h"
#include "daemon/zwp_log.h"
#include "daemon/zwp_net.h"
#include "daemon/zwp_net_wl.h"
#include "daemon/zwp_text.h"
#include "hcapi/include/zwnet.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One argument record for every message that takes arguments; a row table that does not name a
// field leaves it at its default, so an absent granted_keys is 0 and absent texts are empty.
struct args_t {
    std::string dsk;
    int32_t granted_keys = 0;
    std::string name;
    std::string location;
};

// For device info, where the reader refuses a request without "dsk".
constexpr zw_avro_row<args_t> dsk_required[] = {
    zw_avro_field<&args_t::dsk>("dsk"),
};
// For remove, where an absent "dsk" leaves dsk empty, and remove_call then clears the whole list.
constexpr zw_avro_row<args_t> dsk_optional[] = {
    zw_avro_field<&args_t::dsk>("dsk", {.required = false}),
};
// The row bounds granted_keys to 0..0xFF, so add_call's cast to uint8_t never truncates a value
// that was read.
constexpr zw_avro_row<args_t> add_fields[] = {
    zw_avro_field<&args_t::dsk>("dsk"),
    zw_avro_field<&args_t::granted_keys>("granted_keys", {.required = false, .min = 0, .max = 0xFF}),
    zw_avro_field<&args_t::name>("name", {.required = false}),
    zw_avro_field<&args_t::location>("location", {.required = false}),
};

// ---------------------------------------------------------------------------
// The library's callbacks (on its callback thread); user is the record.
// ---------------------------------------------------------------------------

// Slot 0 is no text: the count stands in the first byte of the slot
// itself (a null slot with no entries).
void wl_list_cb(void *user, char **list)
{
    // The network's whitelist record, which list_report_call later reads.
    zwp_net_wl_t *wl = zwp_net_wl_get(static_cast<zwp_net_t *>(user));
    // A null list empties the stored whitelist instead of keeping the previous one.
    if (!list) {
        zwp_net_wl_clear(wl);
        return;
    }
    // One byte is copied from the storage of slot 0, so the count is at most 255; the entries that
    // follow start at list + 1.
    uint8_t count = 0;
    std::memcpy(&count, static_cast<const void *>(&list[0]), 1);
    zwp_net_wl_list_set(wl, list + 1, count);
}

// Stores the device's DSK, keys and records in the whitelist record, where device_info_call's find
// looks for them.
void wl_info_cb(void *user, char *dsk, uint8_t granted_keys, const zwnet_wl_rec_t *recs, uint8_t rec_cnt)
{
    zwp_net_wl_dev_info_set(zwp_net_wl_get(static_cast<zwp_net_t *>(user)), dsk, granted_keys, recs, rec_cnt);
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

int list_get_call(zwp_net_t *net, void *, void **)
{
    // Only asks for the list; the result arrives through wl_list_cb, and the network is passed as
    // that callback's user argument.
    const int rc = zwnet_wl_list_get(zwp_net_hc_get(net), wl_list_cb, net);
    if (rc != 0) {
        ZWS_LOG_ERROR("zwnet_wl_list_get() failed with '%s'", zwp_err_str(rc));
        return 22;
    }
    return 0;
}

// The answer of a list report: the DSKs the last list callback stored, in the order the store
// returns them.
struct list_results {
    std::vector<std::string> dsks;
};

constexpr zw_avro_row<list_results> list_rows[] = {
    zw_avro_field<&list_results::dsks>("whitelist_list", {.element = "Failed to set dsk string: %s, %s"}),
};

// Builds a fresh answer record that the table's zwp_record_free<list_results> frees once the
// writer has written it.
int list_report_call(zwp_net_t *net, void *, void **results)
{
    auto *made = zwp_record_new<list_results>();
    if (!made)
        return 22;
    // On failure the half-filled record is deleted here, so results is left unset.
    if (zwp_net_whitelist_list_report(zwp_net_wl_get(net), &made->dsks) != 0) {
        delete made;
        return 22;
    }
    *results = made;
    return 0;
}

int device_info_call(zwp_net_t *net, void *arguments, void **results)
{
    // Gives the defaults if no reader made a record; the empty check below then refuses the
    // request.
    const args_t &args = zwp_avi_args_of<args_t>(arguments);
    // The reader already requires "dsk", but a present yet empty string still gets here and is
    // refused.
    if (args.dsk.empty()) {
        ZWS_LOG_ERROR("Missing dsk argument or invalid dsk length");
        return 22;
    }
    // Sends the request before reading the store, so the reply is built from the store as it
    // stands at this moment.
    const int rc = zwnet_wl_get(zwp_net_hc_get(net), args.dsk.c_str(), wl_info_cb, net);
    if (rc != 0) {
        ZWS_LOG_ERROR("zwnet_wl_get() failed with '%s'", zwp_err_str(rc));
        return 22;
    }
    auto *made = zwp_record_new<zwp_net_wl_dev_info_t>();
    if (!made)
        return 22;
    // The gateway's answer comes later through the callback: this reply
    // carries what its previous report left.
    if (zwp_net_wl_dev_info_find(zwp_net_wl_get(net), args.dsk.c_str(), made) != 0) {
        ZWS_LOG_ERROR("Fail to find whitelist device info with dsk: %s", args.dsk.c_str());
        delete made;
        return 22;
    }
    *results = made;
    return 0;
}

// Writes all four fields of the stored device info; none of them is optional in the answer.
constexpr zw_avro_row<zwp_net_wl_dev_info_t> device_info_rows[] = {
    zw_avro_field<&zwp_net_wl_dev_info_t::dsk>("dsk"),
    zw_avro_field<&zwp_net_wl_dev_info_t::granted_keys>("granted_keys"),
    zw_avro_field<&zwp_net_wl_dev_info_t::name>("name"),
    zw_avro_field<&zwp_net_wl_dev_info_t::loc>("loc"),
};

// A text record holds 63 characters and its terminator; a longer text is cut.
void rec_add(zwnet_wl_rec_t *recs, uint8_t *count, uint8_t type, const std::string &text)
{
    // An empty text adds no record, so count counts only the texts that were given.
    if (text.empty())
        return;
    // The caller has to provide room for every call; add_call makes two calls on two slots.
    zwnet_wl_rec_t &rec = recs[(*count)++];
    rec.type = type;
    // For example, a 70-character name copies 63 bytes and puts the terminator at index 63.
    const size_t length = std::min(text.size(), sizeof rec.text - 1);
    std::memcpy(rec.text, text.data(), length);
    rec.text[length] = '\0';
}

int add_call(zwp_net_t *net, void *arguments, void **)
{
    const args_t &args = zwp_avi_args_of<args_t>(arguments);
    if (args.dsk.empty()) {
        ZWS_LOG_ERROR("Missing dsk argument or invalid dsk length");
        return 22;
    }
    // Zeroed, so the bytes of a record after its text are zero.
    zwnet_wl_rec_t recs[2]{};
    uint8_t count = 0;
    rec_add(recs, &count, ZWNET_WL_REC_NAME, args.name);
    rec_add(recs, &count, ZWNET_WL_REC_LOCATION, args.location);
    // With neither name nor location, count is 0 and no record array is passed.
    const int rc = zwnet_wl_add(zwp_net_hc_get(net), args.dsk.c_str(), static_cast<uint8_t>(args.granted_keys),
                                count ? recs : nullptr, count);
    if (rc != 0) {
        ZWS_LOG_ERROR("zwnet_wl_add() failed with '%s'", zwp_err_str(rc));
        return 22;
    }
    return 0;
}

int remove_call(zwp_net_t *net, void *arguments, void **)
{
    const args_t &args = zwp_avi_args_of<args_t>(arguments);
    // An empty or absent dsk clears every entry instead of a single one.
    if (args.dsk.empty()) {
        const int rc = zwnet_wl_list_clr(zwp_net_hc_get(net));
        if (rc != 0) {
            ZWS_LOG_ERROR("zwnet_wl_list_clr() failed with '%s'", zwp_err_str(rc));
            return 22;
        }
        return 0;
    }
    // Clears only the entry of the given DSK.
    const int rc = zwnet_wl_clr(zwp_net_hc_get(net), args.dsk.c_str());
    if (rc != 0) {
        ZWS_LOG_ERROR("zwnet_wl_clr() failed with '%s'", zwp_err_str(rc));
        return 22;
    }
    return 0;
}

// Frees the args_t made by any of the three readers.
constexpr auto free_args = zwp_record_free<args_t>;

// Each row gives the message name, its argument reader and the reader's free, the call, and the
// answer writer with its free; the list get, add and remove rows have no answer, and the two list
// rows take no arguments.
constexpr zwp_avi_message_networks whitelist_messages[] = {
    {"network_whitelist_list_get", nullptr, nullptr, list_get_call, 1, nullptr, nullptr},
    {"network_whitelist_list_report", nullptr, nullptr, list_report_call, 1,
     zwp_avi_rows_writer<list_results, list_rows>,
     zwp_record_free<list_results>},
    {"network_whitelist_device_info", zwp_avi_rows_reader<args_t, dsk_required>, free_args, device_info_call, 1,
     zwp_avi_rows_writer<zwp_net_wl_dev_info_t, device_info_rows>, zwp_record_free<zwp_net_wl_dev_info_t>},
    {"network_whitelist_add", zwp_avi_rows_reader<args_t, add_fields>, free_args, add_call, 1, nullptr, nullptr},
    {"network_whitelist_remove", zwp_avi_rows_reader<args_t, dsk_optional>, free_args, remove_call, 1, nullptr, nullptr},
};

} // namespace

// Registers the table's messages in order.
int zwp_avi_networks_whitelist_register(zwu_array_list_t list)
{
    for (const zwp_avi_message_networks &message : whitelist_messages) {
        // Stops at the first refused registration; the messages registered before it stay in the
        // list.
        if (zwp_avi_network_message_register(list, &message) != 0)
            return 22;
    }
    return 0;
}
