// Reading the stored UTF-16LE text of a column directly gives what SQLite's own conversion to
// UTF-8 gives, for every kind of stored value, well-formed or not.
#include "store/sqlite/KolvaSqliteConnection.h"
#include "store/sqlite/KolvaSqliteStatement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string s_hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0xF]);
    }
    return out;
}

class KolvaSqliteStatementUtf16 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(s_openSqliteMemory(KolvaSchemaTrust::Untrusted, m_db), SQLITE_OK);
        s_execSql(m_db.get(), "pragma encoding = 'UTF-16le'; create table t (v);", nullptr);
    }

    // Stores the code units as they are, unpaired surrogates included.
    void insertUnits(const std::u16string& units)
    {
        KolvaSqliteStatement stmt(m_db, "insert into t values (?);", "prepare failed", "step failed");
        ASSERT_EQ(sqlite3_bind_text16(stmt.get(), 1, units.data(), static_cast<int>(units.size() * sizeof(char16_t)),
                                      SQLITE_TRANSIENT),
                  SQLITE_OK);
        stmt.stepDone();
    }

    void insertSql(const std::string& valueSql)
    {
        s_execSql(m_db.get(), ("insert into t values (" + valueSql + ");").c_str(), nullptr);
    }

    std::vector<std::string> readAll(bool stored)
    {
        std::vector<std::string> out;
        KolvaSqliteStatement stmt(m_db, "select v from t order by rowid;", "prepare failed", "step failed");
        while (stmt.stepRow())
            out.push_back(stored ? stmt.columnTextStoredUtf16Le(0) : stmt.columnText(0));
        return out;
    }

    KolvaSqliteConnection m_db;
};

TEST_F(KolvaSqliteStatementUtf16, StoredTextReadsAsSqliteConvertsIt)
{
    const std::vector<std::u16string> units = {
        u"",
        u"plain ASCII",
        u"caf\u00e9 \u00df\u07ff",                          // two-byte forms, the last one at its upper end
        u"\u0800\u6f22\u5b57\uffff\ue000",                  // three-byte forms around the surrogate range
        u"\U0001F600 paired \U00010000\U0010FFFF",          // surrogate pairs
        std::u16string(u"nul\0inside", 10),                 // an embedded NUL is kept
        std::u16string(1, char16_t(0xD800)),                // a lone high surrogate
        std::u16string(1, char16_t(0xDC00)),                // a lone low surrogate
        u"end " + std::u16string(1, char16_t(0xDBFF)),      // a high surrogate at the end
        std::u16string{char16_t(0xDC00), char16_t(0xD800)}, // a reversed pair
        std::u16string{char16_t(0xD800), u'a', char16_t(0xDFFF), u'b'},
    };
    for (const std::u16string& text : units)
        insertUnits(text);
    insertSql("null");
    insertSql("42");
    insertSql("4.5");
    insertSql("x'00ff10'");              // a blob is not text
    insertSql("cast(x'610062' as text)"); // text of an odd byte count

    const std::vector<std::string> converted = readAll(false);
    const std::vector<std::string> direct = readAll(true);
    ASSERT_EQ(converted.size(), units.size() + 5);
    ASSERT_EQ(direct.size(), converted.size());
    for (size_t i = 0; i < converted.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s_hex(direct[i]), s_hex(converted[i]));
    }
    // The plain forms read as their UTF-8.
    EXPECT_EQ(direct[3], "\u0800\u6f22\u5b57\uffff\ue000");
    EXPECT_EQ(direct[4], "\U0001F600 paired \U00010000\U0010FFFF");
    EXPECT_EQ(direct[5], std::string("nul\0inside", 10));
    EXPECT_EQ(direct[units.size() + 1], "42");
}

} // namespace
