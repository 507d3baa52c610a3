// Node command queues.
//
// The sleeping-node queue holds commands for a node that sleeps (or whose
// commands are batched into Multi Command frames) until it wakes up; the
// command-queue thread then sends them. The report-wait queue serialises
// commands to a frequently listening (FLiRS) node: after a command that
// expects a report the node waits until that report arrives or 10 s pass,
// and the wait-queue thread sends the next command.
//
// Every command that expects a report is sent with a completion that arms
// the report wait (or releases the node when the send failed), so a node is
// never left waiting for ever. Queues hold at most ZWNODE_Q_MAX commands.
//
// The queues only hold and hand over: zwif_exec (zwsend.h) fills them and
// flushes Multi Command batches, the threads of zwnode_q_thrd.h send what
// they hand over, both through zwif_exec with the completions below, so
// the calls run one way: threads -> send path -> queues.
#pragma once

#include "hcapi/core/zwrec.h"

#include <cstdint>

inline constexpr uint32_t ZWNODE_RPT_WAIT_MS = 10000;
// A second Wake Up Notification this soon after the first tells of the same
// wake-up (the node's own and the wake-up poll's).
inline constexpr uint32_t ZWNODE_WKUP_SAME_MS = 2000;
inline constexpr uint32_t ZWNODE_MUL_CMD_WAIT_MS = 1000;
inline constexpr uint16_t ZWNODE_MUL_CMD_FRAME_MAX = 46;
inline constexpr uint16_t ZWNODE_MUL_CMD_FRAME_CRC = 42;

// Class and command of a frame (two-byte classes from 0xF1): 1, or 0 when
// the frame is too short.
int zwif_cls_cmd_get(const uint8_t *cmd, uint16_t len, uint16_t *cls, uint8_t *cmd_id);
// The report that answers a get of the get/report table: 1, else 0.
int zwif_get_rpt_cmd(const uint8_t *cmd, uint16_t len, uint16_t *cls, uint8_t *rpt);

// Completions (the application layer's form). The report-wait completion
// reads the node from its node-id argument.
void zwnode_wait_tx_cb(appl_layer_ctx *ctx, int status, void *user, uint8_t node_id);
void zwnode_tx_cb(appl_layer_ctx *ctx, int status, void *tasks, uint8_t node_id);
void zwnode_wait_tx_task_cb(appl_layer_ctx *ctx, int status, void *tasks, uint8_t node_id);

// A command that expects a report was queued for a node that is not yet
// waiting: the node waits from now on, so that later commands queue behind
// the report rather than join its batch (network mutex held).
void zwnode_wait_hold(zwnet_p net, zwnode_p node);
// Ends a node's report wait at once (network mutex held).
void zwnode_wait_release(zwnet_p net, uint8_t node_id);
// A report arrived for the interface: releases the node when it is the one
// it waits for (network mutex held).
void zwnode_wait_rpt_chk(zwif_p intf, const uint8_t *cmd, uint16_t len);
// A Wake Up Notification arrived: hands the node's sleeping-node queue to
// the command-queue thread: 1, or 0 (nothing queued; network mutex held).
int zwnode_wkup_q_post(zwif_p intf);
// The wake-up follow-up of a node that held nothing: tells the polling
// facilities (network mutex held).
void zwnode_wkup_done(zwnode_p node);

// Queue records.
bool zwnode_q_cmd_cmp(const zwnode_q_cmd_t &a, const zwnode_q_cmd_t &b);
void zwnode_cmd_q_rm_all(zwnode_p node);
void zwnode_wait_q_rm_all(zwnode_p node);
// Drops a task list (as failed).
void zwnode_cb_q_rm_all(zwnode_task_list_t *tasks);
// The completion of a queued send: the report wait for a record that
// expects a report, the task runner for one with tasks, both, or none; the
// task list is the user parameter.
void zwnode_q_cmpl_pick(bool rpt, zwnode_task_list_t *tasks, zwif_tx_cmpl_fn *cb, void **user);
