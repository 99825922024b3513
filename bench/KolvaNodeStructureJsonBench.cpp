// The tree's node-structure copy: the text of a 1,000-node subtree (target: 20 ms or less),
// and the refusal of a 100,000-node one, which the limit checked while collecting keeps no
// dearer than the copy itself. Over an outline in memory with names, kinds and links.
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaNodeStructureJson.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

using K = KolvaNodeKind::Value;
constexpr uint32_t kGenericRoot = 7;

uint32_t s_append(KolvaOutlineState& outline, uint32_t parent, uint32_t kind, const std::string& name,
                  uint32_t linkTo = kNoNodeIndex)
{
    KolvaOutlineStateTestAccess access(outline);
    auto lock = access.lockExclusive();
    KolvaOutlineNodeData data(KolvaNodeType::User, kind, s_newGuid(), false, name);
    const uint32_t index = access.appendNode(KolvaOutlineNode(std::move(data)));
    access.linkChild(parent, index);
    if (linkTo != kNoNodeIndex) {
        access.nodes()[index].m_data.m_linkTo = linkTo;
        access.nodes()[linkTo].m_data.m_linkedFrom.push_back(index);
    }
    return index;
}

// A subtree of `count` nodes: chapters of 100 notes, every tenth note linking to an
// entity outside the subtree, so the links cost what they do in a real copy.
uint32_t s_subtree(KolvaOutlineState& outline, uint32_t count, uint32_t outside)
{
    const uint32_t root = s_append(outline, kGenericRoot, K::Generic, "資料の束");
    uint32_t made = 1;
    uint32_t chapter = root;
    while (made < count) {
        if ((made - 1) % 100 == 0) {
            chapter = s_append(outline, root, K::Generic, "章 " + std::to_string(made));
            ++made;
            continue;
        }
        s_append(outline, chapter, K::Note, "覚え書き「" + std::to_string(made) + "」",
                 made % 10 == 0 ? outside : kNoNodeIndex);
        ++made;
    }
    return root;
}

void BM_CopyThousandNodeStructure(benchmark::State& state)
{
    auto session = KolvaWorkspaceSession::open({}, "Sorvandel");
    KolvaOutlineState& outline = *session->outlineState();
    const uint32_t outside = s_append(outline, kGenericRoot, K::Generic, "登場人物");
    const uint32_t root = s_subtree(outline, 1000, outside);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = s_nodeStructureText(&outline, root);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CopyThousandNodeStructure)->Unit(benchmark::kMillisecond);

void BM_RefuseHundredThousandNodeStructure(benchmark::State& state)
{
    auto session = KolvaWorkspaceSession::open({}, "Sorvandel");
    KolvaOutlineState& outline = *session->outlineState();
    const uint32_t outside = s_append(outline, kGenericRoot, K::Generic, "登場人物");
    const uint32_t root = s_subtree(outline, 100000, outside);
    for (auto _ : state) {
        try {
            s_nodeStructureText(&outline, root);
            state.SkipWithError("a 100,000-node structure was copied");
            return;
        } catch (const std::runtime_error& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
}
BENCHMARK(BM_RefuseHundredThousandNodeStructure)->Unit(benchmark::kMillisecond);

} // namespace
