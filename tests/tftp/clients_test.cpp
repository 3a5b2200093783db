// The server against TFTP clients that no one here wrote: tftp-hpa, atftp and curl.
#include "tftp_fixture.h"

#include "tftp/loop.h"
#include "tftp/settings.h"

#include <filesystem>
#include <thread>

namespace ostrel {
namespace {

// One client program with one set of options; the same tests run over each entry of the table
// below.
struct Client {
    std::string name;
    // curl refuses an OACK whose "tsize" is 0, from any server, so it cannot fetch an empty
    // file while it asks for the size.
    bool fetchesEmptyFiles;
    // The command that fetches remote into local from 127.0.0.1:port.
    std::vector<std::string> (*get)(std::uint16_t port, const std::string& remote, const std::string& local);
};

// Binary mode matters: in netascii mode line ends would be translated and the byte comparison
// would fail.
std::vector<std::string> TftpHpaGet(std::uint16_t port, const std::string& remote, const std::string& local)
{
    return {"tftp", "-m", "binary", "127.0.0.1", std::to_string(port), "-c", "get", remote, local};
}

// A tsize of 0 in a read request asks the server to fill in the file's size; the block size of
// 1024 is negotiated in the same request.
std::vector<std::string> AtftpGet(std::uint16_t port, const std::string& remote, const std::string& local)
{
    return {"atftp", "--option", "blksize 1024", "--option", "tsize 0", "-g", "-r", remote, "-l",
            local, "127.0.0.1", std::to_string(port)};
}

std::vector<std::string> CurlGet(std::uint16_t port, const std::string& remote, const std::string& local)
{
    return {"curl", "-sS", "-o", local, "tftp://127.0.0.1:" + std::to_string(port) + "/" + remote};
}

// 1468 bytes of data plus 4 of TFTP header, 8 of UDP and 20 of IPv4 make 1500, the largest packet
// that usual Ethernet carries unfragmented.
std::vector<std::string> CurlGetLargeBlocks(std::uint16_t port, const std::string& remote,
                                            const std::string& local)
{
    return {"curl", "-sS", "--tftp-blksize", "1468", "-o", local,
            "tftp://127.0.0.1:" + std::to_string(port) + "/" + remote};
}

// A block size below the default of 512: a file of 1024 bytes then takes four blocks, three of 300
// and one of 124.
std::vector<std::string> CurlGetSmallBlocks(std::uint16_t port, const std::string& remote, const std::string& local)
{
    return {"curl", "-sS", "--tftp-blksize", "300", "-o", local,
            "tftp://127.0.0.1:" + std::to_string(port) + "/" + remote};
}

// Sends a plain request with no options, so there is no tsize to be answered with 0 and empty
// files can be fetched this way.
std::vector<std::string> CurlGetWithoutOptions(std::uint16_t port, const std::string& remote,
                                               const std::string& local)
{
    return {"curl", "-sS", "--tftp-no-options", "-o", local,
            "tftp://127.0.0.1:" + std::to_string(port) + "/" + remote};
}

// The put functions take the local name first and the remote one second, the reverse of the get
// functions. Both are strings, so a swap would compile.
std::vector<std::string> TftpHpaPut(std::uint16_t port, const std::string& local, const std::string& remote)
{
    return {"tftp", "-m", "binary", "127.0.0.1", std::to_string(port), "-c", "put", local, remote};
}

std::vector<std::string> AtftpPut(std::uint16_t port, const std::string& local, const std::string& remote)
{
    return {"atftp", "--option", "blksize 1468", "--option", "tsize", "-p", "-l", local, "-r",
            remote, "127.0.0.1", std::to_string(port)};
}

// The names become part of local file names in the download test, so they must differ from each
// other and hold no slash.
const Client readers[] = {
    {"tftp-hpa", true, TftpHpaGet},
    {"atftp", true, AtftpGet},
    {"curl", false, CurlGet},
    {"curl-blksize-1468", false, CurlGetLargeBlocks},
    {"curl-blksize-300", false, CurlGetSmallBlocks},
    {"curl-no-options", true, CurlGetWithoutOptions},
};

// The sizes sit around the default block of 512: 511 ends in its first block, 512 needs an empty
// second block to mark the end, and 513 puts one byte in the second. The last is 16 MiB; even in
// blocks of 300 it takes 55925 blocks, so the 16-bit block number does not wrap here.
const std::size_t sizes[] = {0, 511, 512, 513, 1024, 16 << 20};

class ClientsTest : public TftpServerTest {};

TEST_F(ClientsTest, DownloadsAreByteIdentical)
{
    StartServer("", true);
    for (const std::size_t size : sizes) {
        const std::string name = "image-" + std::to_string(size);
        WriteFile(HomeFile(name), PatternBytes(size, static_cast<unsigned>(size)));
    }
    for (const Client& client : readers) {
        for (const std::size_t size : sizes) {
            if (size == 0 && !client.fetchesEmptyFiles)
                continue;
            SCOPED_TRACE(client.name + " " + std::to_string(size));
            const std::string name = "image-" + std::to_string(size);
            // Client and size are both in the name, so a copy left by an earlier run of the loop
            // cannot pass for this one.
            const std::string local = folder / ("copy-" + client.name + "-" + name);
            const CommandResult result = RunCommand(client.get(port, name, local));
            EXPECT_EQ(result.status, 0) << result.output;
            // Compared inside EXPECT_TRUE so that a mismatch does not print up to 16 MiB of bytes.
            EXPECT_TRUE(ReadFile(local) == ReadFile(HomeFile(name))) << "bytes differ";
        }
    }
}

TEST_F(ClientsTest, MissingFileFailsTheClient)
{
    StartServer("", true);
    for (const Client& client : readers) {
        SCOPED_TRACE(client.name);
        const CommandResult result = RunCommand(client.get(port, "missing", folder / "out"));
        // tftp-hpa exits with 0 after an error; curl 7.88 prints a getpeername() text instead.
        if (client.name.starts_with("curl"))
            EXPECT_EQ(result.status, 68) << "curl's code for a file not found";
        else
            EXPECT_NE(result.output.find("File Not Found"), std::string::npos) << result.output;
    }
}

TEST_F(ClientsTest, UploadsFollowTheOverwriteRule)
{
    struct Uploader {
        std::string name;
        std::vector<std::string> (*put)(std::uint16_t, const std::string&, const std::string&);
    };
    const Uploader uploaders[] = {{"tftp-hpa", TftpHpaPut}, {"atftp", AtftpPut}};
    for (const bool overwrite : {false, true}) {
        StartServer(overwrite ? "overwrite=y\n" : "", true);
        for (const Uploader& uploader : uploaders) {
            // 0 is an upload of one empty block. 1468 exactly fills one atftp block, so an empty
            // one must follow, while in blocks of 512 it is two full ones and 444 bytes.
            for (const std::size_t size : {std::size_t{0}, std::size_t{1468}, std::size_t{100000}}) {
                SCOPED_TRACE(uploader.name + " " + std::to_string(size) + (overwrite ? " overwrite" : ""));
                const std::string contents = PatternBytes(size, 7);
                const std::string remote = uploader.name + "-" + std::to_string(size);
                WriteFile(folder / "source", contents);
                // This text is 43 bytes long, so after the empty upload a target that was not
                // truncated or replaced would show its old bytes.
                if (overwrite)
                    WriteFile(HomeFile(remote), "older and longer contents than some uploads");
                else
                    std::filesystem::remove(HomeFile(remote));
                const CommandResult result = RunCommand(uploader.put(port, folder / "source", remote));
                EXPECT_EQ(result.status, 0) << result.output;
                EXPECT_TRUE(ReadFile(HomeFile(remote)) == contents) << "bytes differ";

                // A second upload of the same name meets the rule.
                WriteFile(folder / "source", "second");
                const CommandResult again = RunCommand(uploader.put(port, folder / "source", remote));
                if (overwrite) {
                    EXPECT_EQ(again.status, 0) << again.output;
                    EXPECT_EQ(ReadFile(HomeFile(remote)), "second");
                } else {
                    // The message is checked and not the exit status, because tftp-hpa exits with
                    // 0 even after an error.
                    EXPECT_NE(again.output.find("File already exists"), std::string::npos) << again.output;
                    EXPECT_TRUE(ReadFile(HomeFile(remote)) == contents) << "the file was changed";
                }
            }
        }
        // The next pass starts the server again with the other overwrite setting.
        server.Stop();
    }
}

// Files of more than 65535 blocks of 512: the block number wraps, as both clients expect.
TEST_F(ClientsTest, FilesBeyond65535BlocksGoBothWays)
{
    StartServer("", true);
    // 65536 full blocks, then 777 bytes as one more full block and a last one of 265: 65538 blocks
    // in all. The 65536th carries number 0 and the last one number 2.
    const std::size_t size = 65536u * 512 + 777;
    const std::string contents = PatternBytes(size, 5);
    WriteFile(HomeFile("large"), contents);
    const CommandResult got = RunCommand(TftpHpaGet(port, "large", folder / "fetched"));
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_TRUE(ReadFile(folder / "fetched") == contents) << "bytes differ";
    // Uploads the copy just fetched, so a damaged download makes this comparison fail as well.
    const CommandResult put = RunCommand(TftpHpaPut(port, folder / "fetched", "uploaded"));
    EXPECT_EQ(put.status, 0) << put.output;
    EXPECT_TRUE(ReadFile(HomeFile("uploaded")) == contents) << "bytes differ";
}

// As many at once as one address may run.
TEST_F(ClientsTest, EightClientsAtOnce)
{
    StartServer("", true);
    const std::size_t size = 1 << 20;
    // The four files differ in length by a byte each and in their pattern argument, so data that
    // strays between transfers shows up as a mismatch.
    for (int i = 0; i < 4; ++i)
        WriteFile(HomeFile("file" + std::to_string(i)), PatternBytes(size + static_cast<std::size_t>(i), 20 + i));
    std::vector<std::thread> runs;
    const int clients = static_cast<int>(TftpMaxTransfersPerAddress);
    // Sized before any thread starts: each thread writes its own element, so no lock is needed as
    // long as the vector is not resized.
    std::vector<CommandResult> results(static_cast<std::size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        // The index is captured by value because the loop goes on changing it; everything else is
        // captured by reference and outlives the joins below.
        runs.emplace_back([&, i] {
            // With more runs than table entries the clients repeat: index 6 is tftp-hpa again.
            const Client& client = readers[static_cast<std::size_t>(i) % std::size(readers)];
            const std::string remote = "file" + std::to_string(i % 4);
            results[i] = RunCommand(client.get(port, remote, folder / ("out" + std::to_string(i))));
        });
    }
    // All threads must have finished before the results and the files are read.
    for (auto& run : runs)
        run.join();
    for (int i = 0; i < clients; ++i) {
        SCOPED_TRACE(readers[static_cast<std::size_t>(i) % std::size(readers)].name + " #" + std::to_string(i));
        EXPECT_EQ(results[i].status, 0) << results[i].output;
        EXPECT_TRUE(ReadFile(folder / ("out" + std::to_string(i))) ==
                    ReadFile(HomeFile("file" + std::to_string(i % 4))))
            << "bytes differ";
    }
}

} // namespace
} // namespace ostrel
