/*
 * Runs YModemTx against a scripted line and checks its result codes, the frames it wrote and the
 * virtual times at which it wrote them. A Transfer installs a receiver, queues the start bytes,
 * sends a file from memory and keeps the outcome; the tables of cases change single replies
 * through On and AtFrame, and frames they leave alone get the receiver's normal answer. Because
 * time moves only when the transmitter waits, the checks can compare exact milliseconds.
 * ExpectDelivered rebuilds the file from the recorded frames. The start, header and CRC tests call
 * YModemTx directly, without a Transfer.
 */
#include "ymodem/scripted_receiver.h"
#include "ymodem/ymodem_tx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace ostrel;

namespace {
const std::string ACK(1, YModemTx::ACK);
const std::string NAK(1, YModemTx::NAK);
const std::string CAN(1, YModemTx::CAN);

// Neighbouring bytes differ by 7 or 8 modulo 256, so two CAN never stand side by side. The i / 256
// term makes neighbouring 1024-byte blocks differ: offset 0 holds 0 and offset 1024 holds 4, so a
// lost or swapped block shows up in the comparison.
std::string Pattern(std::uint32_t size)
{
    std::string data(size, '\0');
    for (std::uint32_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return data;
}

// Hands out a string in chunks of the size asked for; fails after failAfter bytes if set.
class MemoryStream : public YModemTx::InStream {
public:
    explicit MemoryStream(std::string data, std::int64_t failAfter = -1)
        : data(std::move(data)), failAfter(failAfter)
    {
    }
    std::int32_t Read(std::uint8_t* buffer, std::uint32_t size) override
    {
        // The limit is tested before a read and does not shorten it: with failAfter 1024 and reads
        // of 1024 bytes, the first succeeds and the second returns -7. The default of -1 turns
        // failing off; at the end of the data the result is 0.
        if (failAfter >= 0 && offset >= static_cast<std::size_t>(failAfter))
            return -7;
        const std::size_t n = std::min<std::size_t>(size, data.size() - offset);
        std::memcpy(buffer, data.data() + offset, n);
        offset += n;
        return static_cast<std::int32_t>(n);
    }

private:
    std::string data;
    std::int64_t failAfter;
    std::size_t offset = 0;
};

// The texts of a boot monitor whose receiver has ended.
bool MonitorSpeaks(const std::string& text)
{
    // The search covers the whole text, so bytes in front of a sign, such as a damaged ACK, do not
    // hide it.
    for (const char* sign : {"ar7240>", "Cancelled", "download aborted"})
        if (text.find(sign) != std::string::npos)
            return true;
    return false;
}

// One transfer and its outcome. Limits, close time, drain time, the partial-write callback and
// content must be set before Run; the line keeps its frames and clock, so each case uses a new
// Transfer.
struct Transfer {
    ScriptedLine line;
    int result = 1;
    bool dataAcknowledged = false;
    std::string sent;
    std::string content; // the file, when not the pattern

    void Run(const std::string& start, std::uint32_t size, GoodReceiver::Answer answer = nullptr,
             std::int64_t failAfter = -1)
    {
        // When content is set, size must equal its length, because ExpectDelivered compares the
        // size in the header with sent.size().
        sent = content.empty() ? Pattern(size) : content;
        // The last start byte becomes the receiver's request, repeated after the header and after
        // EOT. An empty start leaves the line silent, with 'C' as the request.
        line.onFrame = GoodReceiver(start.empty() ? 'C' : start.back(), std::move(answer));
        line.Send(start);
        MemoryStream stream(sent, failAfter);
        YModemTx tx(line, YModemTx::kStartBudgetMs, MonitorSpeaks);
        result = tx.SendFile("image.bin", size, stream);
        dataAcknowledged = tx.DataAcknowledged();
    }
    std::vector<std::string> Frames() const
    {
        std::vector<std::string> out;
        for (const auto& frame : line.frames)
            out.push_back(frame.bytes);
        return out;
    }
    int Count(const std::string& frame) const
    {
        // Compares complete frames, so a repeat counts only if its number, data and check bytes
        // are all the same.
        int n = 0;
        for (const auto& f : line.frames)
            n += f.bytes == frame;
        return n;
    }
    void ExpectDelivered() const
    {
        const ReceivedFile got = Reassemble(line.frames);
        EXPECT_EQ("image.bin", got.name);
        EXPECT_EQ(sent.size(), got.size);
        EXPECT_TRUE(got.data == sent) << "data differs";
        EXPECT_TRUE(got.checksOk);
        // Even an empty file needs a header, EOT and closing block. The assertion leaves this
        // function before back() could be called on an empty list.
        ASSERT_GE(line.frames.size(), 3u);
        const std::string closing = line.frames.back().bytes;
        EXPECT_EQ(YModemTx::SOH, closing[0]);
        EXPECT_EQ(std::string(128, '\0'), closing.substr(3, 128));
    }
};

// Reply to frames of one kind (or to one index) with something else.
GoodReceiver::Answer On(FrameKind kind, Reply reply, int times = 1000000)
{
    // std::function copies the lambda, so the counter sits behind a shared pointer that all copies
    // use. Once it reaches 0, the receiver gives its normal reply, which is how a case damages one
    // frame and accepts the repeat.
    auto left = std::make_shared<int>(times);
    return [=](int, FrameKind k) -> std::optional<Reply> {
        if (k != kind || *left == 0)
            return std::nullopt;
        --*left;
        return reply;
    };
}
// The index counts every frame written, repeats included, with the header as 0. A repeated frame
// therefore has a new index and gets the normal reply.
GoodReceiver::Answer AtFrame(int index, Reply reply)
{
    return [=](int i, FrameKind) -> std::optional<Reply> {
        return i == index ? std::optional<Reply>(reply) : std::nullopt;
    };
}
} // namespace

TEST(YModemTxTransfer, DeliversFilesOfEveryShape)
{
    struct Case {
        std::uint32_t size;
        std::vector<std::size_t> frameSizes; // header, data..., EOT, closing
    };
    // A CRC frame has 5 bytes around its data: 133 for 128 bytes and 1029 for 1024. A remainder
    // under 1024 goes out in small blocks, so 1023 bytes take eight of them, while 1025 take one
    // large and one small block. An empty file has no data frame at all.
    const Case cases[] = {
        {0, {133, 1, 133}},
        {1, {133, 133, 1, 133}},
        {200, {133, 133, 133, 1, 133}},
        {2048, {133, 1029, 1029, 1, 133}},
        {1025, {133, 1029, 133, 1, 133}},
        {1023, {133, 133, 133, 133, 133, 133, 133, 133, 133, 1, 133}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Transfer t;
        t.Run("C", c.size);
        EXPECT_EQ(0, t.result);
        std::vector<std::size_t> sizes;
        for (const auto& f : t.line.frames)
            sizes.push_back(f.bytes.size());
        EXPECT_EQ(c.frameSizes, sizes);
        t.ExpectDelivered();
    }
}

TEST(YModemTxTransfer, TailOf65537BytesIsOnePaddedSmallBlock)
{
    Transfer t;
    t.Run("C", 65537);
    ASSERT_EQ(0, t.result);
    const auto frames = t.Frames();
    // One header, 64 full blocks, the tail, then EOT and the closing block. 65537 is 64 * 1024 +
    // 1, so the tail carries a single byte of the file and 127 bytes of padding.
    ASSERT_EQ(1u + 64 + 1 + 2, frames.size());
    for (int i = 1; i <= 64; ++i)
        EXPECT_EQ(YModemTx::STX, frames[i][0]);
    const std::string& tail = frames[65];
    EXPECT_EQ(YModemTx::SOH, tail[0]);
    EXPECT_EQ(65, tail[1]);
    EXPECT_EQ(t.sent.back(), tail[3]);
    EXPECT_EQ(std::string(127, YModemTx::PAD), tail.substr(4, 127));
    t.ExpectDelivered();
}

TEST(YModemTxTransfer, BlockNumberWrapsAfter255)
{
    Transfer t;
    t.Run("C", 257 * 1024);
    ASSERT_EQ(0, t.result);
    const auto frames = t.Frames();
    // frames[0] is the header, so frames[n] carries block n: block 256 has number 0 with
    // complement 255, and block 257 has number 1. The casts are needed because char may be signed.
    EXPECT_EQ(static_cast<char>(255), frames[255][1]);
    EXPECT_EQ(0, frames[256][1]);
    EXPECT_EQ(static_cast<char>(0xFF), frames[256][2]);
    EXPECT_EQ(1, frames[257][1]);
    t.ExpectDelivered();
}

// Receivers that answer in unusual ways, each with the outcome and what went over the line.
TEST(YModemTxTransfer, ReceiverBehaviours)
{
    struct Case {
        const char* name;
        std::string start;
        std::uint32_t size;
        GoodReceiver::Answer answer;
        int expected;
        std::function<void(const Transfer&)> check;
    };
    // In the 10-byte cases a clean run has four frames: header 0, data 1, EOT 2 and closing block
    // 3; one repeat makes five. A reply arrives after 1 ms unless the case gives another delay,
    // which explains the lone + 1 in the time checks.
    const Case cases[] = {
        {"NAK start: checksum frames, still STX for full chunks", NAK, 2048 + 5, nullptr, 0,
         [](const Transfer& t) {
             const auto frames = t.Frames();
             // 2053 bytes make two full blocks and one of 5 bytes, plus header, EOT and closing
             // block. With a one-byte checksum the frames have 132 and 1028 bytes, one less than
             // with a CRC.
             ASSERT_EQ(6u, frames.size());
             EXPECT_EQ(132u, frames[0].size());
             EXPECT_EQ(1028u, frames[1].size());
             EXPECT_EQ(YModemTx::STX, frames[2][0]);
             EXPECT_EQ(132u, frames[3].size());
             t.ExpectDelivered();
         }},
        {"'C' to a checksum frame: same frame with CRC, CRC from then on", NAK, 1024,
         AtFrame(0, {"C"}), 0,
         [](const Transfer& t) {
             const auto frames = t.Frames();
             ASSERT_EQ(5u, frames.size());
             EXPECT_FALSE(HasCrc(frames[0]));
             EXPECT_TRUE(HasCrc(frames[1]));
             // The first 131 bytes are the three lead bytes and the 128 data bytes, so only the
             // check at the end may change. frames[3] is the one-byte EOT and carries no check.
             EXPECT_EQ(frames[0].substr(0, 131), frames[1].substr(0, 131));
             EXPECT_TRUE(HasCrc(frames[2]));
             EXPECT_TRUE(HasCrc(frames[4]));
             t.ExpectDelivered();
         }},
        {"'C' as the request after the header when started with NAK", NAK, 10,
         AtFrame(0, {ACK + "C"}), YModemTx::ErrSequence,
         [](const Transfer& t) { EXPECT_EQ(1u, t.line.frames.size()); }},
        {"another request after EOT, behind a stray byte", "C", 10, On(FrameKind::Eot, {ACK + "xG"}),
         YModemTx::ErrSequence, [](const Transfer& t) { EXPECT_EQ(3u, t.line.frames.size()); }},
        {"stray bytes before the request after EOT", "C", 10, On(FrameKind::Eot, {ACK + "x\x86" "C"}), 0,
         [](const Transfer& t) { t.ExpectDelivered(); }},
        {"stray bytes and no request after EOT: 11 s", "C", 10, On(FrameKind::Eot, {ACK + "xx"}),
         YModemTx::ErrTimeout,
         [](const Transfer& t) { EXPECT_EQ(t.line.frames[2].at + 1 + 11000, t.line.Millis()); }},
        {"a damaged byte before the request after the header", "C", 10, AtFrame(0, {ACK + "\x41" "C"}), 0,
         [](const Transfer& t) { t.ExpectDelivered(); }},
        {"'G' streams the data but waits for the reply to EOT", "G", 2048 + 100,
         On(FrameKind::Eot, {NAK, 300}, 1), 0,
         [](const Transfer& t) {
             const auto& frames = t.line.frames;
             // Header, two large blocks, one small one, EOT, the repeated EOT and the closing
             // block. Frames 1 to 4 share one time because the three data blocks and the first EOT
             // go out without any wait between them.
             ASSERT_EQ(7u, frames.size());
             for (int i = 1; i <= 4; ++i)
                 EXPECT_EQ(frames[1].at, frames[i].at) << "no wait before frame " << i;
             EXPECT_EQ(frames[4].bytes, frames[5].bytes);
             EXPECT_EQ(frames[4].at + 300, frames[5].at) << "a NAK is answered at once";
             t.ExpectDelivered();
         }},
        {"NAK then ACK on EOT", "C", 10, On(FrameKind::Eot, {NAK}, 1), 0,
         [](const Transfer& t) {
             // The NAK replaces only the first reply to EOT, so exactly one repeat is expected.
             EXPECT_EQ(2, t.Count(std::string(1, YModemTx::EOT)));
             t.ExpectDelivered();
         }},
        {"EOT answered after 9 s of quiet", "C", 10, On(FrameKind::Eot, {ACK + "C", 9000}), 0,
         [](const Transfer& t) { t.ExpectDelivered(); }},
        {"EOT unanswered for 10 s", "C", 10, On(FrameKind::Eot, {ACK + "C", 10002}), YModemTx::ErrTimeout,
         [](const Transfer& t) { EXPECT_EQ(1, t.Count(std::string(1, YModemTx::EOT))); }},
        {"one CAN: drain, then the same frame again", "C", 10, On(FrameKind::Data, {CAN + CAN}, 1), 0,
         [](const Transfer& t) {
             const auto& frames = t.line.frames;
             // The two CAN bytes arrive in one reply and must count as a single one, or this
             // transfer would end as cancelled.
             ASSERT_EQ(5u, frames.size());
             EXPECT_EQ(frames[1].bytes, frames[2].bytes);
             EXPECT_GE(frames[2].at - frames[1].at, 500u);
             t.ExpectDelivered();
         }},
        {"CAN to two frames in a row", "C", 10, On(FrameKind::Data, {CAN}), YModemTx::ErrCancelled,
         [](const Transfer& t) { EXPECT_EQ(3u, t.line.frames.size()); }},
        {"CAN, then NAK, then CAN is no cancel", "C", 10,
         [](int i, FrameKind) -> std::optional<Reply> {
             // Frame 1 is the data block and frames 2 and 3 are its repeats. The NAK to frame 2
             // breaks the row of CANs, so the one to frame 3 starts a new count, and frame 4 gets
             // a normal ACK.
             if (i == 1 || i == 3)
                 return Reply{CAN};
             return i == 2 ? std::optional<Reply>(Reply{NAK}) : std::nullopt;
         },
         0, [](const Transfer& t) { t.ExpectDelivered(); }},
        {"silence after a data frame: no resend", "C", 10, On(FrameKind::Data, {""}), YModemTx::ErrTimeout,
         [](const Transfer& t) {
             ASSERT_EQ(2u, t.line.frames.size());
             // An empty reply queues nothing. Drain takes no time here, so the 6000 ms run from
             // the time of the frame; the next case puts an ACK 1 ms inside that limit.
             EXPECT_EQ(t.line.frames[1].at + 6000, t.line.Millis());
         }},
        {"ACK after 5999 ms is in time", "C", 10, On(FrameKind::Data, {ACK, 5999}), 0,
         [](const Transfer& t) { t.ExpectDelivered(); }},
        {"'C' 2 s after a damaged data frame: the frame again", "C", 10, On(FrameKind::Data, {"C", 2000}, 1), 0,
         [](const Transfer& t) {
             const auto& frames = t.line.frames;
             ASSERT_EQ(5u, frames.size());
             EXPECT_EQ(frames[1].bytes, frames[2].bytes);
             EXPECT_EQ(frames[1].at + 2000, frames[2].at) << "the request is answered at once";
             t.ExpectDelivered();
         }},
        {"NAK after a damaged data frame: the frame again at once", "C", 10, On(FrameKind::Data, {NAK, 2000}, 1), 0,
         [](const Transfer& t) {
             const auto& frames = t.line.frames;
             ASSERT_EQ(5u, frames.size());
             EXPECT_EQ(frames[1].at + 2000, frames[2].at);
             t.ExpectDelivered();
         }},
        {"a damaged ACK: the line falls quiet, then the frame again", "C", 10,
         On(FrameKind::Data, {"\x86"}, 1), 0,
         [](const Transfer& t) {
             const auto& frames = t.line.frames;
             ASSERT_EQ(5u, frames.size());
             EXPECT_EQ(frames[1].bytes, frames[2].bytes);
             // The damaged byte arrives after 1 ms, and 500 ms of quiet must follow before the
             // repeat. A clear NAK or 'C' in the cases above gets its repeat without that pause.
             EXPECT_EQ(frames[1].at + 1 + 500, frames[2].at);
             t.ExpectDelivered();
         }},
        {"'C' 4.75 s after a damaged header: the header again", "C", 10, On(FrameKind::Header, {"C", 4750}, 1), 0,
         [](const Transfer& t) {
             const auto& frames = t.line.frames;
             ASSERT_EQ(5u, frames.size());
             // The 'C' reply has no ACK, so the receiver still waits for a header and treats the
             // repeat as one. The repeat gets the normal ACK and request.
             EXPECT_EQ(frames[0].bytes, frames[1].bytes);
             t.ExpectDelivered();
         }},
        {"'C' 2 s after a damaged closing block: the closing block again", "C", 10,
         On(FrameKind::Closing, {"C", 2000}, 1), 0,
         [](const Transfer& t) {
             const auto& frames = t.line.frames;
             ASSERT_EQ(5u, frames.size());
             // frames[3] is the first closing block and frames[4] its repeat; the request arrives
             // after EOT was accepted, so no data may be sent again.
             EXPECT_EQ(frames[3].bytes, frames[4].bytes);
             t.ExpectDelivered();
         }},
        {"NAK to every frame: 20 attempts", "C", 10, On(FrameKind::Data, {NAK}), YModemTx::ErrRetries,
         [](const Transfer& t) { EXPECT_EQ(20, t.Count(t.line.frames[1].bytes)); }},
        {"no request after the header (U-Boot's loady): block 1 after a short wait", "C", 10, AtFrame(0, {ACK}), 0,
         [](const Transfer& t) {
             ASSERT_EQ(4u, t.line.frames.size());
             // The ACK takes 1 ms to arrive; the rest of the gap is the wait for a request that
             // never comes. Four frames show that nothing was repeated.
             EXPECT_EQ(t.line.frames[0].at + 1 + YModemTx::kHeaderRequestWaitMs, t.line.frames[1].at);
             t.ExpectDelivered();
         }},
        {"the request after the header is answered at once", "C", 10, AtFrame(0, {ACK + "C", 30}), 0,
         [](const Transfer& t) {
             // ACK and request become readable together after 30 ms, and block 1 goes out in that
             // same millisecond instead of after the full request wait.
             EXPECT_EQ(t.line.frames[0].at + 30, t.line.frames[1].at);
             t.ExpectDelivered();
         }},
        {"no request after the header, a late one after block 1 went out", "C", 10,
         [](int i, FrameKind) -> std::optional<Reply> {
             // The header gets a bare ACK, so block 1 is sent without a request. The 'C' that
             // comes 4250 ms later stands in place of that block's ACK and leads to one repeat,
             // which gets a normal reply.
             if (i == 0)
                 return Reply{ACK};
             return i == 1 ? std::optional<Reply>(Reply{"C", 4250}) : std::nullopt;
         },
         0,
         [](const Transfer& t) {
             const auto& frames = t.line.frames;
             ASSERT_EQ(5u, frames.size());
             EXPECT_EQ(frames[1].bytes, frames[2].bytes) << "the late request is answered as any other";
             t.ExpectDelivered();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer t;
        t.Run(c.start, c.size, c.answer);
        EXPECT_EQ(c.expected, t.result);
        // A failing ASSERT inside check leaves only that lambda, so the remaining cases still run.
        c.check(t);
    }
}

// Three kilobytes whose third block starts with two CAN: a receiver that missed that frame's
// start byte can cancel on them (with one more, made by noise) and print "Cancelled".
std::string CancellingContent()
{
    std::string content = Pattern(3072);
    content[2048] = content[2049] = static_cast<char>(YModemTx::CAN);
    return content;
}

TEST(YModemTxTransfer, ACAfterAFrameThatCanCancelIsARequestOnlyWithNothingBehindIt)
{
    Transfer t;
    t.content = CancellingContent();
    // Frame 3 carries the third block, the one that starts with the two CAN bytes.
    t.Run("C", 3072, AtFrame(3, {"C", 2000}));
    EXPECT_EQ(0, t.result);
    const auto& frames = t.line.frames;
    ASSERT_EQ(7u, frames.size());
    EXPECT_EQ(frames[3].bytes, frames[4].bytes);
    // After this frame a 'C' could also be the first letter of "Cancelled", so the transmitter
    // must wait for more text before it repeats the block. After an ordinary data frame the same
    // reply is answered at once.
    EXPECT_EQ(frames[3].at + 2000 + YModemTx::kLoneRequestWaitMs, frames[4].at);
    t.ExpectDelivered();
}

// Text of the receiver's own program in place of a reply: not one more frame goes out, and
// whether the receiver had every block is told.
TEST(YModemTxTransfer, TheReceiversProgramSpeakingEndsTheSending)
{
    const std::string cancelled = "Cancelled\n## Binary (ymodem) download aborted\nar7240> ";
    struct Case {
        const char* name;
        GoodReceiver::Answer answer;
        std::size_t frames; // sent in all
        bool dataAcknowledged;
    };
    // A reply at frame n must be the end, so n + 1 frames are sent in all. The file takes a header
    // and three data blocks, which makes EOT the fifth frame and the closing block the sixth; only
    // in those two cases has all the data been acknowledged.
    const Case cases[] = {
        {"\"Cancelled\" after a data frame (its 'C' is no request)", AtFrame(3, {cancelled, 250}), 4, false},
        {"the abort line after a data frame", AtFrame(1, {"## Binary (ymodem) download aborted\r\n"}), 2, false},
        {"the prompt behind a damaged ACK", AtFrame(1, {"\x86\r\nar7240> ", 2}), 2, false},
        {"the prompt after one CAN", AtFrame(2, {CAN + "\r\nar7240> "}), 3, false},
        {"an abort and \"CRC/checksum error\" after EOT",
         On(FrameKind::Eot, {ACK + CAN + "\bCRC/checksum error\nar7240> "}), 5, true},
        {"the prompt in place of the reply to the closing block",
         On(FrameKind::Closing, {"\x07\b\b## Binary (ymodem) download aborted\nar7240> ", 2000}), 6, true},
        {"the prompt in place of the request after the header", AtFrame(0, {ACK + "\r\nar7240> "}), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer t;
        t.content = CancellingContent();
        t.Run("C", 3072, c.answer);
        EXPECT_EQ(YModemTx::ErrReceiverLeft, t.result);
        EXPECT_EQ(c.frames, t.line.frames.size());
        EXPECT_EQ(c.dataAcknowledged, t.dataAcknowledged);
    }
}

TEST(YModemTxTransfer, TheReceiversTextWhileTheDeviceHoldsTheFrameEndsTheSending)
{
    Transfer t;
    // The header is taken whole, then 500 of the data frame's 1029 bytes. The text is queued at
    // that moment, while 529 bytes still wait to be written.
    t.line.writeLimits = {0xFFFFFFFF, 500};
    t.line.onPartialWrite = [](ScriptedLine& line) { line.Send("Cancelled\n"); };
    t.Run("C", 1024);
    EXPECT_EQ(YModemTx::ErrReceiverLeft, t.result);
    EXPECT_EQ(2u, t.line.writes.size()) << "the frame's rest is not written";
}

// The wait for a reply starts when the frame has left the PC, not when the port took it.
TEST(YModemTxTransfer, ReplyWaitCountsFromTheEndOfTheDrain)
{
    // At ten bits per byte, 1029 bytes take 10290 / 115200 s, about 89.3 ms, rounded up to 90.
    constexpr std::uint32_t kFrameOnTheLineMs = 90; // 1029 bytes at 115200 baud
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent" : "late ACK");
        Transfer t;
        t.line.drainMs = kFrameOnTheLineMs;
        // The reply delay counts from the moment the port took the frame. The ACK at 6089 ms
        // therefore lies 5999 ms behind the end of the drain, but would be too late for a 6000 ms
        // wait that began with the write.
        t.Run("C", 1024, On(FrameKind::Data, {silent ? "" : ACK, kFrameOnTheLineMs + 5999}));
        ASSERT_GE(t.line.drains.size(), 2u);
        // drains[0] belongs to the header and drains[1] to the data frame.
        EXPECT_EQ(t.line.frames[1].at + kFrameOnTheLineMs, t.line.drains[1]);
        if (silent) {
            EXPECT_EQ(YModemTx::ErrTimeout, t.result);
            EXPECT_EQ(t.line.drains[1] + 6000, t.line.Millis());
        } else {
            EXPECT_EQ(0, t.result);
            t.ExpectDelivered();
        }
    }
}

TEST(YModemTxTransfer, StreamingDoesNotWaitForTheLineToDrain)
{
    Transfer t;
    t.line.drainMs = 90;
    t.Run("G", 4096);
    EXPECT_EQ(0, t.result);
    EXPECT_EQ(1u, t.line.drains.size()) << "only the EOT waits for its reply";
    t.ExpectDelivered();
}

TEST(YModemTxTransfer, StreamFailureEndsTheTransfer)
{
    Transfer t;
    // The first 1024 bytes are read and sent as block 1, then the next read fails. Two frames mean
    // header and block 1: no EOT may follow, since it would mark the short file as complete.
    t.Run("C", 3000, nullptr, 1024);
    EXPECT_EQ(YModemTx::ErrStream, t.result);
    EXPECT_EQ(2u, t.line.frames.size());
}

TEST(YModemTxTransfer, ClosedPortEndsTheWaitForAReply)
{
    Transfer t;
    // The data frame gets no reply, and the line cuts the wait short at 350 ms. Without the check
    // for a closed port, the wait would go on towards its normal 6000 ms.
    t.line.closeAt = 350;
    t.Run("C", 10, On(FrameKind::Data, {""}));
    EXPECT_EQ(YModemTx::ErrTimeout, t.result);
    EXPECT_EQ(350u, t.line.Millis());
}

TEST(YModemTxTransfer, HeaderThatDoesNotFitSendsNothing)
{
    ScriptedLine line;
    line.Send("C");
    MemoryStream stream("");
    YModemTx tx(line);
    // 118 name bytes, a zero byte and 8 digits make 127, one more than the 126 a header may use.
    // The error must come before any traffic, so even the waiting 'C' stays unread.
    EXPECT_EQ(YModemTx::ErrHeader, tx.SendFile(std::string(118, 'a').c_str(), 16449536, stream));
    EXPECT_TRUE(line.writes.empty());
    EXPECT_EQ(0, line.reads);
}

TEST(YModemTxStart, WaitsAboutThirtySecondsForARequest)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t delayMs;
        int expected;
        std::uint32_t endsAt;
    };
    // The budget ends at 30010 ms, so a request at 30011 is just too late. endsAt also shows that
    // an accepted request ends the wait in the millisecond it arrives, and that text in front of
    // it is passed over.
    const Case cases[] = {
        {"nothing", "", 0, YModemTx::ErrTimeout, 30010},
        {"request at 29.999 s", "C", 29999, 0, 29999},
        {"request after 30.01 s", "C", 30011, YModemTx::ErrTimeout, 30010},
        {"ready text, then the request", "## Ready\r\nG", 2000, 0, 2000},
        {"a request already waiting is taken at once", "C", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLine line;
        line.Send(c.bytes, c.delayMs);
        YModemTx tx(line);
        EXPECT_EQ(c.expected, tx.WaitForStart());
        EXPECT_EQ(c.endsAt, line.Millis());
    }
}

TEST(YModemTxStart, ClosedPortGivesUpAtOnce)
{
    ScriptedLine line;
    // The line counts as closed from time 0 on, so the transmitter has to look at IsOpen before
    // its first Read or wait.
    line.closeAt = 0;
    YModemTx tx(line);
    EXPECT_EQ(YModemTx::ErrTimeout, tx.WaitForStart());
    EXPECT_EQ(0u, line.Millis());
    EXPECT_EQ(0, line.reads);
}

// Devices that take only part of a frame per write request.
TEST(YModemTxWrite, PartialWrites)
{
    constexpr std::uint32_t kAll = 0xFFFFFFFF;
    struct Case {
        const char* name;
        std::deque<std::uint32_t> limits; // per write request, header first
        std::string midFrameReply;        // sent when a write was partial
        std::vector<std::uint32_t> dataRequests;
        bool drainsBeforeResend = false;
    };
    // The first limit lets the header through whole. With 500 of 1029 bytes taken, 529 remain; a
    // request for 529 continues the frame and one for 1029 starts it again. In the two-CAN case
    // the second attempt gets 300 bytes through, and the transmitter then writes the remaining 729
    // instead of starting a third time.
    const Case cases[] = {
        {"nothing taken: pause, ask again", {kAll, 0, 0, 500}, "", {1029, 1029, 1029, 529}},
        {"ACK while the rest waits", {kAll, 500}, ACK, {1029, 529}},
        {"CAN while the rest waits: drain, whole frame again", {kAll, 500}, CAN, {1029, 1029}, true},
        {"two CANs while the rest waits: rest after the second", {kAll, 500, 300}, CAN,
         {1029, 1029, 729}, true},
        {"other byte while the rest waits: drain, whole frame again", {kAll, 500}, "x", {1029, 1029}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer t;
        t.line.writeLimits = c.limits;
        // Runs only when a write took some bytes but not all, so the limits of 0 trigger no reply.
        t.line.onPartialWrite = [&](ScriptedLine& line) { line.Send(c.midFrameReply); };
        t.Run("C", 1024);
        EXPECT_EQ(0, t.result);
        std::vector<std::uint32_t> requests;
        // Starts behind the header's write and stops at the one-byte request for EOT, which leaves
        // just the requests for the data frame.
        for (std::size_t i = 1; i < t.line.writes.size() && t.line.writes[i].requested != 1; ++i)
            requests.push_back(t.line.writes[i].requested);
        EXPECT_EQ(c.dataRequests, requests);
        if (c.drainsBeforeResend) {
            // writes[1] is the first attempt and writes[2] the repeat; the gap between them is the
            // drain.
            EXPECT_GE(t.line.writes[2].at - t.line.writes[1].at, 500u);
        }
        // Header, data, EOT and closing block: the line drops the piece of an abandoned attempt
        // when the whole frame is requested again.
        EXPECT_EQ(4u, t.line.frames.size()) << "pieces of a frame never count as one";
        t.ExpectDelivered();
    }
}

TEST(YModemTxWrite, PortClosedWhileTheDeviceTakesNothing)
{
    Transfer t;
    // After the header no byte is accepted, so the data frame never starts and the transmitter
    // keeps pausing until the port closes at 35 ms. The one recorded frame is the header.
    t.line.writeLimits = {0xFFFFFFFF, 0, 0, 0, 0, 0, 0};
    t.line.closeAt = 35;
    t.Run("C", 10);
    EXPECT_EQ(YModemTx::ErrTimeout, t.result);
    EXPECT_EQ(1u, t.line.frames.size());
}

TEST(YModemTxHeader, Layout)
{
    std::uint8_t header[128];
    ASSERT_EQ(0, YModemTx::BuildHeader(16449536, header, "C:\\Images\\FW.BIN"));
    // The zero byte is appended as a char, because inside the literal it would end the string. The
    // expected block is the name in lower case with forward slashes, a zero byte, the size in
    // decimal, and zeros up to 128.
    std::string expected = std::string("c:/images/fw.bin") + '\0' + "16449536";
    expected.resize(128, '\0');
    EXPECT_EQ(expected, std::string(reinterpret_cast<char*>(header), 128));

    // Only ASCII letters change case: Z becomes z, while the bytes 0xC4 and 0x80 stay as they are.
    // A size of 0 is still written as the digit "0".
    ASSERT_EQ(0, YModemTx::BuildHeader(0, header, "\xC4Z\x80"));
    expected = std::string("\xC4z\x80") + '\0' + "0";
    expected.resize(128, '\0');
    EXPECT_EQ(expected, std::string(reinterpret_cast<char*>(header), 128));
}

TEST(YModemTxHeader, NameAndSizeMustLeaveTheLastTwoBytesZero)
{
    // Of 128 bytes, two stay zero at the end, one separates name and size, and the digits take the
    // rest: 128 - 2 - 1 - 8 = 117, and 119 for a size of six digits.
    EXPECT_EQ(117u, YModemTx::LongestName(16449536));
    EXPECT_EQ(119u, YModemTx::LongestName(262143));
    std::uint8_t header[128];
    const std::string name117(117, 'n');
    ASSERT_EQ(0, YModemTx::BuildHeader(16449536, header, name117.c_str()));
    // The name fills bytes 0 to 116 and its zero byte is at 117, so the digits occupy 118 to 125.
    // One more letter would push the last digit into byte 126.
    EXPECT_EQ("16449536", std::string(reinterpret_cast<char*>(header) + 118, 8));
    EXPECT_EQ(0, header[126]);
    EXPECT_EQ(0, header[127]);
    EXPECT_EQ(YModemTx::ErrHeader, YModemTx::BuildHeader(16449536, header, (name117 + "n").c_str()));
}

TEST(YModemTxCrc, KnownValues)
{
    const auto* digits = reinterpret_cast<const std::uint8_t*>("123456789");
    // Reassemble checks frames with this same Crc16, so a wrong polynomial would go unnoticed in
    // the transfer tests; the fixed value catches it. The zero block gives 0 only if the CRC also
    // starts from 0.
    EXPECT_EQ(0x31C3, YModemTx::Crc16(digits, 9));
    const std::uint8_t zeros[128] = {};
    EXPECT_EQ(0x0000, YModemTx::Crc16(zeros, 128));
}
