/*
 * Keeps singly linked lists of heap items, each change made under a mutex the caller passes in,
 * and adds small helpers for byte order, command-class lists, text and time. Each node is one
 * malloc block: the util_lst_t header with the item's bytes after it. The first node of a list
 * also holds the list's tail pointer and item count, so appending and counting need no walk;
 * unlink and substitute pass both on to whichever node becomes first. Nodes are released with
 * std::free, so a node taken with util_lst_get is freed with util_lst_free.
 */
#include "hcapi/zip/zip_util.h"

#include "hcapi/zip/zip_error.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// An item placed right after the header in a malloc block is then aligned for any type, which the
// transport's tpt_dgram_hdr_t items need.
static_assert(sizeof(util_lst_t) % alignof(std::max_align_t) == 0, "list items must start aligned");

namespace {

// cap keeps the size allocated for the item, while dat_len may later drop below it
// (util_lst_add_uniq). tail and cnt only count on the first node; append sets them. A null item
// with a nonzero length leaves the bytes unset.
util_lst_t *node_new(const void *item, uint16_t length)
{
    auto *node = static_cast<util_lst_t *>(std::malloc(sizeof(util_lst_t) + length));
    if (node == nullptr)
        return nullptr;
    node->next = nullptr;
    node->tail = nullptr;
    node->cnt = 0;
    node->dat_len = length;
    node->cap = length;
    if (length != 0 && item != nullptr)
        std::memcpy(util_lst_item(node), item, length);
    return node;
}

void append(util_lst_t **head, util_lst_t *node)
{
    node->next = nullptr;
    // An empty list gets the node as its head, its own tail and a count of 1.
    if (*head == nullptr) {
        node->tail = node;
        node->cnt = 1;
        *head = node;
        return;
    }
    (*head)->tail->next = node;
    (*head)->tail = node;
    ++(*head)->cnt;
}

// Unlinks `node`, whose predecessor is `prev` (none: it is the first).
void unlink(util_lst_t **head, util_lst_t *prev, util_lst_t *node)
{
    // Removing the first node moves tail and count to the next one: with A, B, C, removing A
    // leaves B with tail C and count 2. Removing the only node leaves the head null.
    util_lst_t *first = *head;
    if (prev == nullptr) {
        *head = node->next;
        if (*head != nullptr) {
            (*head)->tail = first->tail;
            (*head)->cnt = first->cnt - 1;
        }
    } else {
        prev->next = node->next;
        if (first->tail == node)
            first->tail = prev;
        --first->cnt;
    }
    node->next = nullptr;
}

// Puts `fresh` where `node` (predecessor `prev`) was.
void substitute(util_lst_t **head, util_lst_t *prev, util_lst_t *node, util_lst_t *fresh)
{
    util_lst_t *first = *head;
    fresh->next = node->next;
    if (prev == nullptr) {
        // One node replaces another, so the count stays. The tail becomes fresh only when the
        // replaced node was the tail.
        fresh->tail = first->tail == node ? fresh : first->tail;
        fresh->cnt = first->cnt;
        *head = fresh;
    } else {
        prev->next = fresh;
        if (first->tail == node)
            first->tail = fresh;
    }
}

}  // namespace

void util_lst_free(util_lst_t *node) { std::free(node); }

// The node is allocated before the lock is taken, so malloc never runs under the mutex. A null
// head gives ZIP_ERR_MEMORY.
int util_lst_add(plt_mtx_t mtx, util_lst_t **head, const void *item, uint16_t length)
{
    if (head == nullptr)
        return ZIP_ERR_MEMORY;
    util_lst_t *node = node_new(item, length);
    if (node == nullptr)
        return ZIP_ERR_MEMORY;
    plt_lock g(mtx);
    append(head, node);
    return 0;
}

int util_lst_add_max(plt_mtx_t mtx, util_lst_t **head, const void *item, uint16_t length, uint32_t max)
{
    if (head == nullptr)
        return ZIP_ERR_MEMORY;
    {
        // Checked before allocating, so a full list costs no malloc. With max 512 and 512 items
        // queued, the next add gets ZIP_ERR_RESOURCE.
        plt_lock g(mtx);
        if (*head != nullptr && (*head)->cnt >= max)
            return ZIP_ERR_RESOURCE;
    }
    util_lst_t *node = node_new(item, length);
    if (node == nullptr)
        return ZIP_ERR_MEMORY;
    plt_lock g(mtx);
    // Taken again: another producer may have filled it meanwhile.
    if (*head != nullptr && (*head)->cnt >= max) {
        std::free(node);
        return ZIP_ERR_RESOURCE;
    }
    append(head, node);
    return 0;
}

uint32_t util_lst_cnt(plt_mtx_t mtx, util_lst_t *const *head)
{
    if (head == nullptr)
        return 0;
    plt_lock g(mtx);
    return *head != nullptr ? (*head)->cnt : 0;
}

int util_lst_add_merge(plt_mtx_t mtx, util_lst_t **head, const void *item, uint8_t length, util_lst_merge_fn merge)
{
    if (head == nullptr || merge == nullptr)
        return ZIP_ERR_MEMORY;
    plt_lock g(mtx);
    // Only the last item is offered the new one. A merge result of 0 means it took the item in,
    // and no node is added (result 1).
    if (*head != nullptr && merge(util_lst_item((*head)->tail), item) == 0)
        return 1;
    util_lst_t *node = node_new(item, length);
    if (node == nullptr)
        return ZIP_ERR_MEMORY;
    append(head, node);
    return 0;
}

util_lst_t *util_lst_get(plt_mtx_t mtx, util_lst_t **head)
{
    if (head == nullptr)
        return nullptr;
    plt_lock g(mtx);
    // The caller owns the node it gets and frees it.
    util_lst_t *node = *head;
    if (node)
        unlink(head, nullptr, node);
    return node;
}

void util_lst_flush(plt_mtx_t mtx, util_lst_t **head)
{
    if (head == nullptr)
        return;
    plt_lock g(mtx);
    // The whole chain is cut loose under the lock, then freed node by node.
    util_lst_t *node = *head;
    *head = nullptr;
    while (node) {
        util_lst_t *next = node->next;
        std::free(node);
        node = next;
    }
}

int util_lst_find(plt_mtx_t mtx, util_lst_t *head, void *key, size_t key_size, util_lst_cmp_fn cmp)
{
    if (key == nullptr || cmp == nullptr)
        return 0;
    plt_lock g(mtx);
    for (util_lst_t *node = head; node; node = node->next) {
        // A cmp result of 0 means a match. The matching item is copied back over key, at most
        // key_size bytes, so key is both the search key and the output.
        if (cmp(util_lst_item(node), key) == 0) {
            std::memcpy(key, util_lst_item(node), std::min<size_t>(node->dat_len, key_size));
            return 1;
        }
    }
    return 0;
}

int util_lst_rm(plt_mtx_t mtx, util_lst_t **head, const void *key, util_lst_cmp_fn cmp)
{
    if (head == nullptr || cmp == nullptr)
        return 0;
    plt_lock g(mtx);
    util_lst_t *prev = nullptr;
    for (util_lst_t *node = *head; node; prev = node, node = node->next) {
        if (cmp(util_lst_item(node), key) == 0) {
            // Only the first match is removed.
            unlink(head, prev, node);
            std::free(node);
            return 1;
        }
    }
    return 0;
}

int util_lst_add_uniq(plt_mtx_t mtx, util_lst_t **head, const void *item, uint16_t length, util_lst_cmp_fn cmp)
{
    if (head == nullptr || cmp == nullptr)
        return ZIP_ERR_MEMORY;
    plt_lock g(mtx);
    util_lst_t *prev = nullptr;
    for (util_lst_t *node = *head; node; prev = node, node = node->next) {
        if (cmp(util_lst_item(node), item) != 0)
            continue;
        // A match is rewritten in place when the item fits in the node's allocation. A node
        // allocated with 20 bytes and holding 12 takes an 18-byte item, and dat_len becomes 18. It
        // returns 1 for a replaced item and 0 for an appended one.
        if (length <= node->cap) {
            if (length != 0)
                std::memmove(util_lst_item(node), item, length);
            node->dat_len = length;
            return 1;
        }
        // A longer item than the stored one gets a new node in the old one's
        // place, rather than being cut to the old size.
        util_lst_t *bigger = node_new(item, length);
        if (bigger == nullptr)
            return ZIP_ERR_MEMORY;
        substitute(head, prev, node, bigger);
        std::free(node);
        return 1;
    }
    util_lst_t *node = node_new(item, length);
    if (node == nullptr)
        return ZIP_ERR_MEMORY;
    append(head, node);
    return 0;
}

int util_lst_replace(plt_mtx_t mtx, util_lst_t *head, const void *item, size_t length, util_lst_cmp_fn cmp)
{
    if (item == nullptr || cmp == nullptr)
        return 0;
    plt_lock g(mtx);
    for (util_lst_t *node = head; node; node = node->next) {
        if (cmp(util_lst_item(node), item) == 0) {
            // At most dat_len bytes are written: a longer item is cut short, and a shorter one
            // overwrites only its own bytes while dat_len stays the same.
            std::memmove(util_lst_item(node), item, std::min<size_t>(node->dat_len, length));
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Byte order
// ---------------------------------------------------------------------------

int util_is_big_endian()
{
    // 0x0102 stores 0x01 first in memory only on a big-endian machine.
    const uint16_t probe = 0x0102;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 0x01 ? 1 : 0;
}

// count is in 16-bit words, so 2 * count bytes are swapped. A big-endian machine gets no swap and
// a result of 1; otherwise the result is count, even for a null buffer, which swaps nothing.
size_t util_ntohs_buf(void *words, size_t count)
{
    if (util_is_big_endian())
        return 1;
    auto *p = static_cast<uint8_t *>(words);
    for (size_t i = 0; p != nullptr && i < count; ++i)
        std::swap(p[2 * i], p[2 * i + 1]);
    return count;
}

// ---------------------------------------------------------------------------
// Command-class lists
// ---------------------------------------------------------------------------

int util_cmd_cls_parse(const uint8_t *bytes, uint8_t length, std::vector<uint16_t> &plain,
                       std::vector<uint16_t> &secure)
{
    plain.clear();
    secure.clear();
    if (bytes == nullptr || length == 0)
        return 0;
    try {
        // If reserve fails, the result is 0 with both lists empty.
        plain.reserve(length);
        secure.reserve(length);
    } catch (...) {
        return 0;
    }
    // Classes go to plain until a marker is seen. F1 00 switches to secure; 0xEF switches to a
    // state whose classes are dropped. A byte of 0xF1 or above joins the next byte: F1 05 gives
    // 0xF105.
    enum { supported = 0, controlled = 1, secured = 2 } state = supported;
    auto take = [&](uint16_t cls) {
        if (state == supported)
            plain.push_back(cls);
        else if (state == secured)
            secure.push_back(cls);
    };
    for (size_t i = 0; i < length;) {
        uint8_t b = bytes[i];
        if (b >= 0xF1) {
            // A lone trailing byte of 0xF1 or above ends the parse, which still returns 1.
            if (i + 1 >= length)
                break;  // an extended class needs both its bytes
            uint8_t second = bytes[i + 1];
            if (second == 0x00)
                state = secured;
            else
                take(static_cast<uint16_t>(b << 8 | second));
            i += 2;
        } else if (b == 0xEF) {
            state = controlled;
            ++i;
        } else {
            take(b);
            ++i;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Text and time
// ---------------------------------------------------------------------------

namespace {

void text_append(char *text, size_t size, const char *add)
{
    if (text == nullptr || size == 0)
        return;
    // Appends as much as fits and always leaves a terminator. With size 8, "1, 2, " plus "3, "
    // becomes "1, 2, 3".
    size_t used = strnlen(text, size);
    if (used >= size) {  // an unterminated text is first cut to its buffer
        text[size - 1] = '\0';
        used = size - 1;
    }
    std::snprintf(text + used, size - used, "%s", add);
}

}  // namespace

void util_num_string_add(char *text, size_t size, unsigned value)
{
    char add[16];
    // 7 becomes "7, ". A full text keeps only what fits.
    std::snprintf(add, sizeof add, "%u, ", value);
    text_append(text, size, add);
}

void util_hex_string_add(char *text, size_t size, uint8_t value)
{
    // 10 becomes "0A, ".
    char add[8];
    std::snprintf(add, sizeof add, "%02X, ", value);
    text_append(text, size, add);
}

int util_time_get(time_t *now)
{
    // On -1, whether for a null pointer or a failed clock, *now is left as it was.
    if (now == nullptr)
        return -1;
    time_t t = std::time(nullptr);
    if (t == static_cast<time_t>(-1))
        return -1;
    *now = t;
    return 0;
}

time_t util_time_now() { return std::time(nullptr); }

std::string util_path_slash_add(const char *path)
{
    // A null or empty path gives an empty string, as does a failed allocation. "a" becomes "a/",
    // and "a/" stays as it is.
    if (path == nullptr || *path == '\0')
        return {};
    try {
        std::string out(path);
        if (out.back() != '/')
            out.push_back('/');
        return out;
    } catch (...) {
        return {};
    }
}

const uint8_t *util_memmem(const uint8_t *buffer, size_t length, const uint8_t *pattern, size_t pattern_length)
{
    if (buffer == nullptr || pattern == nullptr || pattern_length > length)
        return nullptr;
    // An empty pattern matches at the start of the buffer. Otherwise the first match is returned;
    // a pattern longer than the buffer gives none.
    if (pattern_length == 0)
        return buffer;
    for (size_t i = 0; i + pattern_length <= length; ++i)
        if (buffer[i] == pattern[0] && std::memcmp(buffer + i, pattern, pattern_length) == 0)
            return buffer + i;
    return nullptr;
}
