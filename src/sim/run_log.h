#pragma once
#include <string>

namespace routersim {

// --run-log: every command line the monitor runs, one a line, as it runs it. The file is
// made empty at start and written line by line, so that a reader sees each line at once.
class RunLog {
public:
    explicit RunLog(const std::string& path);  // empty: no log; throws when it cannot be made
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    void Add(const std::string& line) const;

private:
    int fd = -1;
    std::string path;
};

}  // namespace routersim
