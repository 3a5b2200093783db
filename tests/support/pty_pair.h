#pragma once
#include <cstdint>
#include <string>

// A kernel pseudo-terminal pair: the code under test opens SlavePath() as its serial port,
// the test plays the far end on the master side.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return slavePath; }
    int MasterFd() const { return master; }

    void Send(const std::string& bytes);
    // Everything that arrives within ms milliseconds of quiet after the last byte.
    std::string ReceiveFor(int ms);
    // Reads until the received text contains needle or timeoutMs passes; returns all of it.
    std::string ReceiveUntil(const std::string& needle, int timeoutMs);
    void CloseMaster();

private:
    int master = -1;
    std::string slavePath;
};
