// Facilities and persistence, as the rest of the library calls them: the
// node-information and preference files, CRC-16, DSK text, the transmit key
// option, the background facilities (report poll, post-set poll,
// supervision, device poll, wake-up notification poll, node status polling,
// event generation, network save) and the device-specific configuration.
//
// The facilities stand on the records and the send path; where those must
// reach a facility they go through the hooks of hcapi/core/zwfac_hook.h,
// which the network fills with the calls below.
#pragma once

#include "hcapi/core/zwdev.h"
#include "hcapi/core/zwfac_hook.h"
#include "hcapi/include/zwif.h"
#include "hcapi/include/zwnet.h"
#include "hcapi/include/zwnode.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct plt_tmr_ctx;
struct util_msg_loop_t;

// ---------------------------------------------------------------------------
// Node-information and preference files
// ---------------------------------------------------------------------------

// The node-information file: 0, or -12, -13, -28, -29, -30, -31, -32, -52.
// A save replaces the old file only once the new one is complete on disk.
int zwnet_ni_file_load(zwnet_p net, const char *path);
int zwnet_ni_file_save(zwnet_p net, const char *path);
// The whole file at `path` (opened for reading only) in a new buffer with a
// NUL after its `len` bytes (std::free it): 0, -28 (no path, cannot open),
// -12, -54 (a read failed).
int zwnet_file_read_all(const char *path, uint8_t **buf, size_t *len);
// The same over a buffer (the network mutex is taken inside).
int zwnet_ni_buf_build(zwnet_p net, std::vector<uint8_t> *file);
int zwnet_ni_buf_load(zwnet_p net, const uint8_t *file, size_t len);

// "%s%s%08X%s" from directory, prefix, home id and ".dat" (or, with the
// client flag, "_%08X.dat" with the client id and the prefix "cli"); a null
// directory leaves it out. The caller frees the name with std::free. 0 or -12.
int zwnet_data_file_name(const char *prefix, const char *dir, uint32_t home_id, uint32_t client_id, char **name,
                         int client);
// Preference files: an opaque blob per network ("net", client flag 0) or per
// client ("cli"), in the network's data directory, behind the magic 0x18 0x3F
// and version 1, closed by a CRC-16 trailer. Save: 0, -25, -29 (the last good
// file is kept). Load: 0 with a new buffer (std::free it), -25, -28, -31
// (magic, CRC-16, a file shorter than its header or too long for a blob),
// -52 (version), -12.
int zwnet_data_file_save(zwnet_p net, const uint8_t *data, uint16_t len, uint32_t client_id, int client);
int zwnet_data_file_load(zwnet_p net, uint32_t client_id, uint8_t **data, uint16_t *len, int client);
// The same by path, for the network-independent part (and for tests).
int zwnet_pref_file_write(const char *path, const uint8_t *data, uint16_t len);
int zwnet_pref_file_read(const char *path, uint8_t **data, uint16_t *len);

// CRC-16: polynomial 0x1021, most significant bit first, no final XOR.
uint16_t zwnet_crc16(uint16_t crc, const uint8_t *bytes, size_t len);
inline constexpr uint16_t ZWNET_CRC16_INIT = 0x1D0F;
// The CRC (from ZWNET_CRC16_INIT) of an open file from its position to its
// end; the file is rewound afterwards. 0 for no file.
uint16_t zwnet_file_crc16_chk(FILE *file);

// ---------------------------------------------------------------------------
// DSK text: big-endian 16-bit groups written "%05u" and joined by '-'
// ---------------------------------------------------------------------------

inline constexpr uint8_t ZWNET_DSK_LEN = 16;
// A new text (std::free it), or null for an odd or zero length.
char *zwnet_dsk_to_txt(const uint8_t *dsk, uint8_t len);
// Exactly eight groups of five digits, each at most 65535, single '-'
// between them, nothing after.
bool zwnet_dsk_txt_valid(const char *text);
// 16 bytes from a valid text; false (and nothing written) otherwise.
bool zwnet_dsk_from_txt(const char *text, uint8_t *dsk, uint8_t *len);

// ---------------------------------------------------------------------------
// Facility records
// ---------------------------------------------------------------------------

// Facility message handler, called on the facility's worker only while the
// facility runs, with the message as it was posted.
using zwfac_hdlr_fn = void (*)(void *data, const uint8_t *msg, uint8_t len);

// Message 0 of every facility: one tick of its periodic timer.
inline constexpr uint8_t ZWFAC_MSG_TICK = 0;

// One background facility: a worker fed by a message queue, a periodic timer
// that counts ticks and posts ZWFAC_MSG_TICK, and a run flag that zwnet_exit
// clears before the shut-down. The worker alone changes the facility's state.
struct zwfac_ctx_t {
    zwnet_p net{nullptr};
    std::atomic<uint32_t> run{0};
    std::atomic<uint32_t> tick{0};

    // Framework state: the timer id and the loop under `mtx`, which the
    // timer callback takes so that a stop and an expiry cannot cross.
    std::mutex mtx;
    uint16_t tmr_id{0};
    util_msg_loop_t *loop{nullptr};
    plt_tmr_ctx *plt{nullptr};
    zwfac_hdlr_fn hdlr{nullptr};
    void *hdlr_data{nullptr};
};

// Starts a facility: run flag, worker, then a timer of `period_ms` whose
// counter starts at `tick0`. 0, or ZW_ERR_NO_RES with what was made undone.
int zwfac_start(zwfac_ctx_t *ctx, plt_tmr_ctx *plt, uint32_t period_ms, uint32_t tick0, zwfac_hdlr_fn hdlr,
                void *hdlr_data);
// Posts a copy of a message (1..255 bytes) to the worker: 0, ZW_ERR_NET_NOT_RUNNING
// once the facility stops (a late hook is dropped), ZW_ERR_MEMORY.
int zwfac_post(zwfac_ctx_t *ctx, const void *msg, uint8_t len);
// Clears the run flag, stops the timer, waits for a timer callback still
// running and for the worker to end. Idempotent.
void zwfac_stop(zwfac_ctx_t *ctx);
// Stops the facility if needed and frees its loop with the queued messages.
void zwfac_release(zwfac_ctx_t *ctx);
int zwpoll_init(zwpoll_ctx_t *ctx);
int zwspoll_init(zwspoll_ctx_t *ctx);
int zwspv_init(zwspv_ctx_t *ctx);
int zwdpoll_init(zwdpoll_ctx_t *ctx);
int zwwupoll_init(zwwupoll_ctx_t *ctx);
int zwevtgen_init(zwevtgen_ctx_t *ctx);
int zwnspoll_init(zwnspoll_ctx_t *ctx);
int zwnwsave_init(zwnwsave_ctx_t *ctx);

void zwpoll_shutdown(zwpoll_ctx_t *ctx);
void zwspoll_shutdown(zwspoll_ctx_t *ctx);
void zwspv_shutdown(zwspv_ctx_t *ctx);
void zwdpoll_shutdown(zwdpoll_ctx_t *ctx);
void zwwupoll_shutdown(zwwupoll_ctx_t *ctx);
void zwevtgen_shutdown(zwevtgen_ctx_t *ctx);
void zwnspoll_shutdown(zwnspoll_ctx_t *ctx);
void zwnwsave_shutdown(zwnwsave_ctx_t *ctx);

void zwpoll_exit(zwpoll_ctx_t *ctx);
void zwspoll_exit(zwspoll_ctx_t *ctx);
void zwspv_exit(zwspv_ctx_t *ctx);
void zwdpoll_exit(zwdpoll_ctx_t *ctx);
void zwwupoll_exit(zwwupoll_ctx_t *ctx);
void zwevtgen_exit(zwevtgen_ctx_t *ctx);
void zwnspoll_exit(zwnspoll_ctx_t *ctx);
void zwnwsave_exit(zwnwsave_ctx_t *ctx);

void zwdpoll_flush(zwdpoll_ctx_t *ctx);
void zwspoll_flush(zwspoll_ctx_t *ctx);
void zwspv_flush(zwspv_ctx_t *ctx);
void zwwupoll_flush(zwwupoll_ctx_t *ctx);
void zwevtgen_flush(zwevtgen_ctx_t *ctx);
void zwnspoll_flush(zwnspoll_ctx_t *ctx);

// Report poll. Lock order: the network mutex before the facility's own;
// the facility sends nothing while it holds its own.
// Takes a copy of the request and sends its first Get: 0 and the handle,
// -21 no report answers the Get, -27 no poll facility runs, -25.
int zwpoll_add(zwnet_p net, const zwpoll_add_req_t *req, uint16_t *handle);
// Every completed transmission of the send path: a successful one moves the
// next poll at least 10 s on. Any thread, network mutex held or not.
void zwpoll_tx_sts_note(zwnet_p net, int status);
// Every received command (network mutex held): never consumes it.
int zwpoll_rpt_chk(zwif_t *intf, const uint8_t *cmd, uint16_t len);
// A sleeping node reported after its wake-up: its polls of this wake count.
void zwpoll_rpt_note(zwnet_p net, uint8_t node_id);
// Removals, without callbacks: 0, -27 no poll facility runs, -1 nothing
// found. zwpoll_node_rm may be called with the network mutex held.
int zwpoll_node_rm(zwnet_p net, uint8_t node_id);
int zwpoll_q_rm(zwnet_p net, uint16_t handle);
int zwpoll_q_rm_key(zwnet_p net, uint32_t key);

// Post-set poll.
int zwspoll_add(const zwif_desc_t *intf, uint8_t target, const uint8_t *get_cmd, uint8_t len, zwfac_result_fn cb,
                uint64_t user);
void zwspoll_rpt_chk(zwif_t *intf, const uint8_t *cmd, uint16_t len);
void zwspoll_cb_post(const zwif_desc_t *intf, zwfac_result_fn cb, uint64_t user, uint32_t result);
int zwspoll_node_rm(zwspoll_ctx_t *ctx, uint8_t node_id);

// Supervision.
int zwspv_cmd_snd(const zwif_desc_t *intf, const uint8_t *cmd, uint8_t len, uint8_t session_id,
                  zwfac_result_fn cb, uint64_t user);
int zwspv_rpt_rcv(zwif_t *intf, const uint8_t *cmd, uint16_t len);
void zwspv_cb_post(const zwif_desc_t *intf, zwfac_result_fn cb, uint64_t user, uint32_t result);
int zwspv_node_cancel(zwspv_ctx_t *ctx, uint8_t node_id);

// Device poll. A woken node is refreshed by the network layer's
// single-endpoint interview, endpoint after endpoint, as the low-priority
// operation 16; the network layer hands the facility its interview start
// and its abort of operation 16 (until it does, no poll starts).
void zwdpoll_node_add(zwdpoll_ctx_t *ctx, const zwnode_desc_t *node);
void zwdpoll_node_add_all(zwdpoll_ctx_t *ctx);
void zwdpoll_node_rm(zwdpoll_ctx_t *ctx, const zwnode_desc_t *node);
void zwdpoll_wkup(zwdpoll_ctx_t *ctx, const zwnode_desc_t *node);
// Starts the interview of one endpoint (network mutex held): non-zero when
// it started; `done` is called (any thread) when the endpoint is done.
using zwdpoll_ep_done_fn = void (*)(zwnet_p net, uint8_t node_id);
using zwdpoll_ep_sm_fn = int (*)(zwnet_p net, uint8_t node_id, uint8_t ep_id, zwdpoll_ep_done_fn done);
// Stops the running operation 16 (network mutex held).
using zwdpoll_abort_fn = void (*)(zwnet_p net);
void zwdpoll_hooks_set(zwdpoll_ctx_t *ctx, zwdpoll_ep_sm_fn ep_sm, zwdpoll_abort_fn abort);
// Starts the update of a node (network mutex taken inside): 0, -17 another
// operation runs, -27 the controller's own node, -13 unknown node, -1 the
// interview did not start.
int zwdpoll_node_updt_sm_start(zwnet_p net, uint8_t node_id);
// The completion of one endpoint's interview: the next endpoint, or the end
// of the node's update.
void zwdpoll_ep_sm_next(zwnet_p net, uint8_t node_id);

// Wake-up notification poll.
int zwwupoll_node_add(zwwupoll_ctx_t *ctx, uint8_t node_id, uint32_t wkup_intv);
void zwwupoll_node_add_all(zwwupoll_ctx_t *ctx);
int zwwupoll_node_rm(zwwupoll_ctx_t *ctx, uint8_t node_id);
void zwwupoll_tx_sts_cb(appl_layer_ctx *ctx, uint8_t code, void *data, uint8_t node_id);

// Node status polling.
int zwnspoll_node_add(zwnspoll_ctx_t *ctx, uint8_t node_id, uint8_t state, uint32_t wkup_intv);
void zwnspoll_node_add_all(zwnspoll_ctx_t *ctx);
int zwnspoll_node_rm(zwnspoll_ctx_t *ctx, uint8_t node_id);
void zwnspoll_wkup_notif(zwnspoll_ctx_t *ctx, const zwnode_desc_t *node);
// A node's wake-up interval as it reported it (the low 24 bits count).
void zwnspoll_wkup_intv_note(zwnspoll_ctx_t *ctx, uint8_t node_id, uint32_t intv);
// Every received command (network mutex held): a Wake Up Interval Report
// becomes the note above. Never consumes the command.
void zwnspoll_rpt_chk(zwif_t *intf, const uint8_t *cmd, uint16_t len);

// Event generation.
int zwevtgen_evt_add(const zwif_desc_t *intf, const uint8_t *frame, uint16_t len, uint16_t tmout_s);
int zwevtgen_evt_post(const zwif_desc_t *intf, const uint8_t *cmd, uint16_t len);
int zwevtgen_node_rm(zwevtgen_ctx_t *ctx, uint8_t node_id);

// Network save.
void zwnwsave_dirty_set(zwnwsave_ctx_t *ctx);

// Reads the file into records sorted by (vid, ptype, pid) and global
// settings; err_loc gets the device, endpoint and interface entry (from 1)
// where reading stopped. Nothing is kept after a failure.

int zwdevcfg_load(const char *path, dev_rec_t **recs, uint32_t *rec_cnt, dev_glb_opt_t **opts, uint32_t *opt_cnt,
                  uint32_t *err_loc);
void zwdevcfg_glb_free(dev_glb_opt_t *opts, uint32_t cnt);
void zwdevcfg_free(dev_rec_t *recs, uint32_t cnt);
// Falls back from (vid, ptype, pid) to (vid, ptype, any), (vid, any, any)
// and (any, any, any): 1 and a copy of the record, or 0.
int zwdevcfg_find(const uint32_t *key, const dev_rec_t *recs, uint32_t cnt, dev_rec_t *found);
