// What the records and the send path share with the background facilities
// (hcapi/fac), and the hooks through which they reach them: the network fills
// the hook table at zwnet_init, so the core never names a facility.
#pragma once

#include "hcapi/include/zwif.h"
#include "hcapi/include/zwnet.h"
#include "hcapi/include/zwnode.h"

#include <cstdint>

struct appl_layer_ctx;
struct zwnet_cb_msg_t;
struct zwep;
struct zwif;
using zwif_t = zwif;

// Results of the file calls beside the library's common codes.
enum : int {
    ZW_ERR_FILE_OPEN = -28,   // the file cannot be opened or created
    ZW_ERR_FILE_WRITE = -29,  // the file cannot be written
    ZW_ERR_FILE_EOF_REACHED = -30,  // the end of the file came before a whole record
    ZW_ERR_FILE = -31,        // the content is malformed (magic, lengths, CRC-16)
    ZW_ERR_HOMEID = -32,      // the file belongs to another network
    ZW_ERR_VERSION = -52,     // a version this library does not read
    ZW_ERR_FILE_EOF = -54,    // the file ended before the expected bytes
};

// One background facility's record (hcapi/fac/zwfac.h).
struct zwfac_ctx_t;
using zwpoll_ctx_t = zwfac_ctx_t;     // report poll
using zwspoll_ctx_t = zwfac_ctx_t;    // post-set poll
using zwspv_ctx_t = zwfac_ctx_t;      // supervision
using zwdpoll_ctx_t = zwfac_ctx_t;    // device poll
using zwwupoll_ctx_t = zwfac_ctx_t;   // wake-up notification poll
using zwevtgen_ctx_t = zwfac_ctx_t;   // event generation
using zwnspoll_ctx_t = zwfac_ctx_t;   // node status polling
using zwnwsave_ctx_t = zwfac_ctx_t;   // network save

// Facility result callback (callback message type 9).
using zwfac_result_fn = void (*)(zwnet_p net, uint8_t node_id, uint8_t ep_id, uint16_t cls, uint64_t user,
                                 uint32_t status);

// A poll request as the poll form of the get calls hands it over: the Get
// (one or two class bytes, the command, at most 29 parameter bytes), the
// interval in 500 ms ticks, the repeat count (0: without end), the caller's
// callback, and whether the node kept a sleeping-node queue at that moment.
inline constexpr uint8_t ZWPOLL_CMD_MAX = 32;
struct zwpoll_add_req_t {
    zwif_desc_t intf{};
    uint32_t key{0};
    uint32_t intv{0};
    uint16_t rpt_cnt{0};
    zwpoll_cb_fn cb{nullptr};
    uint64_t user{0};
    bool slp_node{false};
    uint8_t len{0};
    uint8_t cmd[ZWPOLL_CMD_MAX]{};
};

// Security 2.
enum : uint8_t {
    SEC_KEY_BITMSK_S2_K0 = 0x01,  // unauthenticated
    SEC_KEY_BITMSK_S2_K1 = 0x02,  // authenticated
    SEC_KEY_BITMSK_S2_K2 = 0x04,  // access control
    SEC_KEY_BITMSK_S0 = 0x80,
};
// Transmit key option for the granted keys: the highest S2 key, else 0x8000.
uint16_t zwnet_s2_tx_key_get(uint8_t grnt_keys);


// Where the records and the send path reach a facility. Every hook may be
// null (a network built without facilities): the caller then does what the
// facility does when it does not run.
struct zwfac_hooks_t {
    // Every completed transmission of the send path.
    void (*tx_sts_note)(zwnet_p net, int status);
    int (*poll_add)(zwnet_p net, const zwpoll_add_req_t *req, uint16_t *handle);
    int (*poll_node_rm)(zwnet_p net, uint8_t node_id);
    int (*spoll_add)(const zwif_desc_t *intf, uint8_t target, const uint8_t *get_cmd, uint8_t len,
                     zwfac_result_fn cb, uint64_t user);
    void (*spoll_cb_post)(const zwif_desc_t *intf, zwfac_result_fn cb, uint64_t user, uint32_t result);
    int (*spv_cmd_snd)(const zwif_desc_t *intf, const uint8_t *cmd, uint8_t len, uint8_t session_id,
                       zwfac_result_fn cb, uint64_t user);
    // A node woke up.
    void (*nspoll_wkup_notif)(zwnspoll_ctx_t *ctx, const zwnode_desc_t *node);
    void (*dpoll_wkup)(zwdpoll_ctx_t *ctx, const zwnode_desc_t *node);
    int (*evt_add)(const zwif_desc_t *intf, const uint8_t *frame, uint16_t len, uint16_t tmout_s);
    // The network's callback queue (zwnet_cb_msg.h); the records and the
    // facilities post to it alike.
    void (*cb_post)(zwnet_p net, const zwnet_cb_msg_t *msg);
    // The network's rule for an interface's property and event-clear
    // time-out, from its class and the version the device reported: the
    // node-information file's interfaces are made by it as the interview's are.
    void (*if_flags)(zwep *ep, uint16_t cls, uint8_t ver, uint8_t propty, uint8_t *out_propty,
                     uint16_t *out_tmout);
};
