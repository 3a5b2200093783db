#pragma once
// What a transfer operation did: success, or the ERROR packet's code and text to send.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

// The error codes of RFC 1350, and 8 of RFC 2347.
enum class TftpErrorCode : std::uint16_t {
    NotDefined = 0,
    FileNotFound = 1,
    AccessViolation = 2,
    DiskFull = 3,
    IllegalOperation = 4,
    UnknownTransferId = 5,
    FileAlreadyExists = 6,
    NoSuchUser = 7,
    OptionRefused = 8,
};

class [[nodiscard]] TftpResult {
public:
    static TftpResult Success() { return TftpResult(); }
    static TftpResult Error(TftpErrorCode code, std::string text)
    {
        return TftpResult(code, std::move(text));
    }

    bool Ok() const { return !failed; }
    TftpErrorCode Code() const { return code; }
    const std::string& Text() const { return text; }

private:
    TftpResult() = default;
    TftpResult(TftpErrorCode code, std::string text) : failed(true), code(code), text(std::move(text)) {}

    bool failed = false;
    TftpErrorCode code = TftpErrorCode::NotDefined;
    std::string text;
};

} // namespace ostrel
