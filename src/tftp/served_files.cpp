/*
 * Keeps one process-wide list that ties a file name to its folder and counts the claims on it. A
 * ServedTftpFile adds a claim in Serve and gives it back in Release, while a lookup copies the
 * folder out under the same mutex. An entry lives from its first claim until its count is back at
 * zero.
 */
#include "tftp/served_files.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace ostrel {

namespace {

struct ServedName {
    std::string name, folder;
    int claims = 0;
};

std::mutex servedLock;
std::vector<ServedName> served; // under servedLock

std::vector<ServedName>::iterator Find(std::string_view name)
{
    return std::find_if(served.begin(), served.end(), [&](const ServedName& entry) { return entry.name == name; });
}

} // namespace

ServeRefusal ServeTftpFile(std::string_view name, std::string_view folder)
{
    // The bound leaves room for the NUL, so the copy of size() + 1 bytes in CopyServedTftpFolder
    // fits its array.
    if (folder.size() >= TftpHomeFolderCapacity || folder.find('\0') != std::string_view::npos)
        return ServeRefusal::FolderTooLong;
    std::lock_guard guard(servedLock);
    const auto entry = Find(name);
    if (entry == served.end()) {
        served.push_back({std::string(name), std::string(folder), 1});
        return ServeRefusal::None;
    }
    if (entry->folder != folder)
        return ServeRefusal::NameTaken;
    ++entry->claims;
    return ServeRefusal::None;
}

void StopServingTftpFile(std::string_view name, std::string_view folder)
{
    std::lock_guard guard(servedLock);
    const auto entry = Find(name);
    // The folder is compared before the count drops, so a call naming another folder takes no
    // claim away.
    if (entry != served.end() && entry->folder == folder && --entry->claims == 0)
        served.erase(entry);
}

std::size_t CopyServedTftpFolder(const char* name, char (&out)[TftpHomeFolderCapacity])
{
    std::lock_guard guard(servedLock);
    const auto entry = Find(name);
    if (entry == served.end())
        return 0;
    std::memcpy(out, entry->folder.c_str(), entry->folder.size() + 1);
    return entry->folder.size();
}

ServeRefusal ServedTftpFile::Serve(const std::string& newName, const std::string& newFolder)
{
    // The old claim goes first, or moving a name to a new folder could be refused because of this
    // object's own claim. After a refusal nothing is held.
    Release();
    const ServeRefusal refusal = ServeTftpFile(newName, newFolder);
    if (refusal == ServeRefusal::None) {
        held = true;
        name = newName;
        folder = newFolder;
    }
    return refusal;
}

void ServedTftpFile::Release()
{
    if (held)
        StopServingTftpFile(name, folder);
    held = false;
}

} // namespace ostrel
