// Slots to rows for the vault's writes, rows to slots for the restore at open.
#include "model/outline/KolvaOutlineNodeRows.h"

#include "core/KolvaErrors.h"
#include "model/ports/IKolvaOutlineStore.h"
#include "platform/KolvaMemoryAdvice.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace {

bool s_isLiveSlot(const KolvaOutlineNodeRows::NodeStore& slots, uint32_t index)
{
    return index < slots.size() && slots[index].m_alive;
}

// Appends the row of a live slot; a dead or missing slot gives no row.
void s_appendNodeRow(const KolvaOutlineNodeRows::NodeStore& slots, uint32_t index,
                     std::vector<KolvaVaultNodeRow>& rows)
{
    if (!s_isLiveSlot(slots, index))
        return;
    const KolvaOutlineNodeData& data = slots[index].m_data;
    KolvaVaultNodeRow row;
    row.nodeId = data.m_nodeId;
    KolvaOutlineNodeRows::giveRowFields(data, row);
    row.displayName = data.m_name;
    if (data.m_linkTo != kNoNodeIndex) {
        if (!s_isLiveSlot(slots, data.m_linkTo))
            s_throwRuntimeError("bad linkTo");
        row.linkTo = slots[data.m_linkTo].m_data.m_nodeId;
    }
    row.children.reserve(data.m_children.size());
    for (uint32_t child : data.m_children) {
        if (s_isLiveSlot(slots, child))
            row.children.push_back(slots[child].m_data.m_nodeId);
    }
    rows.push_back(std::move(row));
}

// Builds the slots and the index as the rows arrive. References are kept aside as
// identifiers, flat (one array of child identifiers with an end offset per slot), until
// every identifier has its slot.
class SlotBuilder final : public IKolvaOutlineStore::NodeRowSink {
public:
    SlotBuilder(KolvaOutlineNodeRows::NodeStore& slots, KolvaOutlineNodeRows::NodeIndexMap& map, size_t spareSlots)
        : m_slots(slots), m_map(map), m_spareSlots(spareSlots)
    {
    }

    void expectRows(size_t count) override
    {
        m_slots.reserve(count + m_spareSlots);
        // The store is the largest block of the outline and the restored slots are written
        // right away; the spare ones stay out of the hint, so they take no memory until used.
        s_adviseHugePages(m_slots.data(), count * sizeof(KolvaOutlineState::NodeSlot));
        m_map.reserve(count);
        m_childEnds.reserve(count);
        m_childIds.reserve(count);
    }

    void acceptRow(KolvaVaultNodeRow& row) override
    {
        const auto index = static_cast<uint32_t>(m_slots.size());
        KolvaOutlineState::NodeSlot& slot = m_slots.emplace_back();
        slot.m_alive = 1;
        KolvaOutlineNodeData& data = slot.m_data;
        data.m_nodeId = row.nodeId;
        KolvaOutlineNodeRows::takeRowFields(row, data);
        data.m_name = m_names.pack(row.displayName);
        data.m_parent = kNoNodeIndex;
        data.m_linkTo = kNoNodeIndex;
        data.m_index = index;
        m_map.emplace(data.m_nodeId, index);
        m_childIds.insert(m_childIds.end(), row.children.begin(), row.children.end());
        if (m_childIds.size() > UINT32_MAX)
            s_throwRuntimeError("bad children");
        m_childEnds.push_back(static_cast<uint32_t>(m_childIds.size()));
        if (!row.linkTo.isNull())
            m_links.emplace_back(index, row.linkTo);
    }

    // Turns the identifiers kept aside into slot references.
    void resolve()
    {
        size_t begin = 0;
        for (uint32_t index = 0; index < m_slots.size(); ++index) {
            KolvaOutlineNodeData& data = m_slots[index].m_data;
            const size_t end = m_childEnds[index];
            data.m_children.reserve(end - begin);
            for (size_t at = begin; at < end; ++at) {
                const auto found = m_map.find(m_childIds[at]);
                if (found == m_map.end())
                    continue;
                data.m_children.push_back(found->second);
                m_slots[found->second].m_data.m_parent = index;
            }
            begin = end;
        }
        // In slot order, as the rows came, so each target lists its links in that order.
        for (const auto& [index, linkTo] : m_links) {
            const auto target = m_map.find(linkTo);
            if (target == m_map.end())
                continue;
            m_slots[index].m_data.m_linkTo = target->second;
            m_slots[target->second].m_data.m_linkedFrom.push_back(index);
        }
    }

private:
    KolvaOutlineNodeRows::NodeStore& m_slots;
    KolvaOutlineNodeRows::NodeIndexMap& m_map;
    size_t m_spareSlots;
    // The names of one restore share a few blocks instead of one allocation each.
    KolvaNodeName::Packer m_names;
    std::vector<GUID> m_childIds;
    std::vector<uint32_t> m_childEnds;
    std::vector<std::pair<uint32_t, GUID>> m_links;
};

// Hands the reader's rows to a second thread a batch at a time, so that the slots, names
// and index are built while the reader steps through the next rows: reading the rows and
// building the slots take about as long each. A few batches go round, so the rows' buffers
// keep their room.
class RowPipe final : public IKolvaOutlineStore::NodeRowSink {
public:
    explicit RowPipe(SlotBuilder& builder) : m_builder(builder)
    {
        for (auto& batch : m_batches)
            batch.resize(kBatchRows);
        for (size_t batch = 1; batch < kBatches; ++batch)
            m_free.push_back(batch);
        m_thread = std::thread([this] { _build(); });
    }
    RowPipe(const RowPipe&) = delete;
    RowPipe& operator=(const RowPipe&) = delete;
    ~RowPipe() { _stop(); }

    // Called before the first row is sent, so the builder is still waiting.
    void expectRows(size_t count) override { m_builder.expectRows(count); }

    void acceptRow(KolvaVaultNodeRow& row) override
    {
        // The fixed fields are copied and the two buffers swapped: cheaper than swapping
        // whole rows, and the reader gets back buffers with room in them.
        KolvaVaultNodeRow& kept = m_batches[m_filling][m_filled];
        kept.nodeId = row.nodeId;
        kept.familyRootNodeId = row.familyRootNodeId;
        kept.revisionRootNodeId = row.revisionRootNodeId;
        kept.type = row.type;
        kept.kind = row.kind;
        kept.isExpand = row.isExpand;
        kept.linkTo = row.linkTo;
        kept.displayName.swap(row.displayName);
        kept.children.swap(row.children);
        if (++m_filled == kBatchRows)
            _send();
    }

    // Sends the last rows and waits until every row is built; rethrows what the builder threw.
    void finish()
    {
        if (m_filled != 0)
            _send();
        _stop();
        if (m_error)
            std::rethrow_exception(m_error);
    }

private:
    static constexpr size_t kBatchRows = 512;
    static constexpr size_t kBatches = 4;

    struct Sent {
        size_t batch;
        size_t rows;
    };

    void _send()
    {
        std::unique_lock lock(m_mutex);
        m_sent.push_back({m_filling, m_filled});
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_free.empty(); });
        m_filling = m_free.back();
        m_free.pop_back();
        m_filled = 0;
    }

    void _build()
    {
        for (;;) {
            Sent sent{};
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return !m_sent.empty() || m_closed; });
                if (m_sent.empty())
                    return;
                sent = m_sent.front();
                m_sent.pop_front();
            }
            // After a failure the rows still come and go, unread, until the reader ends.
            if (!m_error) {
                try {
                    for (size_t row = 0; row < sent.rows; ++row)
                        m_builder.acceptRow(m_batches[sent.batch][row]);
                } catch (...) {
                    m_error = std::current_exception();
                }
            }
            std::lock_guard lock(m_mutex);
            m_free.push_back(sent.batch);
            m_changed.notify_all();
        }
    }

    void _stop()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }

    SlotBuilder& m_builder;
    std::array<std::vector<KolvaVaultNodeRow>, kBatches> m_batches;
    size_t m_filling = 0;
    size_t m_filled = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Sent> m_sent;
    std::vector<size_t> m_free;
    bool m_closed = false;
    // Written by the builder thread only, read after it has been joined.
    std::exception_ptr m_error;
    std::thread m_thread;
};

} // namespace

std::vector<KolvaVaultNodeRow> KolvaOutlineNodeRows::rowsOf(const NodeStore& slots, const std::vector<uint32_t>& indices)
{
    std::vector<KolvaVaultNodeRow> rows;
    rows.reserve(indices.size());
    for (uint32_t index : indices)
        s_appendNodeRow(slots, index, rows);
    return rows;
}

void KolvaOutlineNodeRows::store(IKolvaOutlineStore& store, const NodeStore& slots,
                                 const std::vector<uint32_t>& indices, bool ensureDocuments)
{
    store.writeNodeRows(rowsOf(slots, indices), ensureDocuments);
}

void KolvaOutlineNodeRows::storeAll(IKolvaOutlineStore& store, const NodeStore& slots)
{
    std::vector<KolvaVaultNodeRow> rows;
    rows.reserve(slots.size());
    for (uint32_t index = 0; index < slots.size(); ++index)
        s_appendNodeRow(slots, index, rows);
    store.writeNodeRows(rows, true);
}

bool KolvaOutlineNodeRows::load(IKolvaOutlineStore& store, NodeStore& slots, NodeIndexMap& map, size_t spareSlots)
{
    slots.clear();
    map.clear();
    SlotBuilder builder(slots, map, spareSlots);
    bool loaded = false;
    try {
        RowPipe pipe(builder);
        loaded = store.readNodeRows(pipe);
        pipe.finish();
    } catch (...) {
        slots.clear();
        map.clear();
        throw;
    }
    if (!loaded) {
        slots.clear();
        map.clear();
        return false;
    }
    builder.resolve();
    return true;
}
