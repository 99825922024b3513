// The lParam of a window message: either a small value or one owned heap payload.
// Ownership is what makes posting safe: a payload belongs to exactly one param at a
// time, and a param that is destroyed without its payload being taken frees it, so a
// message that fails to post, is never delivered or is ignored still frees its payload
// exactly once. Movable, not copyable; one thread uses a param at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <utility>

class KolvaMessageParam {
public:
    KolvaMessageParam() noexcept = default;

    // A small value (key bits, a flag); no payload.
    static KolvaMessageParam fromValue(intptr_t value) noexcept
    {
        KolvaMessageParam param;
        param.m_value = value;
        return param;
    }

    // Takes ownership of a heap payload; a null pointer gives the null param.
    template <class T>
    static KolvaMessageParam fromPayload(std::unique_ptr<T> payload) noexcept
    {
        KolvaMessageParam param;
        if (!payload)
            return param;
        param.m_value = reinterpret_cast<intptr_t>(payload.release());
        param.m_deleter = [](void* p) { delete static_cast<T*>(p); };
        param.m_type = &typeid(T);
        return param;
    }

    template <class T, class... Args>
    static KolvaMessageParam make(Args&&... args)
    {
        return fromPayload(std::make_unique<T>(std::forward<Args>(args)...));
    }

    KolvaMessageParam(KolvaMessageParam&& other) noexcept
        : m_value(std::exchange(other.m_value, 0))
        , m_deleter(std::exchange(other.m_deleter, nullptr))
        , m_type(std::exchange(other.m_type, nullptr))
    {
    }

    KolvaMessageParam& operator=(KolvaMessageParam&& other) noexcept
    {
        if (this != &other) {
            _free();
            m_value = std::exchange(other.m_value, 0);
            m_deleter = std::exchange(other.m_deleter, nullptr);
            m_type = std::exchange(other.m_type, nullptr);
        }
        return *this;
    }

    KolvaMessageParam(const KolvaMessageParam&) = delete;
    KolvaMessageParam& operator=(const KolvaMessageParam&) = delete;

    ~KolvaMessageParam() { _free(); }

    // The raw value: the small value, or the payload's address (0 means null).
    intptr_t value() const noexcept { return m_value; }
    bool isNull() const noexcept { return m_value == 0; }
    bool hasPayload() const noexcept { return m_deleter != nullptr; }

    // The payload when it is a T; null when there is none or it is of another type.
    template <class T>
    T* payload() const noexcept
    {
        if (!m_deleter || *m_type != typeid(T))
            return nullptr;
        return reinterpret_cast<T*>(m_value);
    }

    // Moves the payload out when it is a T; otherwise null and the param keeps it.
    template <class T>
    std::unique_ptr<T> take() noexcept
    {
        T* p = payload<T>();
        if (!p)
            return nullptr;
        m_value = 0;
        m_deleter = nullptr;
        m_type = nullptr;
        return std::unique_ptr<T>(p);
    }

private:
    void _free() noexcept
    {
        if (m_deleter)
            m_deleter(reinterpret_cast<void*>(m_value));
        m_value = 0;
        m_deleter = nullptr;
        m_type = nullptr;
    }

    intptr_t m_value = 0;
    void (*m_deleter)(void*) = nullptr;
    const std::type_info* m_type = nullptr;
};
