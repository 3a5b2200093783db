// The server against a hostile LAN: escapes from the home folder, hangs, storms, floods,
// repeats and copies, and texts that would reach a terminal raw.
#include "tftp_fixture.h"

#include "tftp/loop.h"
#include "tftp/settings.h"
#include "tftp/transfer.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class HostileTest : public TftpServerTest {
protected:
    // Counts the direct entries of the home folder whatever their type, so a temporary file left
    // by an upload raises the number.
    std::size_t FilesInHome() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder / "home"), {})); }
};

bool Contains(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

TEST_F(HostileTest, LinksLeadNowhereOutsideHome)
{
    WriteFile(folder / "outside", "secret");
    WriteFile(HomeFile("inside"), "served");
    // Four links: to a file outside, to a file inside, to an outside name that does not exist yet,
    // and to the folder above home. The third would let an upload create its target, the fourth
    // would put every outside file within reach.
    fs::create_symlink(folder / "outside", HomeFile("to-outside"));
    fs::create_symlink(HomeFile("inside"), HomeFile("to-inside"));
    fs::create_symlink(folder / "created-outside", HomeFile("dangling"));
    fs::create_symlink(folder.Path(), HomeFile("folder-outside"));
    StartServer("overwrite=y\n");
    struct Case {
        Bytes request;
        std::uint16_t code; // 0: served
    };
    // Reading through a link is allowed when its target lies inside home, but an upload through a
    // link is refused even then. Code 2 is TFTP's access violation.
    const Case cases[] = {
        {Rrq("to-outside"), 2},       {Rrq("folder-outside/outside"), 2}, {Rrq("to-inside"), 0},
        {Wrq("to-outside"), 2},       {Wrq("dangling"), 2},               {Wrq("folder-outside/new"), 2},
        {Wrq("to-inside"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request));
        UdpClient client;
        client.SendTo(port, c.request);
        if (c.code == 0)
            EXPECT_EQ(Expect(client), Data(1, "served"));
        else
            ExpectError(client, c.code, "Access violation");
    }
    // The error replies alone would not prove that nothing happened on disk, so the targets are
    // checked too. "new" is where an upload to "folder-outside/new" would have landed.
    EXPECT_EQ(ReadFile(folder / "outside"), "secret");
    EXPECT_FALSE(fs::exists(folder / "created-outside"));
    EXPECT_FALSE(fs::exists(folder / "new"));
    EXPECT_EQ(ReadFile(HomeFile("inside")), "served");
}

TEST_F(HostileTest, UploadsNeverReplaceTheProgramsFolderOrASettingsFile)
{
    ::setenv("XDG_CONFIG_HOME", (folder / "home/config").c_str(), 1);
    // The settings folder is placed inside home so that a request can name the settings file at
    // all.
    fs::create_directories(folder / "home/config/ostrel");
    WriteFile(folder / "home/config/ostrel/ostrel.ini", "[TFTP-OPTIONS]\n");
    StartServer("overwrite=y\n");
    struct Case {
        std::string home;
        std::string name;
        bool accepted;
    };
    const Case cases[] = {
        {folder.Path() + "/", "ostrel.ini", false}, // the program's folder, served by mistake
        {folder.Path() + "/", "new", false},
        {folder / "home/", "config/ostrel/ostrel.ini", false}, // the user's settings file
        {folder / "home/", "config/ostrel/other", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home + c.name);
        // The home folder is changed while the server runs, so one server handles all the cases.
        ASSERT_TRUE(SetTftpHomeFolder(c.home));
        UdpClient client;
        client.SendTo(port, Wrq(c.name));
        if (c.accepted)
            EXPECT_EQ(Expect(client), Ack(0));
        else
            ExpectError(client, 2, "Access violation");
        // Ends the accepted upload before its first block; the ERROR also goes out after a
        // refusal, where there is no transfer to end.
        client.SendTo(port, ErrorPacketOf(0, "done"));
    }
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(ReadFile(folder / "home/config/ostrel/ostrel.ini"), "[TFTP-OPTIONS]\n");
    EXPECT_FALSE(fs::exists(folder / "new"));
}

// Opening a FIFO normally blocks until its other end is opened, which would stop the server for
// everyone. "." names a folder and "" no file at all.
TEST_F(HostileTest, SpecialFilesAreRefusedWithoutHangingTheServer)
{
    ASSERT_EQ(::mkfifo(HomeFile("fifo").c_str(), 0644), 0);
    WriteFile(HomeFile("file"), "abc");
    LogRecorder log;
    StartServer("overwrite=y\n");
    for (const Bytes& request : {Rrq("fifo"), Wrq("fifo"), Rrq("."), Wrq("")}) {
        SCOPED_TRACE(testing::PrintToString(request));
        UdpClient client;
        client.SendTo(port, request);
        EXPECT_EQ(OpcodeOf(Expect(client)), TftpError);
    }
    // A fresh client getting its file shows that the server still answers after the refused
    // requests.
    UdpClient other;
    other.SendTo(port, Rrq("file"));
    EXPECT_EQ(Expect(other), Data(1, "abc"));
    EXPECT_TRUE(Contains(log.Lines(), "fifo: not a regular file"));
}

TEST_F(HostileTest, AsRootThroughSudoFilesOpenWithTheUsersRights)
{
    // Only root can take on another user's rights, so under a normal account there is nothing to
    // test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    WriteFile(HomeFile("secret"), "root only");
    ::chmod(HomeFile("secret").c_str(), 0600);
    WriteFile(HomeFile("public"), "anyone");
    ::chmod(HomeFile("public").c_str(), 0644);
    {
        LogRecorder log;
        ::setenv("SUDO_UID", "65534", 1);
        ::setenv("SUDO_GID", "65534", 1);
        // The sudo variables are set only around this start: the server goes on with the user's
        // rights after they are unset, and the second start below finds none.
        StartServer();
        ::unsetenv("SUDO_UID");
        ::unsetenv("SUDO_GID");
        UdpClient client;
        // The file has mode 0600, so it opens only if root's rights are still in use; "public"
        // with mode 0644 shows that serving itself works.
        client.SendTo(port, Rrq("secret"));
        ExpectError(client, 2, "Access violation");
        client.SendTo(port, Rrq("public"));
        EXPECT_EQ(Expect(client), Data(1, "anyone"));
        EXPECT_TRUE(Contains(log.Lines(), "files are opened with the rights of user 65534"));
        server.Stop();
    }
    // A new recorder for the second server, so its log lines are looked for apart from those of
    // the first.
    LogRecorder log;
    StartServer();
    UdpClient client;
    client.SendTo(port, Rrq("secret"));
    EXPECT_EQ(Expect(client), Data(1, "root only"));
    EXPECT_TRUE(Contains(log.Lines(), "files are served with root's rights"));
}

TEST_F(HostileTest, AnErrorIsNeverAnswered)
{
    const std::string contents = PatternBytes(2000);
    WriteFile(HomeFile("file"), contents);
    StartServer();
    UdpClient peer;
    peer.SendTo(port, Rrq("file"));
    Expect(peer);
    UdpClient stranger; // a spoofed ERROR from elsewhere changes nothing
    stranger.SendTo(port, ErrorPacketOf(5, "Unknown transfer ID"));
    Sync();
    EXPECT_TRUE(stranger.NothingWaiting());
    peer.SendTo(port, Ack(1));
    // The transfer goes on with bytes 512 to 1023, so the stranger's ERROR did not end it.
    EXPECT_EQ(Expect(peer), Data(2, contents.substr(512, 512)));
    peer.SendTo(port, ErrorPacketOf(0, "enough")); // the peer's ends its transfer quietly
    // Time passes well beyond a single wait, so a transfer still alive would have resent block 2.
    for (int step = 0; step < 5; ++step)
        Advance(5);
    EXPECT_TRUE(peer.NothingWaiting());
    // An ACK for the ended transfer gets no answer either, not even an ERROR.
    peer.SendTo(port, Ack(2));
    Sync();
    EXPECT_TRUE(peer.NothingWaiting());
}

// Transfers whose clients have acknowledged a block are never pushed out: beyond the caps
// a request is refused.
TEST_F(HostileTest, TransfersAreCappedInAllAndPerAddress)
{
    WriteFile(HomeFile("file"), PatternBytes(2000));
    LogRecorder log;
    StartServer();
    std::vector<std::unique_ptr<UdpClient>> clients;
    // Each request comes from a new socket, and so counts as a new transfer. The clients stay in
    // the vector, which keeps their ports open and lets the acknowledged helper go on with the
    // newest one.
    const auto request = [&](const std::string& address) {
        clients.push_back(std::make_unique<UdpClient>(address));
        clients.back()->SendTo(port, Rrq("file"));
        return Expect(*clients.back());
    };
    // Returns the second DATA block when the request is served, or the refusal itself when it is
    // not, so that callers see either by its opcode.
    const auto acknowledged = [&](const std::string& address) {
        const Bytes first = request(address);
        if (OpcodeOf(first) != TftpData)
            return first;
        clients.back()->SendTo(port, Ack(1));
        return Expect(*clients.back());
    };
    for (std::size_t i = 0; i < TftpMaxTransfersPerAddress; ++i)
        EXPECT_EQ(OpcodeOf(acknowledged("127.0.0.1")), TftpData);
    // This address has used up its share, so it is refused although other addresses still have
    // room.
    EXPECT_EQ(request("127.0.0.1"), ErrorPacketOf(0, "Too many transfers from this address, try again later"));
    for (int address = 2; address <= 8; ++address)
        for (std::size_t i = 0; i < TftpMaxTransfersPerAddress; ++i)
            EXPECT_EQ(OpcodeOf(acknowledged("127.0.0.2" + std::to_string(address))), TftpData);
    EXPECT_EQ(request("127.0.0.9"), ErrorPacketOf(0, "Server busy: too many transfers at once, try again later"));
    // Two requests were refused, one for each cap, yet the log mentions it once.
    std::size_t told = 0;
    for (const std::string& line : log.Lines())
        told += line.find("too many transfers") != std::string::npos ? 1 : 0;
    EXPECT_EQ(told, 1u) << "once per burst";

    for (int step = 0; step < 6; ++step)
        Advance(10); // all time out
    Advance(11);     // and no refusal for a while: the burst is over
    EXPECT_TRUE(Contains(log.Lines(), "TFTP: accepting requests again;"));
    // The address refused before is served now, so the timed-out transfers have given back their
    // places.
    EXPECT_EQ(OpcodeOf(request("127.0.0.9")), TftpData);
}

// Beyond the caps the oldest transfer never acknowledged gives its place: its client is
// told, and the new request is served.
TEST_F(HostileTest, TheOldestNeverAcknowledgedTransferGivesItsPlace)
{
    WriteFile(HomeFile("file"), PatternBytes(2000));
    StartServer();
    std::vector<std::unique_ptr<UdpClient>> share;
    // Fills the address's share with transfers that are sent block 1 and do not acknowledge it.
    for (std::size_t i = 0; i < TftpMaxTransfersPerAddress; ++i) {
        share.push_back(std::make_unique<UdpClient>("127.0.0.1"));
        share.back()->SendTo(port, Rrq("file"));
        EXPECT_EQ(OpcodeOf(Expect(*share.back())), TftpData);
    }
    share[0]->SendTo(port, Ack(1)); // the oldest has made progress: it stays
    Expect(*share[0]);
    share[1]->SendTo(port, Rrq("file")); // asked again: now the youngest
    Expect(*share[1]);
    // One more than the share. Number 0 has made progress and number 1 has started over, so number
    // 2 is now the oldest without an ACK and must go.
    UdpClient late("127.0.0.1");
    late.SendTo(port, Rrq("file"));
    EXPECT_EQ(OpcodeOf(Expect(late)), TftpData);
    EXPECT_EQ(Expect(*share[2]), ErrorPacketOf(0, "Server busy: too many transfers at once, try again later"));
    // Only the client that lost its place is told; the others must not notice.
    for (std::size_t i = 0; i < share.size(); ++i) {
        if (i != 2) {
            EXPECT_TRUE(share[i]->NothingWaiting()) << i;
        }
    }
    // Block 2 went out after the first ACK, so this one brings block 3. Number 1 was restarted and
    // is still waiting for the ACK of block 1, so it gets block 2.
    share[0]->SendTo(port, Ack(2));
    EXPECT_EQ(BlockOf(Expect(*share[0])), 3);
    share[1]->SendTo(port, Ack(1));
    EXPECT_EQ(BlockOf(Expect(*share[1])), 2);
    share[2]->SendTo(port, Ack(1)); // its record is gone
    Sync();
    EXPECT_TRUE(share[2]->NothingWaiting());
}

// Requests that are never acknowledged, from many addresses or from the real client's own,
// and garbage among them: the real client (tftp-hpa, atftp) is then served at once, never
// "Server busy".
TEST_F(HostileTest, AFloodNeverLocksARealClientOut)
{
    const std::string contents = PatternBytes(300 * 1024, 7);
    WriteFile(HomeFile("image"), contents);
    StartServer("", true);
    const auto realClientsAreServed = [&](const std::string& phase) {
        const std::vector<std::vector<std::string>> clients = {
            {"tftp", "-m", "binary", "127.0.0.1", std::to_string(port), "-c", "get", "image", folder / "hpa"},
            {"atftp", "-g", "-r", "image", "-l", folder / "atftp", "127.0.0.1", std::to_string(port)},
        };
        for (const auto& command : clients) {
            SCOPED_TRACE(phase + ", " + command[0]);
            // The place of the local file in each command line above: argument 8 for tftp, 5 for
            // atftp.
            const std::string output = command[0] == "tftp" ? command[8] : command[5];
            // Without this the copy fetched in the first phase could pass for the result of the
            // second.
            std::filesystem::remove(output);
            const CommandResult result = RunCommand(command, std::chrono::seconds(30));
            EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_TRUE(ReadFile(output) == contents) << result.output;
        }
    };
    int sent = 0;
    const auto send = [&](const std::string& address, const Bytes& packet) {
        UdpClient flooder(address); // gone at once: an answer is never acknowledged
        flooder.SendTo(port, packet);
        if (++sent % 50 == 0)
            Sync(); // every datagram reaches the server: none is lost to a full socket buffer
    };

    for (int i = 0; i < 1100; ++i)
        send("127.0.1." + std::to_string(1 + i % 200), Rrq("image"));
    realClientsAreServed("after 1100 requests from 200 addresses");

    const Bytes garbage[] = {
        {0, 1, 'i', 'm'},                                 // a request cut short
        {0, 9, 1, 2, 3},                                  // no such opcode
        {0, 4, 0, 7},                                     // an ACK of no transfer
        {0, 3, 0, 1, 'x'},                                // DATA of no transfer
        Rrq("../../etc/passwd"),                          // outside the home folder
        Wrq("image"),                                     // over the file
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, // noise
    };
    // Even turns send valid requests, odd ones walk through the garbage: i = 1 takes entry 0, i =
    // 13 entry 6 and i = 15 entry 0 again. All come from the address that the real clients use.
    for (int i = 0; i < 3000; ++i)
        send("127.0.0.1", i % 2 == 0 ? Rrq("image") : garbage[(i / 2) % std::size(garbage)]);
    realClientsAreServed("after 3000 datagrams from the client's own address");
}

// A client's resend of its last packet is answered at once, once; a copy that comes with it
// is not (so a doubled ACK never doubles the DATA that follows).
TEST_F(HostileTest, RepeatsAreAnsweredAtOnceCopiesAreNot)
{
    const std::string contents = PatternBytes(2000);
    WriteFile(HomeFile("file"), contents);
    StartServer();
    struct Case {
        std::string name;
        Bytes first, firstAnswer, repeat, answer;
    };
    // Each row holds the opening request with its answer, then the packet that is repeated with
    // the answer a repeat must bring.
    const Case cases[] = {
        {"ACK of the block before", Rrq("file"), Data(1, contents.substr(0, 512)), Ack(0),
         Data(1, contents.substr(0, 512))},
        {"DATA already acknowledged", Wrq("upload1"), Ack(0), Data(1, std::string(512, 'a')), Ack(1)},
        {"WRQ whose ACK 0 was lost", Wrq("upload2"), Ack(0), Wrq("upload2"), Ack(0)},
        {"WRQ whose OACK was lost", Wrq("upload3", {{"blksize", "1024"}}), OackOf({{"blksize", "1024"}}),
         Wrq("upload3", {{"blksize", "1024"}}), OackOf({{"blksize", "1024"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpClient client;
        client.SendTo(port, c.first);
        EXPECT_EQ(Expect(client), c.firstAnswer);
        // A DATA block is a repeat only after it has been accepted once, so the upload case sends
        // it here first. In the other cases the opening exchange has already set the stage.
        if (OpcodeOf(c.repeat) == TftpData) {
            client.SendTo(port, c.repeat);
            EXPECT_EQ(Expect(client), c.answer);
        }
        AdvanceMs(150); // the client's own time-out, before the server's shortest wait
        client.SendTo(port, c.repeat);
        EXPECT_EQ(Expect(client), c.answer);
        // No time has passed since the answer, so this counts as a copy of the same packet and
        // stays unanswered.
        client.SendTo(port, c.repeat); // a copy
        Sync();
        EXPECT_TRUE(client.NothingWaiting());
        // Ends the transfer, so that its resends do not interfere when the clock moves in the next
        // case.
        client.SendTo(port, ErrorPacketOf(0, "done"));
    }
    UdpClient uploader; // the repeated WRQ is the same upload: it completes
    uploader.SendTo(port, Wrq("upload4"));
    EXPECT_EQ(Expect(uploader), Ack(0));
    AdvanceMs(150);
    uploader.SendTo(port, Wrq("upload4"));
    EXPECT_EQ(Expect(uploader), Ack(0));
    // Five bytes are less than a block, so this one block also ends the upload and the file must
    // be there at once.
    uploader.SendTo(port, Data(1, "whole"));
    EXPECT_EQ(Expect(uploader), Ack(1));
    EXPECT_EQ(ReadFile(HomeFile("upload4")), "whole");
}

TEST_F(HostileTest, EveryAckDoubledStillGivesOneDataPerBlock)
{
    const std::string contents = PatternBytes(5000);
    WriteFile(HomeFile("file"), contents);
    StartServer();
    UdpClient client;
    client.SendTo(port, Rrq("file"));
    std::string received;
    // 5000 bytes are nine blocks of 512 and a last one of 392, so the loop ends at block 10.
    for (std::uint16_t block = 1;; ++block) {
        const Bytes data = Expect(client);
        // Compares number and contents. A second copy of a block, brought on by the doubled ACK,
        // would arrive here in place of the next one and end the test.
        ASSERT_EQ(data, Data(block, contents.substr(received.size(), 512)));
        received += PayloadOf(data);
        client.SendTo(port, Ack(block));
        client.SendTo(port, Ack(block));
        // Four header bytes and fewer than 512 of data mark the last block.
        if (data.size() < 4 + 512)
            break;
    }
    // The last block was acknowledged twice as well; neither ACK may bring anything more.
    Sync();
    EXPECT_TRUE(client.NothingWaiting());
    EXPECT_EQ(received, contents);
}

TEST_F(HostileTest, UploadsOfOneNameDoNotMixAndAFailedOneKeepsTheOldFile)
{
    WriteFile(HomeFile("kept"), "old contents");
    StartServer("overwrite=y\n");
    UdpClient first;
    UdpClient second;
    first.SendTo(port, Wrq("same"));
    EXPECT_EQ(Expect(first), Ack(0));
    // A second writer is refused while the first is still busy, even though overwriting is
    // allowed.
    second.SendTo(port, Wrq("same"));
    ExpectError(second, 0, "File is being written by another upload");
    // A short block ends the first upload, and only its own bytes are in the file.
    first.SendTo(port, Data(1, "first's"));
    EXPECT_EQ(Expect(first), Ack(1));
    EXPECT_EQ(ReadFile(HomeFile("same")), "first's");

    UdpClient silent; // stops after one block: "Timeout", the old file stays
    silent.SendTo(port, Wrq("kept"));
    EXPECT_EQ(Expect(silent), Ack(0));
    silent.SendTo(port, Data(1, std::string(512, 'n')));
    EXPECT_EQ(Expect(silent), Ack(1));
    EXPECT_EQ(ReadFile(HomeFile("kept")), "old contents") << "nothing replaced before the end";
    // Lets the silent upload run into its time-out.
    for (int step = 0; step < 6; ++step)
        Advance(10);
    std::optional<Bytes> packet;
    // Resent ACKs may be queued ahead of the ERROR, so these are skipped. The loop also ends when
    // nothing is waiting, which the assertion after it catches.
    while ((packet = silent.Receive(std::chrono::milliseconds(0))) && OpcodeOf(*packet) != TftpError) {
    }
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, ErrorPacketOf(0, "Timeout"));
    EXPECT_EQ(ReadFile(HomeFile("kept")), "old contents");
    // The two are "kept" and "same".
    EXPECT_EQ(FilesInHome(), 2u) << "no temporary file is left";
}

TEST_F(HostileTest, ControlBytesReachObserversEscaped)
{
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> seen; // file, error
    // Created before the observer is set, because its port is part of the key by which the
    // observer picks out this client's events.
    UdpClient client;
    const std::string key = "127.0.0.1:" + std::to_string(client.Port());
    SetTftpObserver([&](const TftpTransferEvent& event) {
        // The observer is called while the server works, and the test reads the same vector later,
        // so both take the lock.
        std::lock_guard<std::mutex> guard(lock);
        if (event.client == key)
            seen.emplace_back(event.file, event.error);
    });
    WriteFile(HomeFile("file"), "abc");
    StartServer();
    // ESC [2J clears the screen if it reaches a terminal raw.
    client.SendTo(port, Rrq("bad\x1b[2Jname"));
    Expect(client);
    client.SendTo(port, Rrq("file"));
    Expect(client);
    client.SendTo(port, ErrorPacketOf(0, "stop\x1b]0;title\x07"));
    Sync();
    server.Stop(); // no event comes after this
    std::lock_guard<std::mutex> guard(lock);
    // The first event belongs to the refused name and the other two to "file"; the last carries
    // the text of the client's ERROR. The doubled backslashes below stand for a literal \x1b, not
    // for the byte.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, HomeFile("bad\\x1b[2Jname"));
    EXPECT_EQ(seen[2].second, "stop\\x1b]0;title\\x07");
}

// A file name in any script is shown as text; control bytes and bytes that are no
// well-formed UTF-8 are shown escaped.
TEST(TftpLogText, Utf8IsTextAndEverythingElseIsEscaped)
{
    const struct {
        std::string raw, shown;
    } cases[] = {
        {"firmware-\xc3\xa9t\xc3\xa9.bin", "firmware-\xc3\xa9t\xc3\xa9.bin"},  // é
        {"\xe5\x9b\xba\xe4\xbb\xb6", "\xe5\x9b\xba\xe4\xbb\xb6"},                  // 固件
        {"\xf0\x9f\x93\xa6.bin", "\xf0\x9f\x93\xa6.bin"},                         // a four-byte character
        {"bell\x07", "bell\\x07"},
        {"\xc2\x9b[2J", "\\xc2\\x9b[2J"},                                      // C1 control (CSI)
        {"\xc0\xaf", "\\xc0\\xaf"},                                             // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                                    // a surrogate
        {"cut\xe5\x9b", "cut\\xe5\\x9b"},                                       // a character cut short
        {"\xff\x7f", "\\xff\\x7f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeControlBytes(c.raw), c.shown) << c.shown;
        EXPECT_EQ(HasControlBytes(c.raw), c.raw != c.shown) << c.shown;
    }
}

// The path is looked at once per transfer: a record that serves a plain name after one with
// control bytes, and the other way round, shows each as it is.
TEST_F(HostileTest, ControlBytesInAServedNameAreEscapedInEveryEvent)
{
    std::mutex lock;
    std::vector<std::string> files;
    UdpClient client;
    const std::string key = "127.0.0.1:" + std::to_string(client.Port());
    SetTftpObserver([&](const TftpTransferEvent& event) {
        std::lock_guard<std::mutex> guard(lock);
        if (event.client == key)
            files.emplace_back(event.file);
    });
    WriteFile(HomeFile("bell\x07name"), PatternBytes(600));
    WriteFile(HomeFile("plain"), PatternBytes(600));
    StartServer();
    // The plain name between two with a control byte would show an escaped path carried over from
    // the transfer before, in either direction.
    for (const std::string name : {"bell\x07name", "plain", "bell\x07name"}) {
        client.SendTo(port, Rrq(name));
        Expect(client);
        // 600 bytes are one block of 512 and one of 88, so the second ACK completes the download.
        client.SendTo(port, Ack(1));
        Expect(client);
        client.SendTo(port, Ack(2)); // from the same port: the same record, restarted
    }
    Sync();
    server.Stop();
    const std::string bell = HomeFile("bell\\x07name");
    const std::string plain = HomeFile("plain");
    std::lock_guard<std::mutex> guard(lock);
    // Three events for each of the three downloads, each under its own name and in order.
    EXPECT_EQ(files, (std::vector<std::string>{bell, bell, bell, plain, plain, plain, bell, bell, bell}));
}

TEST_F(HostileTest, RepliesLeaveFromTheAddressTheRequestWasSentTo)
{
    WriteFile(HomeFile("file"), "abc");
    StartServer(); // listens on every address
    for (const std::string address : {"127.0.0.1", "127.0.0.2", "127.0.0.77"}) {
        SCOPED_TRACE(address);
        UdpClient client;
        // A socket that listens on every address would let the system choose the sender of a
        // reply. A client that checks where an answer comes from would then drop it.
        client.SendTo(port, Rrq("file"), address);
        std::string from;
        ASSERT_TRUE(client.Receive(std::chrono::seconds(5), &from));
        EXPECT_EQ(from, address);
        client.SendTo(port, Rrq("missing"), address);
        ASSERT_TRUE(client.Receive(std::chrono::seconds(5), &from));
        EXPECT_EQ(from, address) << "an ERROR too";
    }
}

} // namespace
} // namespace ostrel
