// loady's answers, and when they come, to YMODEM blocks with one damaged or missing byte: the
// answers of U-Boot's receiver. The sender here is a script, so that each byte can be chosen.
#include "sim_support.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>

namespace {

constexpr int kQuietMs = 600;  // the receiver's character time-out for these cases
const std::string kAck = "\x06";
const std::string kRequest = "C";

// CRC-16/XMODEM bit by bit.
std::uint16_t Crc16(const std::string& data)
{
    std::uint16_t crc = 0;
    for (const char c : data) {
        crc = static_cast<std::uint16_t>(crc ^ (static_cast<std::uint8_t>(c) << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string Frame(std::uint8_t block, const std::string& data)
{
    std::string frame(1, data.size() == 128 ? '\x01' : '\x02');
    frame += static_cast<char>(block);
    frame += static_cast<char>(~block);
    frame += data;
    const std::uint16_t crc = Crc16(data);
    frame += static_cast<char>(crc >> 8);
    frame += static_cast<char>(crc & 0xFF);
    return frame;
}

std::string Header(const std::string& name, std::size_t size)
{
    std::string data = name + '\0' + std::to_string(size);
    data.resize(128, '\0');
    return Frame(0, data);
}

std::string Bytes(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

using Damage = std::function<void(std::string& frame)>;

void FlipStart(std::string& f) { f[0] ^= 0x40; }
void FlipBlockNumber(std::string& f) { f[1] ^= 0x01; }
void FlipComplement(std::string& f) { f[2] ^= 0x01; }
void FlipData(std::string& f) { f[100] ^= 0x01; }
void FlipCrc(std::string& f) { f.back() ^= 0x01; }
void LoseByte(std::string& f) { f.erase(100, 1); }

enum class Where { Header, Data, Closing };
enum class Answer { AtOnce, AfterQuiet, AfterTwoQuiets };

struct Case {
    const char* name;
    Where where;
    Damage damage;
    Answer answer;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// A router in loady with a scripted sender on its line.
class LoadyRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        router.line.Send("loady 81000000\r");
        ASSERT_NE(router.line.ReadUntil("bps...\r\n" + kRequest, 3000), "");
    }

    // Sends bytes and waits for `answer`; the milliseconds from the send to its last byte.
    double Exchange(const std::string& bytes, const std::string& answer, int timeoutMs = 5000)
    {
        const auto start = std::chrono::steady_clock::now();
        router.line.Send(bytes);
        const std::string got = router.line.ReadUntil(answer, timeoutMs);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(got, answer) << router.sim.Diagnostics();
        return ms;
    }

    static void ExpectTiming(Answer answer, double ms)
    {
        switch (answer) {
        case Answer::AtOnce:
            EXPECT_LT(ms, kQuietMs / 2);
            break;
        case Answer::AfterQuiet:
            EXPECT_GE(ms, kQuietMs);
            EXPECT_LT(ms, 2 * kQuietMs);
            break;
        case Answer::AfterTwoQuiets:
            EXPECT_GE(ms, 2 * kQuietMs);
            EXPECT_LT(ms, 3 * kQuietMs);
            break;
        }
    }

    RouterAtPrompt router{{"--ymodem-quiet-ms", std::to_string(kQuietMs)}};
    const std::vector<std::uint8_t> image = RandomBytes(2048, 12);
    const std::string first = Bytes({image.begin(), image.begin() + 1024});
    const std::string second = Bytes({image.begin() + 1024, image.end()});

    // Three CAN, then what loady printed up to its prompt.
    std::string Cancel()
    {
        router.line.Send("\x18\x18\x18");
        return router.line.ReadUntil("ar7240> ", 3000);
    }
};

class LoadyAnswers : public LoadyRun, public ::testing::WithParamInterface<Case> {};

TEST_P(LoadyAnswers, AsUBootsReceiver)
{
    const Case& c = GetParam();
    const std::string header = Header("image.bin", image.size());
    if (c.where == Where::Header) {
        std::string damaged = header;
        c.damage(damaged);
        ExpectTiming(c.answer, Exchange(damaged, kRequest));
    }
    ExpectTiming(Answer::AtOnce, Exchange(header, kAck));
    // No request follows the header's ACK until the receiver's time-out.
    EXPECT_GE(Exchange("", kRequest), kQuietMs);
    if (c.where == Where::Data) {
        std::string damaged = Frame(1, first);
        c.damage(damaged);
        ExpectTiming(c.answer, Exchange(damaged, kRequest));
    }
    Exchange(Frame(1, first), kAck);
    Exchange(Frame(2, second), kAck);
    EXPECT_LT(Exchange("\x04", kAck + kAck + kRequest), kQuietMs / 2);

    std::string closing = Frame(0, std::string(128, '\0'));
    if (c.where != Where::Closing) {
        Exchange(closing, kAck);
        EXPECT_NE(router.line.ReadUntil("ar7240> ", 3000).find("## Total Size      = 0x00000800 = 2048 Bytes\r\n"),
                  std::string::npos);
        EXPECT_TRUE(RamHolds(router.line, 0x81000000, image));
        return;
    }
    c.damage(closing);
    // ACK, then the abort; what comes meanwhile is thrown away until the line is quiet.
    Exchange(closing, kAck + "\x18\x18\x18\x18\b\b\b\b");
    const auto start = std::chrono::steady_clock::now();
    router.line.Send("echo typed too early\r");
    const std::string end = router.line.ReadUntil("ar7240> ", 5000);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(end, "CRC/checksum error\r\n## Binary (ymodem) download aborted\r\nar7240> ");
    EXPECT_GE(ms, kQuietMs);
    EXPECT_EQ(router.line.ReadFor(200), "") << "the typed line was not run";
}

// Block 1 sent right after the header's ACK, without the request a standard receiver sends
// first: loady is already waiting for it.
TEST_F(LoadyRun, TakesBlockOneWithoutAskingForIt)
{
    ExpectTiming(Answer::AtOnce, Exchange(Header("image.bin", image.size()), kAck));
    ExpectTiming(Answer::AtOnce, Exchange(Frame(1, first), kAck));
    Exchange(Frame(2, second), kAck);
    Exchange("\x04", kAck + kAck + kRequest);
    Exchange(Frame(0, std::string(128, '\0')), kAck);
    EXPECT_NE(router.line.ReadUntil("ar7240> ", 3000).find("= 2048 Bytes"), std::string::npos);
    EXPECT_TRUE(RamHolds(router.line, 0x81000000, image));
}

// Three CAN end a loady that waits for a block, before the header or in the middle of the
// load: "Cancelled", and the prompt takes commands again.
TEST_F(LoadyRun, ThreeCanCancelItBeforeTheHeader)
{
    const std::string end = Cancel();
    EXPECT_NE(end.find("Cancelled\r\n"), std::string::npos) << end;
    Exchange("echo back\r", "echo back\r\nback\r\nar7240> ");
}

TEST_F(LoadyRun, ThreeCanCancelItInTheMiddle)
{
    Exchange(Header("image.bin", image.size()), kAck);
    Exchange(Frame(1, first), kAck);
    const std::string end = Cancel();
    EXPECT_NE(end.find("Cancelled\r\n## Binary (ymodem) download aborted\r\n"), std::string::npos) << end;
    Exchange("echo back\r", "echo back\r\nback\r\nar7240> ");
}

INSTANTIATE_TEST_SUITE_P(
    OneDamagedByte, LoadyAnswers,
    ::testing::Values(Case{"StartByte", Where::Data, FlipStart, Answer::AfterQuiet},
                      Case{"BlockNumber", Where::Data, FlipBlockNumber, Answer::AfterQuiet},
                      Case{"Complement", Where::Data, FlipComplement, Answer::AfterQuiet},
                      Case{"DataByte", Where::Data, FlipData, Answer::AtOnce},
                      Case{"CrcByte", Where::Data, FlipCrc, Answer::AtOnce},
                      Case{"LostByte", Where::Data, LoseByte, Answer::AfterQuiet},
                      Case{"HeaderBlock", Where::Header, FlipData, Answer::AfterTwoQuiets},
                      Case{"ClosingBlock", Where::Closing, FlipCrc, Answer::AtOnce}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
