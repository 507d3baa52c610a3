// The threads that send queued commands: the wait-queue thread serves the
// report-wait queues of FLiRS nodes one command per report, the
// command-queue thread sends what a woken node's sleeping-node queue held
// and then runs its wake-up follow-up. They sit above the send path, which
// they call, and never the other way.
#include "hcapi/core/zwnode_q_thrd.h"

#include "hcapi/core/zwnode_q.h"
#include "hcapi/core/zwsend.h"

#include <memory>

// The wait-queue thread sleeps on wait_q_sem, which each release of a report wait posts. Once
// awake, it drains the whole wait list, so several posts may find the list already empty.
void zwnode_wait_q_thrd(zwnet_p net)
{
    plt_thrd_name_set("zwnode_wait_q");
    // A failed semaphore wait, or a cleared run flag seen after waking, ends the thread.
    while (plt_sem_wait(net->wait_q_sem) == 0 && net->wait_q_thrd.run) {
        for (;;) {
            uint8_t node_id;
            {
                zwnet_lock lk(net);
                if (net->wait_q_list.empty())
                    break;
                // The id is popped under the network mutex, and the mutex is dropped before any
                // send.
                node_id = net->wait_q_list.front();
                net->wait_q_list.pop_front();
            }
            // Serve the node until it waits for a report again.
            for (;;) {
                std::unique_ptr<zwnode_q_cmd_t> rec;
                {
                    zwnet_lock lk(net);
                    zwnode_p node = zwnode_find(&net->ctl, node_id);
                    // Serving stops when the node is gone, when it waits for a report again, or
                    // when it has nothing more queued. A later release hands the node back to this
                    // thread.
                    if (node == nullptr || node->wait_rpt || node->wait_q.empty())
                        break;
                    // The record leaves the queue before it is sent. A failed send does not put it
                    // back.
                    rec = std::move(node->wait_q.front());
                    node->wait_q.pop_front();
                }
                // The tasks are detached from the record, so the record's destructor cannot free
                // them. They go to the completion as its user pointer, or are freed below when the
                // send fails.
                zwnode_task_list_t *tasks = rec->tasks;
                rec->tasks = nullptr;
                uint16_t cls;
                uint8_t rpt;
                // A command not marked as expecting a report, but whose frame is a listed get, is
                // marked here with the matching report. The completion then arms the wait, and
                // zwnode_wait_rpt_chk can match the report when it comes.
                const bool listed = zwif_get_rpt_cmd(rec->cmd.data(), static_cast<uint16_t>(rec->cmd.size()),
                                                     &cls, &rpt) != 0;
                const bool expects = rec->rpt || listed;
                if (expects && !rec->rpt) {
                    rec->rpt = 1;
                    rec->rpt_cls = cls;
                    rec->rpt_cmd = rpt;
                }
                zwif_tx_cmpl_fn cb;
                void *user;
                zwnode_q_cmpl_pick(expects, tasks, &cb, &user);
                // The two no-queue flags keep zwif_exec from queuing the record again, which would
                // send it back to this thread or to the sleeping-node queue.
                const uint32_t flags =
                    ZWIF_EXEC_NO_WAIT_Q | ZWIF_EXEC_NO_SLEEP_Q | ZWIF_EXEC_Q_REC | (expects ? uint32_t{ZWIF_EXEC_RPT} : 0u);
                const auto len = static_cast<uint16_t>(rec->cmd.size());
                int rc = zwif_exec(&rec->intf, rec->cmd.data(), len, cb, user, flags, rec.get());
                // A busy send is tried exactly once more; any other failure is final.
                if (rc == ZW_ERR_BUSY)
                    rc = zwif_exec(&rec->intf, rec->cmd.data(), len, cb, user, flags, rec.get());
                if (rc < 0) {
                    plt_msg_ts_show(&net->plt, "zwnode_wait_q_thrd: send data with error:%d", rc);
                    zwnode_cb_q_rm_all(tasks);
                }
                // A run flag cleared while sending ends the thread at once, even with records
                // still queued.
                if (!net->wait_q_thrd.run) {
                    plt_sleep(2);
                    return;
                }
                // After a good send that expects a report, the node now waits. The next command is
                // sent only after a release posts the node again.
                if (rc >= 0 && expects)
                    break;  // the node waits now
            }
        }
    }
}

void zwnode_cmd_q_thrd(zwnet_p net)
{
    plt_thrd_name_set("zwnode_cmd_q");
    // The command-queue thread wakes once per handed-over wake-up queue and drains the wake-up
    // list each time.
    while (plt_sem_wait(net->cmd_q_sem) == 0 && net->cmd_q_thrd.run) {
        for (;;) {
            std::unique_ptr<zwnet_wkup_ent_t> ent;
            plt_mtx_lck(net->cmd_q_mtx);
            // cmd_q_mtx is held only to pop an entry, so producers under the network mutex are
            // never held up by a send.
            if (!net->wkup_list.empty()) {
                ent = std::move(net->wkup_list.front());
                net->wkup_list.pop_front();
            }
            plt_mtx_ulck(net->cmd_q_mtx);
            if (!ent)
                break;
            zwnode_desc_t desc{};
            bool batching;
            uint16_t limit;
            {
                zwnet_lock lk(net);
                zwnode_p node = zwnode_find(&net->ctl, ent->node_id);
                if (node == nullptr || zwnode_desc_fill(&desc, node) != 0)
                    continue;  // gone: its commands go with the entry
                // Both facts are read under the network mutex and then used after it is released.
                // A node with the crc_cap flag gets ZWNODE_MUL_CMD_FRAME_CRC as its batch limit,
                // any other node gets ZWNODE_MUL_CMD_FRAME_MAX.
                batching = node->mul_cmd_ctl != 0;
                limit = node->crc_cap ? ZWNODE_MUL_CMD_FRAME_CRC : ZWNODE_MUL_CMD_FRAME_MAX;
            }
            if (batching) {
                // A batching node gets its commands as Multi Command frames no longer than the
                // limit. Any other node gets one send per record.
                zwnode_cmd_q_flush(&desc, ent->q, limit);
            } else {
                for (auto &rec : ent->q) {
                    // A cleared run flag stops the sends partway through, and the rest are dropped
                    // with the entry.
                    if (!net->cmd_q_thrd.run)
                        break;
                    const int rc = zwnode_q_cmd_snd(*rec);
                    if (rc < 0)
                        plt_msg_ts_show(&net->plt, "zwnode_cmd_q_thrd: send data with error:%d", rc);
                }
            }
            // The entry and any unsent records are freed before the pause, not after it.
            ent.reset();
            if (!net->cmd_q_thrd.run)
                break;
            // Give the node time to take the commands before the follow-up
            // polls it.
            plt_sleep(plt_tick_scale_ms(500));
            zwnet_lock lk(net);
            // The node is found again by the id saved in the descriptor, because it may have been
            // freed while the commands were being sent.
            zwnode_p node = zwnode_find(&net->ctl, desc.nodeid);
            if (node != nullptr)
                zwnode_wkup_done(node);
        }
    }
}
