// A node's display name (UTF-8): an immutable string whose bytes live in a shared,
// reference-counted block. A copy shares the block instead of copying the bytes, and the
// restore of a vault packs the names of all its rows into a few large blocks (Packer), so
// that a long name costs no allocation of its own; a name set later (insert, rename, clone)
// gets a block of its own, as a std::string would.
//
// It reads like a const std::string: it converts to std::string and std::string_view,
// compares with and concatenates to strings, and has the read-only members callers use.
// It is never changed in place: a new name is assigned.
//
// Threads: a name may be copied and destroyed on any thread (the count is atomic); one name
// object is guarded like any other value (the outline's lock guards the stored ones).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

class KolvaNodeName {
    // A header, then the bytes of its names, each followed by a NUL (KolvaNodeName.cpp).
    struct Block;

public:
    static constexpr size_t npos = std::string_view::npos;

    KolvaNodeName() noexcept = default;
    // Implicit, so that a name is assigned and passed as a string is.
    KolvaNodeName(std::string_view text);
    KolvaNodeName(const char* text) : KolvaNodeName(std::string_view(text ? text : "")) {}
    KolvaNodeName(const std::string& text) : KolvaNodeName(std::string_view(text)) {}
    KolvaNodeName(const KolvaNodeName& other) noexcept;
    KolvaNodeName(KolvaNodeName&& other) noexcept;
    KolvaNodeName& operator=(const KolvaNodeName& other) noexcept;
    KolvaNodeName& operator=(KolvaNodeName&& other) noexcept;
    ~KolvaNodeName();

    const char* data() const noexcept;
    // The bytes are always followed by a NUL.
    const char* c_str() const noexcept { return data(); }
    size_t size() const noexcept { return m_size; }
    size_t length() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    std::string_view view() const noexcept { return {data(), m_size}; }
    std::string str() const { return std::string(data(), m_size); }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return str(); }

    const char* begin() const noexcept { return data(); }
    const char* end() const noexcept { return data() + m_size; }
    char operator[](size_t position) const noexcept { return data()[position]; }
    size_t find(std::string_view text, size_t position = 0) const noexcept { return view().find(text, position); }
    size_t find(char c, size_t position = 0) const noexcept { return view().find(c, position); }
    size_t rfind(std::string_view text, size_t position = npos) const noexcept { return view().rfind(text, position); }
    bool starts_with(std::string_view text) const noexcept { return view().starts_with(text); }
    bool ends_with(std::string_view text) const noexcept { return view().ends_with(text); }
    std::string substr(size_t position = 0, size_t count = npos) const { return std::string(view().substr(position, count)); }
    int compare(std::string_view text) const noexcept { return view().compare(text); }

    // Whether two names share one block (a copy, or names packed by one restore).
    bool sharesBlockWith(const KolvaNodeName& other) const noexcept { return m_block && m_block == other.m_block; }

    friend bool operator==(const KolvaNodeName& a, const KolvaNodeName& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const KolvaNodeName& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const KolvaNodeName& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const KolvaNodeName& a, const char* b) noexcept { return a.view() == std::string_view(b); }
    friend std::strong_ordering operator<=>(const KolvaNodeName& a, const KolvaNodeName& b) noexcept { return a.view() <=> b.view(); }
    friend std::strong_ordering operator<=>(const KolvaNodeName& a, std::string_view b) noexcept { return a.view() <=> b; }
    friend std::strong_ordering operator<=>(const KolvaNodeName& a, const std::string& b) noexcept { return a.view() <=> std::string_view(b); }
    friend std::strong_ordering operator<=>(const KolvaNodeName& a, const char* b) noexcept { return a.view() <=> std::string_view(b); }

    friend std::string operator+(const KolvaNodeName& a, const KolvaNodeName& b) { return s_concat(a.view(), b.view()); }
    friend std::string operator+(const KolvaNodeName& a, const std::string& b) { return s_concat(a.view(), b); }
    friend std::string operator+(const KolvaNodeName& a, const char* b) { return s_concat(a.view(), b); }
    friend std::string operator+(const KolvaNodeName& a, char b) { return s_concat(a.view(), std::string_view(&b, 1)); }
    friend std::string operator+(const std::string& a, const KolvaNodeName& b) { return s_concat(a, b.view()); }
    friend std::string operator+(std::string&& a, const KolvaNodeName& b) { return std::move(a.append(b.view())); }
    friend std::string operator+(const char* a, const KolvaNodeName& b) { return s_concat(a, b.view()); }
    friend std::string operator+(char a, const KolvaNodeName& b) { return s_concat(std::string_view(&a, 1), b.view()); }

    // Packs names into shared blocks, each a few tens of kilobytes: one per restore, so that
    // reading a vault's rows allocates per block instead of per name. A block lives as long
    // as a name made from it (or the packer, for its current block).
    class Packer {
    public:
        Packer() = default;
        Packer(const Packer&) = delete;
        Packer& operator=(const Packer&) = delete;
        ~Packer();
        KolvaNodeName pack(std::string_view text);

    private:
        Block* m_block = nullptr;
        uint32_t m_used = 0;
    };

private:
    static std::string s_concat(std::string_view a, std::string_view b);
    // A block with one reference (its maker's).
    static Block* s_newBlock(uint32_t capacity);
    static void s_retain(Block* block) noexcept;
    // Frees the block with its last reference.
    static void s_release(Block* block) noexcept;

    Block* m_block = nullptr;  // null for the empty name
    uint32_t m_offset = 0;            // of the first byte in the block's bytes
    uint32_t m_size = 0;
};

std::ostream& operator<<(std::ostream& out, const KolvaNodeName& name);

template <>
struct std::hash<KolvaNodeName> {
    size_t operator()(const KolvaNodeName& name) const noexcept { return std::hash<std::string_view>()(name.view()); }
};
