#pragma once
#include "support/temp_dir.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// A program no one here wrote (lrzsz), run on one end of a line.
class PeerProcess {
public:
    // Starts argv in folder dir with stdin on inputFd, stdout on outputFd and stderr into
    // logPath.
    PeerProcess(const std::vector<std::string>& argv, int inputFd, int outputFd, const std::string& dir,
                const std::string& logPath);
    ~PeerProcess(); // kills the program if it still runs
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The exit status, or -1 when it has not ended within timeout (it is killed then).
    int Wait(std::chrono::milliseconds timeout);

private:
    pid_t pid = -1;
};


std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& data);
