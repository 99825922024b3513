// Fuzzes the node row decoders and the outline's restore with a small generated vault:
// the fixed tree of a new vault is written as rows, the input then edits those rows
// (new nodes, child lists, links, raw blobs of any length, deleted rows, other kinds),
// and the outline is restored from them. A restore may refuse the rows with an
// exception; when it succeeds, the integrity check must mend the tree without a crash,
// a second check must find nothing left to mend, and a full metrics build must end.
//
// Input: a sequence of edits, each an opcode byte and its operand bytes:
//   0 node parent kind type : a new row, appended to the parent's child list
//   1 node count ids...     : the node's child list, count % 8 nodes
//   2 node target           : the node's link (target 255: a 5-byte blob)
//   3 node                  : the row deleted
//   4 node length bytes...  : the node's child list as raw bytes, length % 48
//   5 node kind             : the node's kind
//   6 node length bytes...  : the node's identifier as raw bytes, length % 20
// Node operands pick a row modulo the rows known so far.
#include "model/outline/KolvaIntegrityReport.h"
#include "model/outline/KolvaOutlineNodeRows.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "store/vault/KolvaVault.h"
#include "support/KolvaRecordingPersistence.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace {

using Blob = std::vector<uint8_t>;

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_pos >= m_size; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

void s_exec(sqlite3* db, const char* sql, const Blob& a, const Blob* b = nullptr, int64_t number = 0)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        __builtin_trap();
    sqlite3_bind_blob(statement, 1, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
    if (b)
        sqlite3_bind_blob(statement, 2, b->data(), static_cast<int>(b->size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, number);
    sqlite3_step(statement); // a constraint may refuse the edit; the next one goes on
    sqlite3_finalize(statement);
}

Blob s_blobOf(const GUID& guid)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
    return Blob(bytes, bytes + sizeof(GUID));
}

Blob s_readChildren(sqlite3* db, const Blob& node)
{
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "select children from nodes where nodeId = ?1;", -1, &statement, nullptr);
    sqlite3_bind_blob(statement, 1, node.data(), static_cast<int>(node.size()), SQLITE_TRANSIENT);
    Blob out;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 0));
        out.assign(data, data + sqlite3_column_bytes(statement, 0));
    }
    sqlite3_finalize(statement);
    return out;
}

void s_applyEdits(sqlite3* db, std::vector<Blob>& ids, Input& in)
{
    for (int edits = 0; !in.empty() && edits < 64; ++edits) {
        const uint8_t op = in.byte() % 7;
        Blob& node = ids[in.byte() % ids.size()];
        switch (op) {
        case 0: {
            const Blob parent = node;
            const Blob id = s_blobOf(s_newGuid());
            const int64_t kind = in.byte() % 48;
            const int64_t type = in.byte() % 3;
            s_exec(db,
                   "insert into nodes (nodeId, type, kind, displayName, children) values (?1, ?3 >> 8, ?3 & 255, 'n', x'');",
                   id, nullptr, (type << 8) | kind);
            Blob children = s_readChildren(db, parent);
            children.insert(children.end(), id.begin(), id.end());
            s_exec(db, "update nodes set children = ?2 where nodeId = ?1;", parent, &children);
            ids.push_back(id);
            break;
        }
        case 1: {
            Blob children;
            for (int count = in.byte() % 8; count > 0; --count) {
                const Blob& child = ids[in.byte() % ids.size()];
                children.insert(children.end(), child.begin(), child.end());
            }
            s_exec(db, "update nodes set children = ?2 where nodeId = ?1;", node, &children);
            break;
        }
        case 2: {
            const uint8_t target = in.byte();
            const Blob link = target == 255 ? Blob(5, 0xAB) : ids[target % ids.size()];
            s_exec(db, "update nodes set linkTo = ?2 where nodeId = ?1;", node, &link);
            break;
        }
        case 3:
            s_exec(db, "delete from nodes where nodeId = ?1;", node);
            break;
        case 4:
        case 6: {
            Blob raw;
            for (int length = in.byte() % (op == 4 ? 48 : 20); length > 0; --length)
                raw.push_back(in.byte());
            if (op == 4) {
                s_exec(db, "update nodes set children = ?2 where nodeId = ?1;", node, &raw);
                break;
            }
            s_exec(db, "update nodes set nodeId = ?2 where nodeId = ?1;", node, &raw);
            node = raw;
            break;
        }
        case 5:
            s_exec(db, "update nodes set kind = ?3 where nodeId = ?1;", node, nullptr, in.byte() % 48);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<KolvaVault> vault = KolvaVault::open(":memory:");
    std::vector<Blob> ids;
    {
        KolvaRecordingPersistence persistence;
        auto fresh = KolvaOutlineState::create(vault.get(), &persistence, nullptr);
        const KolvaOutlineState::NodeStore slots = fresh->snapshotNodes();
        KolvaOutlineNodeRows::storeAll(*vault, slots);
        for (const auto& slot : slots)
            ids.push_back(s_blobOf(slot.m_data.m_nodeId));
    }
    Input in(data, size);
    s_applyEdits(vault->connection(), ids, in);

    KolvaRecordingPersistence persistence;
    std::unique_ptr<KolvaOutlineState> outline;
    try {
        outline = KolvaOutlineState::create(vault.get(), &persistence, nullptr);
    } catch (const std::exception&) {
        return 0;
    }
    try {
        outline->checkIntegrity();
    } catch (const std::exception&) {
        // The check may refuse a tree it cannot mend (no generic outline to evacuate into).
        return 0;
    }
    // The first check mended everything it could, so a second one finds nothing to do.
    if (!(outline->checkIntegrity() == KolvaIntegrityReport{}))
        __builtin_trap();
    try {
        outline->buildAllMetrics();
    } catch (const std::exception&) {
    }
    return 0;
}
