/*
 * Runs a message loop: a worker thread, woken by a semaphore, takes messages from a mutex-guarded
 * queue and passes each to a handler, then to an optional release function. The owner's handle and
 * the worker each hold a reference to one loop_state, so either may finish first. Init starts the
 * worker and waits briefly for it to report running. Shutdown clears run, posts the semaphore and
 * waits for running to drop; exit then releases any queued messages. A separate tick counter
 * increments a count once per period on its own thread until stopped.
 */
#include "hcapi/zip/zip_msg_loop.h"

#include "hcapi/zip/zip_error.h"
#include "hcapi/zip/zip_platform.h"
#include "hcapi/zip/zip_util.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace {

// Shared by the owner's handle and the worker thread, so that neither has to
// outlive the other: a worker that missed its shutdown time-out still finds
// its semaphore and queue when it wakes.
struct loop_state {
    util_msg_hdlr_fn hdlr = nullptr;
    void *hdlr_data = nullptr;
    util_msg_rel_fn rel = nullptr;
    plt_sem_t sem = nullptr;
    plt_mtx_t mtx = nullptr;  // guards the queue
    util_lst_t *queue = nullptr;

    // run is only ever cleared, by shutdown; running says whether the worker is inside its loop,
    // and send checks it.
    std::atomic<bool> run{true};
    std::atomic<bool> running{false};
    std::mutex flag_mtx;  // orders run/running changes with their waiters
    std::condition_variable flag_cv;

    ~loop_state()
    {
        util_lst_flush(mtx, &queue);
        if (sem)
            plt_sem_destroy(sem);
        if (mtx)
            plt_mtx_destroy(mtx);
    }

    void set_running(bool on)
    {
        std::lock_guard lk(flag_mtx);
        // A worker that starts after its shutdown must not look alive.
        running.store(on && run.load());
        flag_cv.notify_all();
    }

    void release_queue()
    {
        // Calls rel, when set, on each leftover item before freeing its node.
        while (util_lst_t *node = util_lst_get(mtx, &queue)) {
            if (rel)
                rel(util_lst_item(node));
            util_lst_free(node);
        }
    }
};

void worker_main(void *arg)
{
    // Takes over the heap-held reference made by init and frees its holder, so this thread keeps
    // the state alive until it returns.
    std::shared_ptr<loop_state> st(std::move(*static_cast<std::shared_ptr<loop_state> *>(arg)));
    delete static_cast<std::shared_ptr<loop_state> *>(arg);
    st->set_running(true);
    bool stop = false;
    while (!stop) {
        plt_sem_wait(st->sem);
        // Messages still queued here are not handled; exit releases them.
        if (!st->run.load())
            break;
        // One post may find several messages, or none.
        while (util_lst_t *node = util_lst_get(st->mtx, &st->queue)) {
            // A nonzero handler result stops the worker, but the message is still released first.
            int r = st->hdlr(st->hdlr_data, util_lst_item(node));
            if (st->rel)
                st->rel(util_lst_item(node));
            util_lst_free(node);
            if (r != 0 || !st->run.load()) {
                stop = true;
                break;
            }
        }
    }
    // Wakes any shutdown waiting on flag_cv; from here on send refuses messages.
    st->set_running(false);
}

}  // namespace

struct util_msg_loop_t {
    std::shared_ptr<loop_state> st;
};

int util_msg_loop_init(util_msg_hdlr_fn hdlr, void *hdlr_data, util_msg_rel_fn rel, uint32_t /*unused*/,
                       util_msg_loop_t **loop)
{
    if (loop == nullptr || hdlr == nullptr)
        return ZIP_ERR_RESOURCE;
    std::unique_ptr<util_msg_loop_t> h(new (std::nothrow) util_msg_loop_t);
    if (!h)
        return ZIP_ERR_MEMORY;
    try {
        h->st = std::make_shared<loop_state>();
    } catch (...) {
        return ZIP_ERR_MEMORY;
    }
    loop_state &st = *h->st;
    st.hdlr = hdlr;
    st.hdlr_data = hdlr_data;
    st.rel = rel;
    // Returning here destroys h and its state, and the destructor destroys whichever of sem and
    // mtx was made.
    if (!plt_sem_init(&st.sem) || !plt_mtx_init(&st.mtx))
        return ZIP_ERR_RESOURCE;
    // Deleted here only if the thread fails to start; otherwise worker_main owns and frees it.
    auto *arg = new (std::nothrow) std::shared_ptr<loop_state>(h->st);
    if (arg == nullptr)
        return ZIP_ERR_MEMORY;
    if (plt_thrd_create(worker_main, arg) != 0) {
        delete arg;
        return ZIP_ERR_RESOURCE;
    }
    {
        std::unique_lock lk(st.flag_mtx);
        // If the worker has not reported running within two seconds, init still succeeds, but send
        // fails until it does.
        st.flag_cv.wait_for(lk, std::chrono::seconds(2), [&st] { return st.running.load(); });
    }
    *loop = h.release();
    return 0;
}

int util_msg_loop_send(util_msg_loop_t *loop, const void *msg, uint8_t length)
{
    if (loop == nullptr || !loop->st->running.load())
        return ZIP_ERR_LOOP_STOPPED;
    // A worker that is stuck must not let its queue grow without end: the
    // sender hears that the message was not taken.
    int r = util_lst_add_max(loop->st->mtx, &loop->st->queue, msg, length, UTIL_MSG_LOOP_Q_MAX);
    if (r != 0)
        return r;
    // One post per message, though the worker may drain several per wake.
    plt_sem_post(loop->st->sem);
    return 0;
}

int util_msg_loop_shutdown(util_msg_loop_t *loop, uint32_t timeout_ms)
{
    if (loop == nullptr)
        return 0;
    loop_state &st = *loop->st;
    {
        std::lock_guard lk(st.flag_mtx);
        // Set under flag_mtx so that a worker entering set_running(true) either sees run cleared
        // or is already running when this waits.
        st.run.store(false);
    }
    plt_sem_post(st.sem);
    std::unique_lock lk(st.flag_mtx);
    auto ended = [&st] { return !st.running.load(); };
    // A timeout of 0 waits without limit.
    if (timeout_ms == 0) {
        st.flag_cv.wait(lk, ended);
        return 0;
    }
    return st.flag_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), ended) ? 0 : ZIP_ERR_LOOP_TIMEOUT;
}

void util_msg_loop_exit(util_msg_loop_t *loop)
{
    if (loop == nullptr)
        return;
    loop->st->release_queue();
    // Drops the handle's reference; the state is destroyed once the worker also drops its own.
    delete loop;
}

// ---------------------------------------------------------------------------
// Elapsed-tick counter
// ---------------------------------------------------------------------------

struct util_tick_cnt_t {
    std::atomic<uint32_t> count{0};
    uint32_t period_ms = 1;
    std::mutex mtx;
    std::condition_variable cv;
    bool run = true;
    std::thread thr;

    void loop()
    {
        const auto period = std::chrono::milliseconds(period_ms);
        // Deadlines advance from a fixed start, so lateness does not accumulate: with a 10 ms
        // period they fall at 10, 20, 30 ms, and any missed ones pass at once and still count.
        auto next = std::chrono::steady_clock::now() + period;
        std::unique_lock lk(mtx);
        while (!cv.wait_until(lk, next, [this] { return !run; })) {
            count.fetch_add(1);
            next += period;
        }
    }
};

int util_tick_cnt_start(uint32_t period_ms, util_tick_cnt_t **counter)
{
    if (counter == nullptr)
        return ZIP_ERR_RESOURCE;
    auto *c = new (std::nothrow) util_tick_cnt_t;
    if (c == nullptr)
        return ZIP_ERR_MEMORY;
    // A zero period is taken as 1 ms.
    c->period_ms = period_ms == 0 ? 1 : period_ms;
    try {
        c->thr = std::thread([c] { c->loop(); });
    } catch (...) {
        delete c;
        return ZIP_ERR_RESOURCE;
    }
    *counter = c;
    return 0;
}

// A null counter reads as 0.
uint32_t util_tick_cnt_get(const util_tick_cnt_t *counter) { return counter ? counter->count.load() : 0; }

void util_tick_cnt_stop(util_tick_cnt_t *counter)
{
    if (counter == nullptr)
        return;
    {
        std::lock_guard lk(counter->mtx);
        counter->run = false;
    }
    counter->cv.notify_all();
    // The thread uses counter, so it must end before the delete.
    counter->thr.join();
    delete counter;
}
