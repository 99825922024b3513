// Node names in shared blocks: they read like the strings they were made from, a packed
// name outlives its packer and every other name of its block, and copies on many threads
// share one block safely.
#include "model/outline/KolvaNodeName.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Longer than a std::string keeps in its own buffer, and longer than a packer's block.
const std::string kLong = "第一章の覚え書き（長い名前）";
const std::string kHuge(300 * 1024, 'x');

TEST(KolvaNodeName, ReadsLikeTheStringItWasMadeFrom)
{
    KolvaNodeName::Packer packer;
    struct Case {
        const char* what;
        KolvaNodeName name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", KolvaNodeName(), ""},
        {"short", KolvaNodeName("メモ"), "メモ"},
        {"long", KolvaNodeName(kLong), kLong},
        {"packed empty", packer.pack(""), ""},
        {"packed short", packer.pack("a"), "a"},
        {"packed long", packer.pack(kLong), kLong},
        {"packed beyond a block", packer.pack(kHuge), kHuge},
        {"embedded NUL", KolvaNodeName(std::string_view("a\0b", 3)), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.name, c.text);
        EXPECT_EQ(c.name.size(), c.text.size());
        EXPECT_EQ(c.name.empty(), c.text.empty());
        EXPECT_EQ(std::string(c.name), c.text);
        EXPECT_EQ(std::string_view(c.name), c.text);
        EXPECT_EQ(c.name.c_str()[c.name.size()], '\0');
        EXPECT_EQ("「" + c.name + "」", "「" + c.text + "」");
        EXPECT_EQ(c.name + std::string("!"), c.text + "!");
        EXPECT_EQ(c.name.find("長い"), c.text.find("長い"));
        EXPECT_EQ(c.name.rfind("a", 0), c.text.rfind("a", 0));
        std::ostringstream out;
        out << c.name;
        EXPECT_EQ(out.str(), c.text);
    }
    EXPECT_LT(KolvaNodeName("a"), KolvaNodeName("b"));
    EXPECT_NE(KolvaNodeName("a"), "ab");
    EXPECT_TRUE(std::string("a") == KolvaNodeName("a"));
}

// The lengths around every block a packer makes (4 KiB doubling to 256 KiB, names up to a quarter
// of that packed) and beyond, up to 300 KiB.
std::vector<size_t> s_lengthsAroundEveryBlock()
{
    std::vector<size_t> lengths;
    for (size_t block = 4 * 1024; block <= 256 * 1024; block *= 2) {
        for (const size_t length : {block - 1, block, block + 1})
            lengths.push_back(length);
    }
    lengths.push_back(300 * 1024);
    return lengths;
}

std::string s_patterned(size_t length, char first)
{
    std::string text(length, ' ');
    for (size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>(first + static_cast<char>(i % 23));
    return text;
}

// A long name that fell into a block smaller than itself overflowed the heap.
TEST(KolvaNodeName, ANameOfAnyLengthIsPackedIntoABlockThatHoldsIt)
{
    for (const size_t length : s_lengthsAroundEveryBlock()) {
        SCOPED_TRACE(length);
        const std::string text = s_patterned(length, 'a');
        // As the first name of a packer, after a short one, and after enough names to have
        // grown the blocks to their largest size.
        KolvaNodeName::Packer first;
        const KolvaNodeName alone = first.pack(text);
        KolvaNodeName::Packer second;
        const KolvaNodeName before = second.pack("前");
        const KolvaNodeName afterShort = second.pack(text);
        KolvaNodeName::Packer later;
        std::vector<KolvaNodeName> filler;
        for (int i = 0; i < 200; ++i)
            filler.push_back(later.pack(s_patterned(1000 + static_cast<size_t>(i), 'A')));
        const KolvaNodeName afterMany = later.pack(text);
        const KolvaNodeName next = later.pack("後");
        EXPECT_EQ(alone, text);
        EXPECT_EQ(afterShort, text);
        EXPECT_EQ(afterMany, text);
        EXPECT_EQ(before, "前");
        EXPECT_EQ(next, "後");
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(filler[static_cast<size_t>(i)], s_patterned(1000 + static_cast<size_t>(i), 'A'));
    }
}

TEST(KolvaNodeName, PackedNamesShareABlockAndOutliveEverythingElse)
{
    KolvaNodeName kept;
    KolvaNodeName renamed;
    {
        auto packer = std::make_unique<KolvaNodeName::Packer>();
        std::vector<KolvaNodeName> names;
        for (int i = 0; i < 60; ++i)
            names.push_back(packer->pack(kLong + std::to_string(i)));
        EXPECT_TRUE(names[0].sharesBlockWith(names[59])) << "sixty names of 45 bytes fit in the first block";
        EXPECT_FALSE(KolvaNodeName(kLong).sharesBlockWith(KolvaNodeName(kLong)));
        kept = names[42];
        renamed = names[7];
        packer.reset();
        names.clear();
    }
    // The last names of the block: the block lives on for them alone.
    EXPECT_EQ(kept, kLong + "42");
    renamed = "新しい名前";
    EXPECT_EQ(renamed, "新しい名前");
    EXPECT_EQ(kept, kLong + "42");
    kept = kept; // self-assignment keeps the block
    EXPECT_EQ(kept, kLong + "42");
    KolvaNodeName moved = std::move(kept);
    EXPECT_EQ(moved, kLong + "42");
}

TEST(KolvaNodeName, CopiesOnManyThreadsShareOneBlock)
{
    std::vector<KolvaNodeName> names;
    {
        KolvaNodeName::Packer packer;
        for (int i = 0; i < 64; ++i)
            names.push_back(packer.pack(kLong + std::to_string(i)));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&names] {
            for (int round = 0; round < 2000; ++round) {
                std::vector<KolvaNodeName> copies(names.begin(), names.end());
                for (size_t i = 0; i < copies.size(); ++i)
                    ASSERT_TRUE(copies[i].sharesBlockWith(names[i]));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    names.resize(1);
    EXPECT_EQ(names[0], kLong + "0");
}

} // namespace
