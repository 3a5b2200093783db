#pragma once
// Files served from a folder of their own instead of the home folder, so that one server can
// hand several routers their images from several folders. A read request for exactly a
// served name resolves in that name's folder, confined to it as a request is to the home
// folder; every other request goes to the home folder as before.
#include "tftp/settings.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// Why a name could not be served.
enum class ServeRefusal { None, FolderTooLong, NameTaken };

// Serves name (a plain file name) from folder (with its separator). Each call is a claim that
// StopServingTftpFile gives back; the same name from the same folder may be claimed many times.
// A folder of 512 characters or more, or a name already served from another folder, is refused.
ServeRefusal ServeTftpFile(std::string_view name, std::string_view folder);
void StopServingTftpFile(std::string_view name, std::string_view folder);
// The folder serving name copied into out, without allocating; 0 when the name is not served.
std::size_t CopyServedTftpFolder(const char* name, char (&out)[TftpHomeFolderCapacity]);

// One claim, given back when replaced or destroyed.
class ServedTftpFile {
public:
    ServedTftpFile() = default;
    ~ServedTftpFile() { Release(); }
    ServedTftpFile(const ServedTftpFile&) = delete;
    ServedTftpFile& operator=(const ServedTftpFile&) = delete;

    // Gives back the previous claim, then claims name in folder.
    ServeRefusal Serve(const std::string& name, const std::string& folder);
    void Release();

private:
    bool held = false;
    std::string name, folder;
};

} // namespace ostrel
