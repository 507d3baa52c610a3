// A callback kept together with its exact type.
//
// One report row, one callback-queue message or one registration slot takes
// callbacks of many shapes. Keeping them as one bare function-pointer type
// meant casting them back at the call, so a callback of the wrong shape
// compiled and was called with arguments it does not take. A zwif_cb_t
// remembers the type it was made from and hands the function back only as
// that type: asked for another, it answers null and nothing is called.
#pragma once

#include <cstddef>
#include <cstring>

class zwif_cb_t {
public:
    constexpr zwif_cb_t() noexcept = default;
    constexpr zwif_cb_t(std::nullptr_t) noexcept {}
    // Any plain function pointer, implicitly: a registration names its
    // callback as it is, and a null one stays unset.
    template <class R, class... A>
    zwif_cb_t(R (*fn)(A...)) noexcept
    {
        using Fn = R (*)(A...);
        static_assert(sizeof(Fn) == sizeof bits_);
        if (fn == nullptr)
            return;
        tag_ = &tag_of<Fn>;
        std::memcpy(bits_, &fn, sizeof fn);
    }

    // The function as `Fn`, or null when none is set or it was given as
    // another type.
    template <class Fn>
    Fn as() const noexcept
    {
        Fn fn = nullptr;
        if (tag_ == &tag_of<Fn>)
            std::memcpy(&fn, bits_, sizeof fn);
        return fn;
    }

    // Calls the function as `Fn` when it is one: whether it was called.
    template <class Fn, class... A>
    bool call(A &&...a) const
    {
        const Fn fn = as<Fn>();
        if (fn == nullptr)
            return false;
        fn(static_cast<A &&>(a)...);
        return true;
    }

    explicit operator bool() const noexcept { return tag_ != nullptr; }
    friend bool operator==(const zwif_cb_t &a, const zwif_cb_t &b) noexcept
    {
        return a.tag_ == b.tag_ && std::memcmp(a.bits_, b.bits_, sizeof a.bits_) == 0;
    }
    friend bool operator==(const zwif_cb_t &a, std::nullptr_t) noexcept { return a.tag_ == nullptr; }

private:
    // One object per function type, whose address names the type.
    template <class Fn>
    static constexpr char tag_of = 0;

    const void *tag_{nullptr};
    unsigned char bits_[sizeof(void (*)())]{};
};
