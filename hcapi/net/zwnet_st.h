// A network machine's own record. The network holds it behind a pointer to a
// type that only the machine's sources see, so that a change to the record
// rebuilds those sources alone. The pointer is shared: its deleter is fixed
// where the record is made, so the network frees it without knowing the type.
#pragma once

#include <memory>
#include <new>

// Makes a machine's record in its slot (zwnet_init, before any thread runs);
// false without memory.
template <class T> bool zwnet_st_make(std::shared_ptr<T> &slot) noexcept
{
    try {
        slot = std::make_shared<T>();
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}
