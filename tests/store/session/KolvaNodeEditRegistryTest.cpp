#include "store/session/KolvaNodeEditRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Editors that write every call into one shared log.
struct KolvaLoggingEditor : IKolvaNodeEditor {
    KolvaLoggingEditor(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}
    void onNodeLocked(uint32_t node) override { log.push_back(name + " locked " + std::to_string(node)); }
    void onNodeUpdated(uint32_t node, const std::string& body) override
    {
        log.push_back(name + " updated " + std::to_string(node) + " " + body);
    }
    void onNodeUnlocked(uint32_t node) override { log.push_back(name + " unlocked " + std::to_string(node)); }
    std::string name;
    std::vector<std::string>& log;
};

TEST(KolvaNodeEditRegistry, TwoEditorsOnOneNode)
{
    std::vector<std::string> log;
    KolvaLoggingEditor x("X", log);
    KolvaLoggingEditor y("Y", log);
    // Editors are told in the order of their addresses.
    const bool xFirst = std::less<IKolvaNodeEditor*>()(&x, &y);
    auto both = [&](const std::string& what) {
        return xFirst ? std::vector<std::string>{"X " + what, "Y " + what} : std::vector<std::string>{"Y " + what, "X " + what};
    };
    KolvaNodeEditRegistry registry;
    constexpr uint32_t N = 12;
    registry.watch(&x, N);
    registry.watch(&y, N);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(registry.hasOwner(N));

    EXPECT_TRUE(registry.claim(&x, N));
    EXPECT_TRUE(registry.hasOwner(N));
    EXPECT_TRUE(registry.claim(&x, N)); // the owner claims again: nothing is sent
    EXPECT_FALSE(registry.claim(&y, N));
    EXPECT_FALSE(registry.commit(&y, N, nullptr));
    EXPECT_TRUE(registry.isOwner(&x, N));
    EXPECT_FALSE(registry.isOwner(&y, N));
    const std::string body = "新しい本文";
    EXPECT_TRUE(registry.commit(&x, N, &body));
    EXPECT_FALSE(registry.isOwner(&x, N));
    EXPECT_FALSE(registry.hasOwner(N));
    registry.release(&x, N);
    EXPECT_TRUE(registry.hasEntry(N));
    registry.release(&y, N);
    EXPECT_FALSE(registry.hasEntry(N));

    std::vector<std::string> expected{"Y locked 12", "Y locked 12", "Y updated 12 新しい本文"};
    for (const std::string& line : both("unlocked 12"))
        expected.push_back(line);
    EXPECT_EQ(log, expected);
}

TEST(KolvaNodeEditRegistry, LeavingOwnerFreesTheNodeWithoutText)
{
    std::vector<std::string> log;
    KolvaLoggingEditor x("X", log);
    KolvaLoggingEditor y("Y", log);
    KolvaLoggingEditor late("L", log);
    KolvaNodeEditRegistry registry;
    registry.watch(&x, 3);
    registry.watch(&y, 3);
    ASSERT_TRUE(registry.claim(&x, 3));
    registry.watch(&late, 3); // a newcomer learns at once that the node is taken
    registry.release(&x, 3);
    registry.commit(&x, 3, nullptr);
    EXPECT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "Y locked 3");
    EXPECT_EQ(log[1], "L locked 3");
    // Y and L hear that the node is free, in address order; no text travels.
    EXPECT_NE(std::find(log.begin(), log.end(), "Y unlocked 3"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "L unlocked 3"), log.end());

    // Unknown nodes and editors are ignored.
    registry.release(&x, 99);
    EXPECT_FALSE(registry.isOwner(&x, 99));
    EXPECT_FALSE(registry.commit(&x, 99, nullptr));
    EXPECT_FALSE(registry.hasEntry(99));
    // An editor that claims a node it never watched becomes its owner and an editor of it.
    EXPECT_TRUE(registry.claim(&y, 5));
    registry.release(&y, 5);
    EXPECT_FALSE(registry.hasEntry(5));
}

} // namespace

TEST(KolvaNodeEditRegistry, AMergedBodyReachesEveryEditorOfTheNodeOwnerIncluded)
{
    std::vector<std::string> log;
    KolvaLoggingEditor x("X", log);
    KolvaLoggingEditor y("Y", log);
    KolvaNodeEditRegistry registry;
    registry.watch(&x, 3);
    registry.watch(&y, 3);
    registry.watch(&y, 4);
    ASSERT_TRUE(registry.claim(&x, 3));
    log.clear();
    // The owner with unsaved text must hear of it too, or its next save writes the old text back.
    EXPECT_EQ(registry.publishBody(3, "併合後"), 2u);
    EXPECT_EQ(registry.publishBody(9, "誰もいない"), 0u);
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"X updated 3 併合後", "Y updated 3 併合後"}));
    // The lock stays where it was.
    EXPECT_TRUE(registry.isOwner(&x, 3));
}
