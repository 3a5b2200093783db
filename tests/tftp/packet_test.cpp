// The server on the wire, packet by packet, from a UDP client on loopback.
#include "tftp_fixture.h"

#include "tftp/settings.h"
#include "tftp/transfer.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <sys/resource.h>

namespace ostrel {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

using namespace std::chrono_literals;

// Plays a TFTP client against the running server and compares each answer byte for byte with the
// packet it should be. A test starts the server, sends requests, ACKs and DATA from a UdpClient,
// and moves the server's clock by hand with Advance and AdvanceMs, so waits of many seconds take
// no real time. Silence is checked with NothingWaiting after Sync or a clock step, since an empty
// socket means nothing before the server has dealt with what was sent. ExpectResendsThenTimeout,
// shared by the tests about silent clients, walks the whole resend schedule up to the final ERROR.
class PacketTest : public TftpServerTest {
protected:
    // The client hears nothing more: last comes again once at each deadline, the waits
    // doubling from firstWait up to longest, then "Timeout" the longest wait after the fifth.
    void ExpectResendsThenTimeout(const UdpClient& client, const Bytes& last, std::chrono::milliseconds firstWait,
                                  std::chrono::milliseconds longest)
    {
        // From 1 s up to 10 s the waits are 1, 2, 4, 8, 10 and a last 10 s; from 200 ms they are
        // 0.2, 0.4, 0.8, 1.6, 3.2 and then 10 s.
        std::chrono::milliseconds wait = firstWait;
        // One pass more than there are resends: the last pass waits for the ERROR instead of
        // another copy.
        for (int resend = 0; resend <= TftpRetransmissions; ++resend) {
            SCOPED_TRACE("resend " + std::to_string(resend + 1));
            // The last wait does not follow from doubling: after 3.2 s that would give 6.4 s,
            // while "Timeout" is due only after the longest wait.
            if (resend == TftpRetransmissions)
                wait = longest;
            // Stops 1 ms short of the deadline, so a resend that comes too early fails here.
            AdvanceMs(wait.count() - 1);
            EXPECT_TRUE(client.NothingWaiting());
            AdvanceMs(1); // the deadline itself
            if (resend == TftpRetransmissions)
                break;
            EXPECT_EQ(Expect(client), last);
            EXPECT_TRUE(client.NothingWaiting()) << "one copy per deadline";
            // Doubled only after the copy has arrived, and capped, so a longest wait of 2 s gives
            // 1, 2, 2, 2, 2.
            wait = std::min(2 * wait, longest);
        }
        ExpectError(client, 0, "Timeout");
    }
};

// A block shorter than the block size marks the end of a file, so a file of 0 bytes is one empty
// block and 1024 bytes need a third, empty block after two full ones.
TEST_F(PacketTest, ReadsEndWithTheShortBlockAndItsAck)
{
    struct Case {
        std::size_t size;
        // Payload sizes in the order of sending; their sum is size.
        std::vector<std::size_t> blocks;
    };
    const Case cases[] = {{0, {0}}, {1024, {512, 512, 0}}, {700, {512, 188}}};
    StartServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string contents = PatternBytes(c.size);
        WriteFile(HomeFile("file"), contents);
        UdpClient client;
        client.SendTo(port, Rrq("file"));
        std::size_t offset = 0;
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            // DATA blocks count from 1, the vector from 0.
            const auto block = static_cast<std::uint16_t>(i + 1);
            // For the closing empty block offset equals the file size, which substr accepts and
            // answers with an empty string.
            EXPECT_EQ(Expect(client), Data(block, contents.substr(offset, c.blocks[i])));
            offset += c.blocks[i];
            client.SendTo(port, Ack(block));
        }
        // Finished: removed at its deadline without a retransmission or "Timeout".
        Advance(6);
        Advance(30);
        auto extra = client.Receive(std::chrono::milliseconds(0));
        // The message is evaluated only when the check fails, so extra is dereferenced only when
        // it holds a packet.
        EXPECT_FALSE(extra) << testing::PrintToString(*extra);
    }
}

// An upload of exactly 512 bytes: the full first block cannot end it, so the client adds an empty
// DATA 2, and the file is compared once ACK 2 has come.
TEST_F(PacketTest, WriteEndsWithTheFirstShortBlock)
{
    StartServer();
    UdpClient client;
    client.SendTo(port, Wrq("upload"));
    EXPECT_EQ(Expect(client), Ack(0));
    const std::string block1 = PatternBytes(512, 1);
    client.SendTo(port, Data(1, block1));
    EXPECT_EQ(Expect(client), Ack(1));
    client.SendTo(port, Data(2, ""));
    EXPECT_EQ(Expect(client), Ack(2));
    EXPECT_EQ(ReadFile(HomeFile("upload")), block1);
    // No copy of ACK 2 and no "Timeout" may follow the end of the upload.
    Advance(6);
    Advance(30);
    EXPECT_TRUE(client.NothingWaiting());
}

// Each case sends one request with options and compares the whole OACK. An option that is not
// granted is left out, and when none is left the OACK is empty but still sent. Granted options
// keep the client's order and its spelling of the name, as BLKSIZE and Tsize show.
TEST_F(PacketTest, OptionAnswers)
{
    struct Case {
        std::uint16_t opcode;
        Options asked;
        Options answered;
        std::size_t firstBlock; // data bytes of DATA 1 after ACK 0 (reads)
    };
    const std::string contents = PatternBytes(5000);
    // A blksize that is too large, negative or no number is answered with 512, not with the
    // nearest allowed size. An interval from 1 to 100 is halved and rounded up, so 7 gives 4 and
    // 100 gives 50; 0 and 101 give 5. tsize returns the file's size on a read and 0 on a write,
    // whatever the client announced.
    const Case cases[] = {
        {TftpRrq, {{"foo", "bar"}}, {}, 512},
        {TftpRrq, {{"timeout", "5"}}, {}, 512}, // U-Boot's: the server resends sooner, so it is not granted
        {TftpRrq, {{"blksize", "1024"}}, {{"blksize", "1024"}}, 1024},
        {TftpRrq, {{"blksize", "8192"}}, {{"blksize", "512"}}, 512},
        {TftpRrq, {{"blksize", "256"}}, {{"blksize", "256"}}, 256},
        {TftpRrq, {{"blksize", "8"}}, {{"blksize", "8"}}, 8},
        {TftpRrq, {{"blksize", "-1024"}}, {{"blksize", "512"}}, 512},
        {TftpRrq, {{"blksize", "99999999999999999999"}}, {{"blksize", "512"}}, 512},
        {TftpRrq, {{"blksize", "many"}}, {{"blksize", "512"}}, 512},
        {TftpRrq, {{"BLKSIZE", "1024"}}, {{"BLKSIZE", "1024"}}, 1024},
        {TftpRrq, {{"tsize", "0"}}, {{"tsize", "5000"}}, 512},
        {TftpRrq, {{"interval", "7"}}, {{"interval", "4"}}, 512},
        {TftpRrq, {{"interval", "0"}}, {{"interval", "5"}}, 512},
        {TftpRrq, {{"interval", "101"}}, {{"interval", "5"}}, 512},
        {TftpRrq, {{"timeout", "3"}, {"Tsize", "0"}, {"blksize", "2000"}, {"interval", "100"}},
         {{"Tsize", "5000"}, {"blksize", "2000"}, {"interval", "50"}}, 2000},
        {TftpWrq, {{"tsize", "5000"}}, {{"tsize", "0"}}, 0},
        {TftpWrq, {{"blksize", "1468"}, {"tsize", "77"}}, {{"blksize", "1468"}, {"tsize", "0"}}, 0},
    };
    // The write cases name a file that exists already, which would be refused without overwrite.
    StartServer("overwrite=y\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.asked));
        WriteFile(HomeFile("file"), contents);
        UdpClient client;
        client.SendTo(port, Request(c.opcode, "file", "octet", c.asked));
        EXPECT_EQ(Expect(client), OackOf(c.answered));
        if (c.opcode == TftpRrq) {
            // ACK 0 accepts the OACK; DATA 1 follows it, and its length shows the block size
            // really in use.
            client.SendTo(port, Ack(0));
            EXPECT_EQ(Expect(client), Data(1, contents.substr(0, c.firstBlock)));
        }
        // Ends the transfer from the client's side, so it sends no resends while the next cases
        // run.
        client.SendTo(port, ErrorPacketOf(0, "done"));
    }
}

// The setting itself is still granted, and one byte more falls back to 512 rather than to 1468.
TEST_F(PacketTest, BlockSizeIsGrantedUpToTheSetting)
{
    StartServer("blksize=1468\n");
    WriteFile(HomeFile("file"), PatternBytes(3000));
    UdpClient client;
    client.SendTo(port, Rrq("file", {{"blksize", "1469"}}));
    EXPECT_EQ(Expect(client), OackOf({{"blksize", "512"}}));
    UdpClient second;
    second.SendTo(port, Rrq("file", {{"blksize", "1468"}}));
    EXPECT_EQ(Expect(second), OackOf({{"blksize", "1468"}}));
}

// The option sets the longest wait to twice the granted value; the first resend still comes
// after the first wait.
TEST_F(PacketTest, IntervalOptionSetsTheLongestWait)
{
    struct Case {
        std::string asked;
        // The granted value; twice as many seconds are the longest wait.
        int interval;
    };
    StartServer();
    // An asked 7 grants 4, so the waits are 1, 2, 4, 8, 8 and 8 s. An asked 1 grants 1, so they
    // are 1 s and then 2 s each time.
    for (const Case& c : {Case{"7", 4}, Case{"0", 5}, Case{"101", 5}, Case{"1", 1}}) {
        SCOPED_TRACE(c.asked);
        WriteFile(HomeFile("file"), "abc");
        UdpClient client;
        const Bytes oack = OackOf({{"interval", std::to_string(c.interval)}});
        client.SendTo(port, Rrq("file", {{"interval", c.asked}}));
        EXPECT_EQ(Expect(client), oack);
        ExpectResendsThenTimeout(client, oack, 1000ms, std::chrono::seconds(2 * c.interval));
    }
}

// Each request must get one ERROR with the exact code and text, and leave neither a transfer nor a
// file. The cases cover steps out of the home folder with either kind of slash, a name of 1000
// characters, a missing folder, an existing upload target, block sizes below 8 and requests cut
// off before a closing zero byte.
TEST_F(PacketTest, RefusedRequests)
{
    struct Case {
        Bytes request;
        std::uint16_t code;
        std::string text;
    };
    WriteFile(HomeFile("exists"), "old");
    // The last four are built by hand because each lacks a terminator: after the file name, after
    // the mode, after an option's name and after an option's value.
    const Case cases[] = {
        {Rrq("missing"), 1, "File Not Found"},
        {Rrq("../exists"), 2, "Access violation"},
        {Rrq("..\\home\\exists"), 2, "Access violation"},
        {Rrq("sub/../../exists"), 2, "Access violation"},
        {Wrq("../new"), 2, "Access violation"},
        {Rrq(std::string(1000, 'n')), 2, "Access violation"},
        {Wrq("no-folder/new"), 2, "Invalid Path"},
        {Wrq("exists"), 6, "File already exists"},
        {Rrq("exists", {{"blksize", "7"}}), 8, "Block size below 8 refused"},
        {Wrq("new", {{"blksize", "0"}}), 8, "Block size below 8 refused"},
        {Bytes{0, 1, 'a', 'b'}, 4, "Illegal TFTP operation"},
        {Bytes{0, 1, 'a', 0, 'o', 'c'}, 4, "Illegal TFTP operation"},
        {Bytes{0, 2, 'a', 0, 'o', 0, 't', 's'}, 4, "Illegal TFTP operation"},
        {Bytes{0, 1, 'a', 0, 'o', 0, 't', 0, '1'}, 4, "Illegal TFTP operation"},
    };
    StartServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request));
        UdpClient client;
        client.SendTo(port, c.request);
        ExpectError(client, c.code, c.text);
        Advance(30); // nothing was kept for the client
        EXPECT_TRUE(client.NothingWaiting());
    }
    EXPECT_EQ(ReadFile(HomeFile("exists")), "old");
    // The target of the "../new" upload, one level above the home folder.
    EXPECT_FALSE(FileExists(folder / "new"));
    EXPECT_FALSE(FileExists(HomeFile("new")));
    // Counting the entries also finds a leftover under some other name: only "exists" may be
    // there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "home"), {}), 1)
        << "a refused upload leaves no file behind";
}

// With a ".." in the configured home folder itself, even a plain file name is refused, for reading
// and for writing and with both kinds of slash.
TEST_F(PacketTest, ParentStepInTheHomeFolderRefusesEveryRequest)
{
    for (const std::string& home : {folder / "home/../home/", folder / "home\\..\\home/"}) {
        SCOPED_TRACE(home);
        ASSERT_TRUE(SetTftpHomeFolder(home));
        WriteFile(HomeFile("file"), "abc");
        StartServer();
        UdpClient client;
        client.SendTo(port, Rrq("file"));
        ExpectError(client, 2, "Access violation");
        client.SendTo(port, Wrq("other"));
        ExpectError(client, 2, "Access violation");
        // Stopped so that the next pass can start the server again with the other home folder.
        server.Stop();
    }
}

// The upper-case Y counts like the y in other tests. The new contents are shorter than the old, so
// a file that was written over without being cut would show the old tail.
TEST_F(PacketTest, WriteOverAnExistingFileOnlyWithOverwrite)
{
    WriteFile(HomeFile("exists"), "old contents");
    StartServer("overwrite=Y\n");
    UdpClient client;
    client.SendTo(port, Wrq("exists"));
    EXPECT_EQ(Expect(client), Ack(0));
    client.SendTo(port, Data(1, "new"));
    EXPECT_EQ(Expect(client), Ack(1));
    EXPECT_EQ(ReadFile(HomeFile("exists")), "new");
}

// The text holds both a CR LF and a bare LF, so a netascii conversion of line ends would change at
// least one of them. The same bytes must arrive whatever the mode is called.
TEST_F(PacketTest, NetasciiInAnyCaseAndOtherModesTransferTheBytes)
{
    const std::string contents = "line one\r\nline two\n";
    WriteFile(HomeFile("text"), contents);
    StartServer();
    for (const char* mode : {"netascii", "NetAscii", "octet", "mail", "anything"}) {
        SCOPED_TRACE(mode);
        UdpClient client;
        client.SendTo(port, Request(TftpRrq, "text", mode));
        EXPECT_EQ(Expect(client), Data(1, contents));
        client.SendTo(port, Ack(1));
    }
}

// A client without a transfer gets silence for packets that are too short, too long, of an unknown
// opcode or only valid within a transfer. This differs from a request that is merely malformed,
// which RefusedRequests expects to be answered with an ERROR.
TEST_F(PacketTest, StrayDatagramsGetNoAnswer)
{
    WriteFile(HomeFile("file"), PatternBytes(2000));
    StartServer();
    UdpClient client;
    const Bytes tooLarge = Rrq("file" + std::string(4200, '/')); // larger than the buffer
    for (const Bytes& stray : {Bytes{0, 1}, Bytes{0, 4, 0}, Ack(1), Data(1, "x"), OackOf({}),
                               Bytes{0, 0, 0, 0}, Bytes{0, 9, 0, 1}, tooLarge, ErrorPacketOf(0, "stray")})
        client.SendTo(port, stray);
    // All the datagrams go out first and one Sync covers them; without it the check could run
    // before the server has read them.
    Sync();
    EXPECT_TRUE(client.NothingWaiting());
}

// The same opcodes that StrayDatagramsGetNoAnswer sends without effect are answered with an ERROR
// once the client has a transfer. That ERROR does not end the transfer: ACK 1 still brings DATA 2.
TEST_F(PacketTest, UnexpectedOpcodeFromAKnownClientLeavesTheTransferRunning)
{
    const std::string contents = PatternBytes(2000);
    WriteFile(HomeFile("file"), contents);
    StartServer();
    UdpClient client;
    client.SendTo(port, Rrq("file"));
    EXPECT_EQ(Expect(client), Data(1, contents.substr(0, 512)));
    for (const std::uint16_t opcode : {6, 0, 7, 65535}) {
        // High byte first, as on the wire; the second cast keeps the low eight bits, so 65535
        // becomes 255, 255.
        client.SendTo(port, Bytes{static_cast<unsigned char>(opcode >> 8),
                                  static_cast<unsigned char>(opcode), 0, 1});
        ExpectError(client, 0, "Unexpected Option Code " + std::to_string(opcode));
    }
    client.SendTo(port, Ack(1));
    EXPECT_EQ(Expect(client), Data(2, contents.substr(512, 512)));
}

// After the client's ERROR the clock runs far past the first deadlines, so a transfer that was
// kept would show itself by a resend.
TEST_F(PacketTest, ClientErrorEndsTheTransferWithoutAnAnswer)
{
    WriteFile(HomeFile("file"), PatternBytes(2000));
    StartServer();
    UdpClient client;
    client.SendTo(port, Rrq("file"));
    Expect(client);
    client.SendTo(port, ErrorPacketOf(4, "client gives up"));
    Sync();
    EXPECT_TRUE(client.NothingWaiting()) << "an ERROR is never answered";
    Advance(6);
    Advance(60); // no retransmission, no "Timeout"
    EXPECT_TRUE(client.NothingWaiting());
}

// If each copy of an ACK were answered, DATA 2 would go out twice, the client would acknowledge it
// twice, and every later block would be doubled as well.
TEST_F(PacketTest, CopiesOfAnAckAreIgnored)
{
    const std::string contents = PatternBytes(2000);
    WriteFile(HomeFile("file"), contents);
    StartServer();
    UdpClient client;
    client.SendTo(port, Rrq("file"));
    Expect(client);
    client.SendTo(port, Ack(1));
    EXPECT_EQ(Expect(client), Data(2, contents.substr(512, 512)));
    client.SendTo(port, Ack(1));
    Sync();
    EXPECT_TRUE(client.NothingWaiting());
    client.SendTo(port, Ack(2));
    EXPECT_EQ(Expect(client), Data(3, contents.substr(1024, 512)));
}

// The upload's counterpart of CopiesOfAnAckAreIgnored: a second DATA 1 is neither stored twice nor
// acknowledged at once. The client gets ACK 1 again only from the server's own resend.
TEST_F(PacketTest, CopiesOfDataAreAcknowledgedOnlyAtTheDeadline)
{
    StartServer();
    UdpClient client;
    client.SendTo(port, Wrq("upload"));
    EXPECT_EQ(Expect(client), Ack(0));
    const std::string block = PatternBytes(512);
    client.SendTo(port, Data(1, block));
    EXPECT_EQ(Expect(client), Ack(1));
    client.SendTo(port, Data(1, block));
    Sync();
    EXPECT_TRUE(client.NothingWaiting());
    // Passes the deadline of ACK 1. Just one copy may come, since a second would be read in place
    // of ACK 2 below.
    Advance(6);
    EXPECT_EQ(Expect(client), Ack(1));
    client.SendTo(port, Data(2, "end"));
    EXPECT_EQ(Expect(client), Ack(2));
    // The first block must be there once, although it was sent twice.
    EXPECT_EQ(ReadFile(HomeFile("upload")), block + "end");
}

// A request from a client that already has a transfer replaces it: reading starts again at block 1
// with the options of the new request, and nothing of the old block number or block size stays.
TEST_F(PacketTest, RepeatedRequestRestartsTheTransfer)
{
    const std::string contents = PatternBytes(2000);
    WriteFile(HomeFile("file"), contents);
    StartServer();
    UdpClient client;
    client.SendTo(port, Rrq("file"));
    const Bytes first = Expect(client);
    client.SendTo(port, Ack(1));
    Expect(client);
    client.SendTo(port, Rrq("file", {{"blksize", "1024"}}));
    EXPECT_EQ(Expect(client), OackOf({{"blksize", "1024"}}));
    client.SendTo(port, Ack(0));
    EXPECT_EQ(Expect(client), Data(1, contents.substr(0, 1024)));
    client.SendTo(port, Rrq("file"));
    // Without options the block size is 512 again and no OACK comes, so the answer equals the very
    // first one.
    EXPECT_EQ(Expect(client), first);
    // Refused on repetition: the ERROR ends the transfer; nothing follows it.
    client.SendTo(port, Rrq("missing"));
    ExpectError(client, 1, "File Not Found");
    // Several steps instead of one jump of 30 s, so that a transfer left behind would get several
    // chances to resend.
    for (int retry = 0; retry < 5; ++retry)
        Advance(6);
    EXPECT_TRUE(client.NothingWaiting());
}

// Until a round trip is measured the first wait is 1 s; after one (0 ms on the test's clock)
// it is the shortest wait. Each resend doubles the wait up to the longest (10 s with the
// default settings), and "Timeout" comes the longest wait after the fifth. (A read's block
// that has a block after it is resent otherwise: see the next test.)
TEST_F(PacketTest, SilentClientGetsFiveResendsWithBackoffThenTimeout)
{
    struct Case {
        std::string name;
        std::function<Bytes(const UdpClient&)> lastAnswer; // what the client stops after
        // 1000 ms where the client has answered nothing since its request, 200 ms where an ACK or
        // DATA has let the server measure a round trip.
        std::chrono::milliseconds firstWait;
    };
    const std::string contents = PatternBytes(2000);
    WriteFile(HomeFile("file"), contents);
    WriteFile(HomeFile("two"), contents.substr(0, 700));
    const Case cases[] = {
        {"read, after DATA 1",
         [&](const UdpClient& client) {
             client.SendTo(port, Rrq("file"));
             return Expect(client);
         },
         1000ms},
        {"read, after DATA 2, the last",
         [&](const UdpClient& client) {
             // 700 bytes make DATA 2 the last block, so there is no later block and the plain
             // schedule applies.
             client.SendTo(port, Rrq("two"));
             Expect(client);
             client.SendTo(port, Ack(1));
             return Expect(client);
         },
         200ms},
        {"write, after ACK 0",
         [&](const UdpClient& client) {
             // Each write case uploads under a name of its own, so none depends on what an earlier
             // one left behind; existing files would be refused with these settings.
             client.SendTo(port, Wrq("upload1"));
             return Expect(client);
         },
         1000ms},
        {"write, after OACK",
         [&](const UdpClient& client) {
             client.SendTo(port, Wrq("upload2", {{"blksize", "1024"}, {"tsize", "9"}}));
             return Expect(client);
         },
         1000ms},
        {"write, after ACK 1",
         [&](const UdpClient& client) {
             client.SendTo(port, Wrq("upload3"));
             Expect(client);
             client.SendTo(port, Data(1, contents.substr(0, 512)));
             return Expect(client);
         },
         200ms},
    };
    StartServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpClient client;
        const Bytes last = c.lastAnswer(client);
        // The clock moves 35 s in all when the first wait is 1 s, and 16.2 s when it is 200 ms.
        ExpectResendsThenTimeout(client, last, c.firstWait, 10s);
        Advance(30);
        EXPECT_TRUE(client.NothingWaiting());
        client.SendTo(port, Ack(2)); // the record is gone
        Sync();
        EXPECT_TRUE(client.NothingWaiting());
    }
}

// A client as U-Boot 1.1.x has it: it ignores a DATA numbered like the last block it stored,
// without an ACK, stores any other where its number puts it and acknowledges it, and resends
// its ACK only after 5 s without a new block. Its ACKs of some blocks are lost: the block
// after each comes soon enough that the client never reaches its time-out (and again with each
// later resend when it is lost too), and the file arrives whole. A client that lacks a block stays silent too: its DATA is resent and the
// file still arrives whole.
TEST_F(PacketTest, ALostAckIsAnsweredByTheNextBlockBeforeTheClientsTimeOut)
{
    // 41 blocks, the last of 100 bytes. ACK 40 is among those lost, so even the final short block
    // has to come without the ACK before it.
    const std::string contents = PatternBytes(40 * 512 + 100);
    WriteFile(HomeFile("file"), contents);
    StartServer();
    struct Case {
        std::string name;
        std::set<std::uint16_t> lostAcks;
        std::multiset<std::uint16_t> lostData; // each copy listed lost once
    } const cases[] = {{"lost ACKs", {2, 5, 6, 17, 30, 40}, {}},
                       {"lost ACK, then the block sent after it", {10}, {11}},
                       {"lost DATA", {}, {3, 9, 9, 20}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpClient client;
        client.SendTo(port, Rrq("file", {{"timeout", "5"}}));
        ASSERT_EQ(OpcodeOf(Expect(client)), TftpOack);
        client.SendTo(port, Ack(0));
        // Filled to its full length beforehand, so each block can be put at its own place and a
        // block that never came stays visible as zeros.
        std::string stored(contents.size(), '\0');
        // Working copies, because an entry is removed when its loss has happened.
        std::set<std::uint16_t> acksToLose = c.lostAcks;
        std::multiset<std::uint16_t> dataToLose = c.lostData;
        // DATA starts at 1, so 0 cannot be taken for a copy.
        std::uint16_t last = 0;
        std::int64_t sinceStored = 0; // ms on the server's clock
        bool done = false;
        int copiesIgnored = 0;
        while (!done) {
            bool heard = false;
            while (const std::optional<Bytes> packet = client.Receive(std::chrono::milliseconds(0))) {
                heard = true;
                ASSERT_EQ(OpcodeOf(*packet), TftpData);
                const std::uint16_t block = BlockOf(*packet);
                if (const auto lost = dataToLose.find(block); lost != dataToLose.end()) {
                    // Erases by iterator to remove a single entry: with 9 listed twice, two copies
                    // of DATA 9 are lost and the third is stored. Erasing by value would drop both
                    // entries at once.
                    dataToLose.erase(lost);
                    // Neither last nor sinceStored changes, as the client must not notice a packet
                    // that was lost.
                    continue;
                }
                // A copy gets no ACK, so resending the same block can never make up for a lost
                // ACK; only the next block gets the transfer moving again.
                if (block == last) {
                    ++copiesIgnored;
                    continue;
                }
                last = block;
                sinceStored = 0;
                const std::string payload = PayloadOf(*packet);
                // Block 41 goes to offset 20480 and its 100 bytes end exactly at the file's size.
                stored.replace(static_cast<std::size_t>(block - 1) * 512, payload.size(), payload);
                // erase returns 1 when this ACK is to be lost, which also uses up the entry, and 0
                // when it is to be sent.
                if (!acksToLose.erase(block))
                    client.SendTo(port, Ack(block));
                done = payload.size() < 512;
            }
            // After a packet the socket is read again before the clock moves, because the ACK may
            // already have brought the next block.
            if (heard || done)
                continue;
            Sync();
            if (!client.NothingWaiting())
                continue;
            // Time passes only when both sides are idle, in steps small enough to see roughly when
            // a block came.
            AdvanceMs(50);
            sinceStored += 50;
            // At 5000 ms such a client would resend its own ACK, and the server would no longer be
            // what saved the transfer.
            ASSERT_LT(sinceStored, 5000) << "the client timed out after block " << last;
        }
        EXPECT_TRUE(stored == contents);
        // A planned loss that never happened would leave its case proving nothing.
        EXPECT_TRUE(acksToLose.empty() && dataToLose.empty());
        if (!c.lostAcks.empty()) {
            EXPECT_GT(copiesIgnored, 0) << "the resends of a block the client has come first";
        }
    }
}

// Progress after a resend brings the wait back to the measured one: a lost packet on a
// fast line is no reason to wait longer for the next.
TEST_F(PacketTest, ProgressAfterAResendKeepsTheMeasuredWait)
{
    const std::string contents = PatternBytes(2000);
    WriteFile(HomeFile("file"), contents);
    StartServer();
    UdpClient client;
    client.SendTo(port, Rrq("file"));
    Expect(client);
    client.SendTo(port, Ack(1)); // measured: 0 ms
    const Bytes second = Expect(client);
    // The shortest wait is 200 ms, so DATA 2 is resent now and the next wait would be 400 ms.
    AdvanceMs(200);
    EXPECT_EQ(Expect(client), second);
    client.SendTo(port, Ack(2));
    const Bytes third = Expect(client);
    // DATA 3 is due after 200 ms again. With the doubled wait kept, nothing would come at that
    // moment.
    AdvanceMs(199);
    EXPECT_TRUE(client.NothingWaiting());
    AdvanceMs(1);
    EXPECT_EQ(Expect(client), third);
}

// A client that answers each block 3 s late (a slow or loaded line): the first blocks go
// out again while the wait backs off; once a round trip is measured, no block is resent,
// and the transfer outlives any fixed give-up time.
TEST_F(PacketTest, WaitFollowsASlowClientsRoundTrip)
{
    const std::string contents = PatternBytes(30 * 512 + 10);
    WriteFile(HomeFile("file"), contents);
    StartServer();
    UdpClient client;
    client.SendTo(port, Rrq("file"));
    std::string received = PayloadOf(Expect(client));
    // Thirty rounds of 3 s make 90 s, far longer than the 35 s after which a silent client is
    // given up.
    for (std::uint16_t block = 1; block <= 30; ++block) {
        Advance(3);
        int copies = 0;
        // Removes the resent copies, which Expect below would otherwise take for the next block.
        while (client.Receive(std::chrono::milliseconds(0)))
            ++copies;
        // The first wait of 1 s is shorter than the client's 3 s, so copies are allowed in the
        // first two rounds while the server still learns the pace.
        if (block > 2) {
            EXPECT_EQ(copies, 0) << "block " << block;
        }
        client.SendTo(port, Ack(block));
        const Bytes next = Expect(client);
        ASSERT_EQ(BlockOf(next), block + 1);
        received += PayloadOf(next);
    }
    EXPECT_EQ(received, contents);
}

// The packets of the two clients are interleaved and their files and block sizes differ, so a
// block number, offset or option shared between transfers would show in the bytes.
TEST_F(PacketTest, TwoClientsAtOnceGetTheirOwnFiles)
{
    const std::string first = PatternBytes(1500, 1);
    const std::string second = PatternBytes(1100, 2);
    WriteFile(HomeFile("first"), first);
    WriteFile(HomeFile("second"), second);
    StartServer();
    UdpClient a;
    UdpClient b;
    a.SendTo(port, Rrq("first"));
    b.SendTo(port, Rrq("second", {{"blksize", "1024"}}));
    EXPECT_EQ(Expect(a), Data(1, first.substr(0, 512)));
    EXPECT_EQ(Expect(b), OackOf({{"blksize", "1024"}}));
    b.SendTo(port, Ack(0));
    EXPECT_EQ(Expect(b), Data(1, second.substr(0, 1024)));
    a.SendTo(port, Ack(1));
    EXPECT_EQ(Expect(a), Data(2, first.substr(512, 512)));
    b.SendTo(port, Ack(1));
    EXPECT_EQ(Expect(b), Data(2, second.substr(1024)));
    a.SendTo(port, Ack(2));
    EXPECT_EQ(Expect(a), Data(3, first.substr(1024, 512)));
}

// A file size limit stands for a full disk: writes past it fail with EFBIG.
class FileSizeLimit {
public:
    // Only the soft limit is lowered; the hard one stays, so the destructor can raise the soft
    // limit again without privileges. SIGXFSZ is ignored before the limit takes effect, since its
    // default action ends the process instead of letting the write fail. Both settings hold for
    // the whole process.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse order: the limit goes first, so no write can meet it while the signal has
    // its default action again.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }

private:
    rlimit saved{};
    void (*previous)(int) = nullptr;
};

// Runs each failure once for a new name and once for an existing file. The ERROR must take the
// place of the ACK, because a client that got the final ACK would believe its file was stored.
TEST_F(PacketTest, FailedWriteIsReportedInsteadOfTheAckAndLeavesNoFile)
{
    struct Case {
        std::string name;
        // Block numbers start at 1, so 0 matches none and the upload has no end of its own.
        std::uint16_t shortBlock; // the last block; 0: full blocks until the write fails
    };
    WriteFile(HomeFile("kept"), "old contents");
    StartServer("overwrite=y\n");
    // 3000 bytes fit; stdio holds 4096 before it writes: the sixth full block and a short
    // seventh fail only when the upload is flushed at its end.
    for (const Case& c : {Case{"last block", 7}, Case{"middle block", 0}}) {
        SCOPED_TRACE(c.name);
        for (const std::string name : {"full", "kept"}) {
            // Made anew for each upload and released at the end of the pass, before the files are
            // checked.
            FileSizeLimit limit(3000);
            UdpClient client;
            client.SendTo(port, Wrq(name));
            EXPECT_EQ(Expect(client), Ack(0));
            Bytes answer;
            // The bound only stops the loop if no write ever fails; the check on answer then
            // reports the ACK.
            for (std::uint16_t block = 1; block < 100; ++block) {
                client.SendTo(port, Data(block, std::string(block == c.shortBlock ? 100 : 512, 'x')));
                answer = Expect(client);
                if (answer != Ack(block))
                    break;
            }
            EXPECT_EQ(answer, ErrorPacketOf(3, "Disk full or allocation exceeded"));
            Advance(6); // no retransmitted ACK, no "Timeout"
            Advance(30);
            EXPECT_TRUE(client.NothingWaiting());
        }
        EXPECT_FALSE(FileExists(HomeFile("full")));
        EXPECT_EQ(ReadFile(HomeFile("kept")), "old contents") << "a failed upload keeps the old file";
        // Only "kept" may be left; a partial file under any other name would raise the count.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "home"), {}), 1);
    }
}

// Collects the observer's events for one client, so a test can compare a whole sequence at once.
// The lock guards events between the observer's calls and the test that takes them.
struct EventLog {
    struct Event {
        TftpTransferEvent::Kind kind;
        std::string file;
        bool write;
        std::uint64_t fileSize;
        std::uint64_t bytesDone;
        std::string error;
        bool operator==(const Event&) const = default;
    };

    // The observer keeps a pointer to this log, so the log must live until no more events can
    // come. client is captured by value and may go away earlier.
    void Attach(const std::string& client)
    {
        SetTftpObserver([this, client](const TftpTransferEvent& event) {
            if (event.client != client)
                return;
            std::lock_guard<std::mutex> guard(lock);
            // The texts are copied into strings of their own, so a logged event does not depend on
            // the observer's argument after the call.
            events.push_back({event.kind, std::string(event.file), event.write, event.fileSize,
                              event.bytesDone, std::string(event.error)});
        });
    }

    // Leaves the list empty, so each check sees only what happened since the one before.
    std::vector<Event> Take()
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(events, {});
    }

    std::mutex lock;
    std::vector<Event> events;
};

// GoogleTest finds this by argument-dependent lookup and uses it for failure messages; it has to
// stay in the namespace of EventLog.
void PrintTo(const EventLog::Event& event, std::ostream* out)
{
    *out << static_cast<int>(event.kind) << " " << event.file << " w=" << event.write << " "
         << event.fileSize << " " << event.bytesDone << " '" << event.error << "'";
}

// Follows four transfers from one client: a read, an upload, a refused request and a read that
// times out. A block that ends the transfer gives Finished without a Progress of its own, and a
// refused request gives Failed without Started.
TEST_F(PacketTest, ObserverSeesEveryStepOfATransfer)
{
    using Kind = TftpTransferEvent::Kind;
    using Event = EventLog::Event;
    UdpClient client;
    EventLog log;
    // The observer filters by address and port, so the client's socket has to exist before the log
    // is attached.
    log.Attach("127.0.0.1:" + std::to_string(client.Port()));
    WriteFile(HomeFile("file"), PatternBytes(1000));
    StartServer();
    const std::string path = HomeFile("file");

    client.SendTo(port, Rrq("file"));
    Expect(client);
    client.SendTo(port, Ack(1));
    Expect(client);
    client.SendTo(port, Ack(1)); // ignored: no event
    client.SendTo(port, Ack(2));
    Sync();
    EXPECT_EQ(log.Take(), (std::vector<Event>{{Kind::Started, path, false, 1000, 0, ""},
                                              {Kind::Progress, path, false, 1000, 512, ""},
                                              {Kind::Finished, path, false, 1000, 1000, ""}}));

    const std::string upload = HomeFile("upload");
    // For an upload the size in the events comes from tsize, here 700, which is also 512 + 188.
    client.SendTo(port, Wrq("upload", {{"tsize", "700"}}));
    Expect(client);
    client.SendTo(port, Data(1, PatternBytes(512)));
    Expect(client);
    client.SendTo(port, Data(2, PatternBytes(188)));
    Expect(client);
    Sync();
    EXPECT_EQ(log.Take(), (std::vector<Event>{{Kind::Started, upload, true, 700, 0, ""},
                                              {Kind::Progress, upload, true, 700, 512, ""},
                                              {Kind::Finished, upload, true, 700, 700, ""}}));

    client.SendTo(port, Rrq("missing"));
    Expect(client);
    Sync(); // events come after the packets
    EXPECT_EQ(log.Take(), (std::vector<Event>{
                              {Kind::Failed, HomeFile("missing"), false, 0, 0, "File Not Found"}}));

    client.SendTo(port, Rrq("file"));
    Expect(client);
    // Each step is as long as the longest wait, so each passes one deadline: five resends, then
    // "Timeout". The resends themselves give no events.
    for (int step = 0; step < 6; ++step)
        Advance(10);
    server.Stop(); // the log outlives every event
    // bytesDone is 512 although the client never acknowledged DATA 1.
    EXPECT_EQ(log.Take(), (std::vector<Event>{{Kind::Started, path, false, 1000, 0, ""},
                                              {Kind::Failed, path, false, 1000, 512, "Timeout"}}));
}

} // namespace
} // namespace ostrel
