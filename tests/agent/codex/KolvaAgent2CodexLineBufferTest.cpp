// The line splitter of the app-server's pipes, fed through a real pipe: where the reads
// cut the bytes must not matter, a line taken whole must leave the lines after it intact,
// and an unfinished line at the end of the pipe is no line.
#include "agent/codex/KolvaAgent2CodexLineBuffer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Bytes that differ from place to place, so a line moved by the wrong offset shows.
std::string s_pattern(size_t size, char seed)
{
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
    return text;
}

class PipeFeed {
public:
    PipeFeed()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        m_read = fds[0];
        m_write = fds[1];
    }
    ~PipeFeed()
    {
        ::close(m_read);
        closeWriteEnd();
    }

    // Writes chunk and reads until all of it has arrived (a chunk is never merged with the
    // next), handing every complete line to the collector.
    void feed(std::string_view chunk, bool takeLines)
    {
        std::thread writer([&] {
            size_t done = 0;
            while (done < chunk.size()) {
                const ssize_t n = ::write(m_write, chunk.data() + done, chunk.size() - done);
                ASSERT_GT(n, 0);
                done += static_cast<size_t>(n);
            }
        });
        size_t received = 0;
        while (received < chunk.size()) {
            const ssize_t n = buffer.readFrom(m_read);
            ASSERT_GT(n, 0);
            received += static_cast<size_t>(n);
            collect(takeLines);
        }
        writer.join();
    }

    void collect(bool takeLines)
    {
        buffer.takeLines([&](KolvaAgent2CodexLineBuffer::Line& line) {
            lines.push_back(takeLines ? line.take() : std::string(line.text()));
        });
    }

    void closeWriteEnd()
    {
        if (m_write >= 0)
            ::close(m_write);
        m_write = -1;
    }

    int readEnd() const { return m_read; }

    KolvaAgent2CodexLineBuffer buffer;
    std::vector<std::string> lines;

private:
    int m_read = -1;
    int m_write = -1;
};

// Views of texts the test keeps: a line of tens of megabytes is not copied per case.
struct SplitCase {
    const char* name;
    std::vector<std::string_view> chunks;
    std::vector<std::string_view> lines;
    size_t pending;
};

} // namespace

TEST(KolvaAgent2CodexLineBufferTest, LinesComeOutTheSameWhereverTheReadsCutThem)
{
    constexpr size_t kChunk = KolvaAgent2CodexLineBuffer::kReadChunk;
    const std::string big = s_pattern(5 * kChunk + 123, 'a');
    const std::string other = s_pattern(3 * kChunk / 2, 'b');
    const std::string justOver = s_pattern(kChunk / 2 + 1, 'c');
    const std::string beyondReserve = s_pattern(KolvaAgent2CodexLineBuffer::kLongLineReserve + 5, 'd');
    const std::string bigThenMore = big.substr(1000) + "\nafter\r\n\nlast\npart";
    const std::string firstThenOther = "first\n" + other;
    const std::string backToBack = other + "\n" + big + "\n";
    const std::string shortBetween = "s\n" + justOver + "\n" + other + "\n";
    const std::vector<SplitCase> cases = {
        {"several lines in one read", {"a\nbb\r\n\n\r\nccc\n"}, {"a", "bb", "ccc"}, 0},
        {"a line cut across reads", {"{\"x\"", ":1", "}\nnext"}, {"{\"x\":1}"}, 4},
        {"carriage return and line feed in different reads", {"x\r", "\ny\r"}, {"x"}, 2},
        {"only the last carriage return goes", {"a\rb\r\r\n"}, {"a\rb\r"}, 0},
        {"a long line with lines after it in its last read",
         {std::string_view(big).substr(0, 1000), bigThenMore},
         {big, "after", "last"},
         4},
        {"a long line whose feed comes alone", {firstThenOther, "\n", "x\n"}, {"first", other, "x"}, 0},
        {"long lines back to back, short ones between", {backToBack, shortBetween}, {other, big, "s", justOver, other}, 0},
        {"a line longer than the long-line reservation", {beyondReserve, "\nz\n"}, {beyondReserve, "z"}, 0},
    };
    for (const bool takeLines : {false, true}) {
        for (const SplitCase& split : cases) {
            SCOPED_TRACE(std::string(split.name) + (takeLines ? " (taken)" : " (viewed)"));
            PipeFeed pipe;
            for (const std::string_view chunk : split.chunks)
                pipe.feed(chunk, takeLines);
            ASSERT_EQ(pipe.lines.size(), split.lines.size());
            for (size_t i = 0; i < split.lines.size(); ++i)
                EXPECT_TRUE(pipe.lines[i] == split.lines[i]) << "line " << i << " differs";
            EXPECT_EQ(pipe.buffer.pendingBytes(), split.pending);
        }
    }
}

TEST(KolvaAgent2CodexLineBufferTest, AnUnfinishedLineAtTheEndOfThePipeIsNoLine)
{
    const std::string longTail = s_pattern(3 * KolvaAgent2CodexLineBuffer::kReadChunk, 'e');
    for (const std::string& tail : {std::string("part"), longTail}) {
        PipeFeed pipe;
        pipe.feed("done\n" + tail, true);
        pipe.closeWriteEnd();
        EXPECT_EQ(pipe.buffer.readFrom(pipe.readEnd()), 0);
        pipe.collect(true);
        EXPECT_EQ(pipe.lines, std::vector<std::string>{"done"});
        EXPECT_EQ(pipe.buffer.pendingBytes(), tail.size());
        pipe.buffer.clear();
        EXPECT_EQ(pipe.buffer.pendingBytes(), 0u);
    }
}
