// The list's first node keeps the last node and the count: every operation
// that changes the list keeps both right (an append after it lands at the
// end, the count matches a walk), and a bounded add refuses a full list.
#include "hcapi/zip/zip_error.h"
#include "hcapi/zip/zip_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Matches on the first byte alone, returning 0 for a match and 1 otherwise. So an 8-byte item
// whose first byte is 2 matches the node holding the one-byte item 2.
int by_first(const void *stored, const void *key)
{
    return *static_cast<const uint8_t *>(stored) == *static_cast<const uint8_t *>(key) ? 0 : 1;
}
// Merge callbacks for util_lst_add_merge. With merge_never returning 1 the test expects the item
// appended; with merge_always returning 0 it expects the list left at 1, 2, 3.
int merge_never(void *, const void *) { return 1; }
int merge_always(void *, const void *) { return 0; }

// Follows next from the head until null, reading the first byte of each item, so one vector checks
// the order, the length and the last node together.
std::vector<uint8_t> walk(util_lst_t *head)
{
    std::vector<uint8_t> out;
    for (util_lst_t *n = head; n; n = n->next)
        out.push_back(*static_cast<uint8_t *>(util_lst_item(n)));
    return out;
}

// Appends a one-byte item with no mutex. On failure, ASSERT_EQ in a void helper ends only this
// helper, and the calling test goes on.
void add(util_lst_t **head, uint8_t k) { ASSERT_EQ(0, util_lst_add(nullptr, head, &k, 1)); }

TEST(ListTail, EveryChangeKeepsTheLastNodeAndTheCount)
{
    using op_fn = std::function<void(util_lst_t **)>;
    // Eight-byte items whose first byte equals an existing node's, so add_uniq with by_first finds
    // that node. Since walk reads first bytes only, these cases check order, count and tail, not
    // which copy is kept.
    const uint8_t big[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t big_last[8] = {3, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t big_first[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    struct {
        const char *what;
        op_fn op;
        std::vector<uint8_t> after;
    } cases[] = {
        {"get the first", [](util_lst_t **h) { util_lst_free(util_lst_get(nullptr, h)); }, {2, 3}},
        {"remove the first", [](util_lst_t **h) { uint8_t k = 1; util_lst_rm(nullptr, h, &k, by_first); }, {2, 3}},
        {"remove the middle", [](util_lst_t **h) { uint8_t k = 2; util_lst_rm(nullptr, h, &k, by_first); }, {1, 3}},
        {"remove the last", [](util_lst_t **h) { uint8_t k = 3; util_lst_rm(nullptr, h, &k, by_first); }, {1, 2}},
        {"a longer item in the middle",
         [&](util_lst_t **h) { util_lst_add_uniq(nullptr, h, big, sizeof big, by_first); }, {1, 2, 3}},
        {"a longer item in the last node",
         [&](util_lst_t **h) { util_lst_add_uniq(nullptr, h, big_last, sizeof big_last, by_first); }, {1, 2, 3}},
        {"a longer item in the first node",
         [&](util_lst_t **h) { util_lst_add_uniq(nullptr, h, big_first, sizeof big_first, by_first); }, {1, 2, 3}},
        {"a new unique item", [](util_lst_t **h) { uint8_t k = 7; util_lst_add_uniq(nullptr, h, &k, 1, by_first); },
         {1, 2, 3, 7}},
        {"a merge that appends",
         [](util_lst_t **h) { uint8_t k = 8; util_lst_add_merge(nullptr, h, &k, 1, merge_never); }, {1, 2, 3, 8}},
        {"a merge into the last", [](util_lst_t **h) { uint8_t k = 8; util_lst_add_merge(nullptr, h, &k, 1, merge_always); },
         {1, 2, 3}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh list of 1, 2, 3 for each case, so no case sees another's nodes.
        util_lst_t *head = nullptr;
        for (uint8_t k = 1; k <= 3; ++k)
            add(&head, k);
        c.op(&head);
        EXPECT_EQ(c.after, walk(head));
        EXPECT_EQ(c.after.size(), util_lst_cnt(nullptr, &head));
        // The next append goes to the end, and the count follows.
        add(&head, 9);
        std::vector<uint8_t> want = c.after;
        want.push_back(9);
        EXPECT_EQ(want, walk(head));
        EXPECT_EQ(want.size(), util_lst_cnt(nullptr, &head));
        // After a flush the count on the same head must read 0.
        util_lst_flush(nullptr, &head);
        EXPECT_EQ(0u, util_lst_cnt(nullptr, &head));
    }
}

TEST(ListTail, EmptiedThenFilledAgain)
{
    util_lst_t *head = nullptr;
    add(&head, 1);
    // Taking the only node empties the list, so head must come back null; removing from the empty
    // list then reports 0.
    util_lst_free(util_lst_get(nullptr, &head));
    EXPECT_EQ(nullptr, head);
    uint8_t k = 1;
    EXPECT_EQ(0, util_lst_rm(nullptr, &head, &k, by_first));
    add(&head, 4);
    add(&head, 5);
    EXPECT_EQ((std::vector<uint8_t>{4, 5}), walk(head));
    k = 5;
    // Removing 5 then 4 takes the last node and then the only one, each returning 1. The later add
    // of 6 must start a new list rather than follow a stale last node.
    EXPECT_EQ(1, util_lst_rm(nullptr, &head, &k, by_first));
    k = 4;
    EXPECT_EQ(1, util_lst_rm(nullptr, &head, &k, by_first));
    EXPECT_EQ(nullptr, head);
    add(&head, 6);
    EXPECT_EQ((std::vector<uint8_t>{6}), walk(head));
    util_lst_flush(nullptr, &head);
}

// Producers on several threads against a bounded list: it never holds more
// than its bound, refuses the rest, and takes again once a consumer made room.
TEST(ListTail, BoundedAddRefusesAFullList)
{
    // plt_mtx_init reports success with 1; this mutex guards every add_max, count and get below.
    plt_mtx_t mtx = nullptr;
    ASSERT_EQ(1, plt_mtx_init(&mtx));
    util_lst_t *head = nullptr;
    constexpr uint32_t bound = 100;
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    // Four threads try 1000 adds each, 4000 in all, with k wrapping every 256.
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                const uint8_t k = static_cast<uint8_t>(i);
                const int rc = util_lst_add_max(mtx, &head, &k, 1, bound);
                // A full list answers ZIP_ERR_RESOURCE, which is counted; any other code must be
                // 0.
                if (rc == ZIP_ERR_RESOURCE)
                    ++refused;
                else
                    EXPECT_EQ(0, rc);
            }
        });
    for (std::thread &t : producers)
        t.join();
    EXPECT_EQ(bound, util_lst_cnt(mtx, &head));
    EXPECT_EQ(bound, walk(head).size());
    // Exactly 100 adds succeed, so 4000 - 100 = 3900 must be refused, none lost between threads.
    EXPECT_EQ(4000 - int(bound), refused.load());
    // Taking one node makes room for exactly one more add; the add after that is refused again.
    util_lst_free(util_lst_get(mtx, &head));
    const uint8_t k = 1;
    EXPECT_EQ(0, util_lst_add_max(mtx, &head, &k, 1, bound));
    EXPECT_EQ(ZIP_ERR_RESOURCE, util_lst_add_max(mtx, &head, &k, 1, bound));
    util_lst_flush(mtx, &head);
    plt_mtx_destroy(mtx);
}

}  // namespace
