// Node names in shared, reference-counted blocks, and the packer of a restore.
#include "model/outline/KolvaNodeName.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <utility>

// One allocation: this header, then `capacity` bytes. The count is the number of names
// that point into the block, plus one while a packer still fills it.
struct KolvaNodeName::Block {
    std::atomic<uint32_t> refs;
    uint32_t capacity;

    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// A packer's blocks start small (a vault of a few nodes wastes little) and double up to
// this size; longer names than a quarter of it get a block of their own.
constexpr uint32_t kFirstPackBlock = 4 * 1024;
constexpr uint32_t kLastPackBlock = 256 * 1024;
constexpr uint32_t kLongestPackedName = kLastPackBlock / 4;

uint32_t s_checkedSize(size_t size)
{
    if (size >= std::numeric_limits<uint32_t>::max())
        throw std::length_error("node name is too long");
    return static_cast<uint32_t>(size);
}

} // namespace

KolvaNodeName::Block* KolvaNodeName::s_newBlock(uint32_t capacity)
{
    void* memory = ::operator new(sizeof(Block) + capacity);
    return new (memory) Block{{1}, capacity};
}

void KolvaNodeName::s_retain(Block* block) noexcept
{
    if (block)
        block->refs.fetch_add(1, std::memory_order_relaxed);
}

void KolvaNodeName::s_release(Block* block) noexcept
{
    if (!block || block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    block->~Block();
    ::operator delete(static_cast<void*>(block));
}

KolvaNodeName::KolvaNodeName(std::string_view text)
{
    if (text.empty())
        return;
    const uint32_t size = s_checkedSize(text.size());
    m_block = s_newBlock(size + 1);
    std::memcpy(m_block->bytes(), text.data(), size);
    m_block->bytes()[size] = '\0';
    m_size = size;
}

KolvaNodeName::KolvaNodeName(const KolvaNodeName& other) noexcept
    : m_block(other.m_block), m_offset(other.m_offset), m_size(other.m_size)
{
    s_retain(m_block);
}

KolvaNodeName::KolvaNodeName(KolvaNodeName&& other) noexcept
    : m_block(std::exchange(other.m_block, nullptr))
    , m_offset(std::exchange(other.m_offset, 0))
    , m_size(std::exchange(other.m_size, 0))
{
}

KolvaNodeName& KolvaNodeName::operator=(const KolvaNodeName& other) noexcept
{
    s_retain(other.m_block); // first: other may be this name
    s_release(m_block);
    m_block = other.m_block;
    m_offset = other.m_offset;
    m_size = other.m_size;
    return *this;
}

KolvaNodeName& KolvaNodeName::operator=(KolvaNodeName&& other) noexcept
{
    if (this == &other)
        return *this;
    s_release(m_block);
    m_block = std::exchange(other.m_block, nullptr);
    m_offset = std::exchange(other.m_offset, 0);
    m_size = std::exchange(other.m_size, 0);
    return *this;
}

KolvaNodeName::~KolvaNodeName()
{
    s_release(m_block);
}

const char* KolvaNodeName::data() const noexcept
{
    return m_block ? m_block->bytes() + m_offset : "";
}

std::string KolvaNodeName::s_concat(std::string_view a, std::string_view b)
{
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a);
    out.append(b);
    return out;
}

KolvaNodeName::Packer::~Packer()
{
    s_release(m_block);
}

KolvaNodeName KolvaNodeName::Packer::pack(std::string_view text)
{
    if (text.empty())
        return {};
    if (text.size() > kLongestPackedName)
        return KolvaNodeName(text);
    const auto size = static_cast<uint32_t>(text.size());
    if (!m_block || m_block->capacity - m_used < size + 1) {
        const uint32_t grown = m_block ? std::min(m_block->capacity * 2, kLastPackBlock) : kFirstPackBlock;
        // The next block in the growth series may still be shorter than a long name.
        Block* block = s_newBlock(std::max(grown, size + 1));
        s_release(m_block);
        m_block = block;
        m_used = 0;
    }
    KolvaNodeName name;
    s_retain(m_block);
    name.m_block = m_block;
    name.m_offset = m_used;
    name.m_size = size;
    char* bytes = m_block->bytes() + m_used;
    std::memcpy(bytes, text.data(), size);
    bytes[size] = '\0';
    m_used += size + 1;
    return name;
}

std::ostream& operator<<(std::ostream& out, const KolvaNodeName& name)
{
    return out << name.view();
}
