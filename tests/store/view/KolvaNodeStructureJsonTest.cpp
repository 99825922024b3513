/*
 * Tests the JSON that describes an outline subtree: its nodes are listed in pre-order with local
 * ids and carry a version and a node limit, and the text form refuses more than a thousand nodes
 * or an invalid root. Each test starts from a fixture that builds an in-memory vault and an
 * outline state with a failing persistence and a forwarding operator. `add` appends a named
 * generic child as the last sibling. `failure` returns the message the text builder throws, or an
 * empty string when it succeeds.
 */
#include "store/view/KolvaNodeStructureJson.h"

#include "model/outline/KolvaOutlineState.h"

#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaOutlineEditTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using K = KolvaNodeKind::Value;
// Parent index under which each test builds its own subtree.
constexpr uint32_t kGenericRoot = 7;

class KolvaNodeStructureJsonTest : public testing::Test {
protected:
    // The constructor body runs after every member initializer, so `m_state` already exists here;
    // the operator was built before the state and only gets the pointer now.
    KolvaNodeStructureJsonTest() { m_operator.state = m_state.get(); }
    uint32_t add(uint32_t parent, const std::string& name)
    {
        // Inserting at the current child count appends, so siblings keep insertion order, which
        // the pre-order assertions depend on.
        const uint32_t at = static_cast<uint32_t>(m_state->getNode(parent).children().size());
        return m_state->insertChild(parent, KolvaOutlineNodeData(KolvaNodeType::User, K::Generic, s_newGuid(), false, name),
                                    at);
    }
    std::string failure(uint32_t root)
    {
        try {
            s_nodeStructureText(m_state.get(), root);
        } catch (const std::exception& e) {
            return e.what();
        }
        // An empty string means the text was built without throwing.
        return {};
    }

    KolvaFailingPersistence m_persistence;
    KolvaForwardingOperator m_operator;
    std::unique_ptr<KolvaVault> m_vault = s_memoryVault();
    std::unique_ptr<KolvaOutlineState> m_state = KolvaOutlineState::create(m_vault.get(), &m_persistence, &m_operator);
};

} // namespace

TEST_F(KolvaNodeStructureJsonTest, PreOrderLocalIdsAndTheLimitOfAThousand)
{
    const uint32_t root = add(kGenericRoot, "根");
    const uint32_t a = add(root, "甲");
    add(a, "甲一");
    add(root, "乙");
    const nlohmann::json doc = s_buildNodeStructureJson(m_state.get(), root);
    std::vector<std::string> names;
    for (const auto& node : doc["nodes"])
        names.push_back(node["displayName"]);
    EXPECT_EQ(names, (std::vector<std::string>{"根", "甲", "甲一", "乙"}));
    // Pre-order numbering gives 根 = n1, 甲 = n2, 甲一 = n3 and 乙 = n4, so the root's two children are
    // n2 and n4.
    EXPECT_EQ(doc["nodes"][0]["children"], (nlohmann::json{"n2", "n4"}));
    EXPECT_EQ(doc["nodeLimit"], 1000);
    EXPECT_EQ(doc["version"], 1);
    // Members in byte order of their names, two spaces per level.
    EXPECT_EQ(s_nodeStructureText(m_state.get(), a).rfind("{\n  \"format\"", 0), 0u);

    // Exactly 1000 nodes pass; the 1001st fails before any JSON is built.
    const uint32_t big = add(kGenericRoot, "大");
    // 999 children plus `big` itself make exactly the 1000-node limit.
    for (int i = 0; i < 999; ++i)
        add(big, "子");
    EXPECT_EQ(s_collectNodeStructureNodes(m_state.get(), big).size(), 1000u);
    // The 1001st node pushes the subtree one past the limit.
    add(big, "子");
    EXPECT_EQ(failure(big), "ノード構造JSONのコピー対象が大きすぎます。対象ノードを絞るか、本文なしOPMLを使ってください。");
    EXPECT_EQ(failure(kNoNodeIndex), "コピー対象ノードが不正です。");
    // A null outline state is rejected with a runtime_error rather than producing an empty list.
    EXPECT_THROW(s_collectNodeStructureNodes(nullptr, root), std::runtime_error);
}
