#include "board/image_identity.h"

#include "board/md5.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace ostrel {

namespace {

constexpr std::size_t kLegacyHeaderSize = 64;
constexpr std::size_t kTpLinkHeaderSize = 0x200;
constexpr std::size_t kTrailerSize = 16;

std::uint32_t Be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t Be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t Le32(const std::uint8_t* p)
{
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
std::uint16_t Le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string HexBytes(const std::uint8_t* p, std::size_t n)
{
    std::string text;
    char two[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        text += two;
    }
    return text;
}

// A fixed-size text field: up to its first NUL, with anything unprintable shown as '?'.
std::string TextField(const std::uint8_t* p, std::size_t n)
{
    std::string text;
    for (std::size_t i = 0; i < n && p[i]; ++i)
        text += p[i] >= 0x20 && p[i] < 0x7f ? static_cast<char>(p[i]) : '?';
    return text;
}

std::uint32_t Crc(const std::uint8_t* p, std::size_t n)
{
    auto crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
    while (n > 0) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        crc = static_cast<std::uint32_t>(::crc32(crc, p, piece));
        p += piece, n -= piece;
    }
    return crc;
}

IdentityCheck Compare(const std::string& name, std::uint32_t found, std::uint32_t expected)
{
    return {name, found == expected,
            found == expected ? Hex(found) : "the file says " + Hex(expected) + ", its bytes give " + Hex(found)};
}

// A name from a table, or the number.
std::string Named(std::uint8_t value, const std::vector<const char*>& names)
{
    if (value < names.size() && names[value][0])
        return names[value];
    return "unknown (" + std::to_string(value) + ")";
}

// The numbers of U-Boot's include/image.h (IH_OS_*, IH_ARCH_*, IH_TYPE_*, IH_COMP_*).
const std::vector<const char*> kOsNames = {"invalid", "OpenBSD", "NetBSD", "FreeBSD", "4.4BSD", "Linux", "SVR4",
                                          "Esix", "Solaris", "Irix", "SCO", "Dell", "NCR", "LynxOS", "VxWorks",
                                          "pSOS", "QNX", "U-Boot", "RTEMS"};
const std::vector<const char*> kArchNames = {"invalid", "Alpha", "ARM", "x86", "IA64", "MIPS", "MIPS64", "PowerPC",
                                            "S390", "SuperH", "SPARC", "SPARC64", "M68K"};
const std::vector<const char*> kTypeNames = {"invalid", "standalone program", "kernel", "RAM disk", "multi-file",
                                            "firmware", "script", "file system", "flat device tree"};
const std::vector<const char*> kCompressionNames = {"none", "gzip", "bzip2", "lzma", "lzo", "lz4", "zstd"};
// fs/squashfs/squashfs_fs.h in Linux: the superblock's compression numbers.
const std::vector<const char*> kSquashfsCompression = {"", "gzip", "lzma", "lzo", "xz", "lz4", "zstd"};

// The date of a count of seconds since 1970 (UTC), by the civil calendar's 400-year cycle.
std::string UtcTime(std::uint32_t seconds)
{
    const long long days = seconds / 86400, daySeconds = seconds % 86400;
    const long long shifted = days + 719468; // from 0000-03-01
    const long long era = shifted / 146097, dayOfEra = shifted % 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthFromMarch = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const long long month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", year, month, day, daySeconds / 3600,
                  daySeconds / 60 % 60, daySeconds % 60);
    return text;
}

// --- OpenWrt's fwtool metadata: a small JSON reader, enough for its two fields ---

struct Json {
    enum class Type { Null, Text, Array, Object, Other } type = Type::Null;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;
    const Json* Member(const std::string& name) const
    {
        for (const auto& [key, value] : members)
            if (key == name)
                return &value;
        return nullptr;
    }
};

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : text(text) {}
    std::optional<Json> Document()
    {
        std::optional<Json> value = Value(0);
        Blanks();
        return value && at == text.size() ? value : std::nullopt;
    }

private:
    void Blanks()
    {
        while (at < text.size() && std::strchr(" \t\r\n", text[at]) && text[at])
            ++at;
    }
    bool Take(char c)
    {
        Blanks();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    std::optional<std::string> String()
    {
        if (!Take('"'))
            return std::nullopt;
        std::string value;
        while (at < text.size() && text[at] != '"') {
            char c = text[at++];
            if (c == '\\') {
                if (at >= text.size())
                    return std::nullopt;
                c = text[at++];
                if (c == 'u') {
                    if (at + 4 > text.size())
                        return std::nullopt;
                    at += 4;
                    c = '?';
                } else if (c == 'n' || c == 't' || c == 'r' || c == 'b' || c == 'f') {
                    c = ' ';
                }
            }
            value += c;
        }
        if (at >= text.size())
            return std::nullopt;
        ++at;
        return value;
    }
    std::optional<Json> Value(int depth)
    {
        if (depth > 16)
            return std::nullopt;
        Blanks();
        if (at >= text.size())
            return std::nullopt;
        Json value;
        if (text[at] == '"') {
            std::optional<std::string> s = String();
            if (!s)
                return std::nullopt;
            value.type = Json::Type::Text;
            value.text = *s;
            return value;
        }
        if (Take('[')) {
            value.type = Json::Type::Array;
            if (Take(']'))
                return value;
            do {
                std::optional<Json> item = Value(depth + 1);
                if (!item)
                    return std::nullopt;
                value.items.push_back(std::move(*item));
            } while (Take(','));
            return Take(']') ? std::optional<Json>(value) : std::nullopt;
        }
        if (Take('{')) {
            value.type = Json::Type::Object;
            if (Take('}'))
                return value;
            do {
                Blanks();
                std::optional<std::string> key = String();
                if (!key || !Take(':'))
                    return std::nullopt;
                std::optional<Json> member = Value(depth + 1);
                if (!member)
                    return std::nullopt;
                value.members.emplace_back(std::move(*key), std::move(*member));
            } while (Take(','));
            return Take('}') ? std::optional<Json>(value) : std::nullopt;
        }
        const std::size_t from = at;
        while (at < text.size() && !std::strchr(",]} \t\r\n", text[at]))
            ++at;
        if (at == from)
            return std::nullopt;
        value.type = Json::Type::Other;
        value.text = text.substr(from, at - from);
        return value;
    }

    const std::string& text;
    std::size_t at = 0;
};

std::string JsonText(const Json& value)
{
    if (value.type != Json::Type::Object)
        return value.text;
    std::string joined;
    for (const char* key : {"dist", "version", "revision", "target"})
        if (const Json* part = value.Member(key); part && part->type == Json::Type::Text)
            joined += (joined.empty() ? "" : " ") + part->text;
    return joined;
}

// fwtool (OpenWrt package/system/fwtool, fwimage.h and fwtool.c) appends blocks, each ending in a
// 16-byte big-endian trailer: magic "FWx0", CRC, type (0 signature, 1 metadata), 3 bytes pad,
// and the block's size with the trailer. The CRC is zlib's CRC-32, inverted, of every byte before
// the trailer. A metadata block holds an 8-byte header (version 0, flags), then JSON.
// Returns where the file's own data ends (the first block's start), or size without blocks.
std::size_t ReadMetadataTrailer(const std::uint8_t* bytes, std::size_t size, ImageIdentity& identity)
{
    std::size_t end = size;
    for (int block = 0; block < 4 && end >= kTrailerSize; ++block) {
        const std::uint8_t* trailer = bytes + end - kTrailerSize;
        if (std::memcmp(trailer, "FWx0", 4) != 0)
            break;
        const std::uint32_t blockSize = Be32(trailer + 12);
        const bool metadata = trailer[8] == 1;
        identity.metadataTrailer = true;
        identity.checks.push_back(Compare(metadata ? "metadata CRC" : "signature block CRC",
                                          ~Crc(bytes, end - kTrailerSize), Be32(trailer + 4)));
        if (blockSize < kTrailerSize + (metadata ? 8u : 0u) || blockSize > end) {
            identity.checks.push_back({"metadata size", false, "the trailer gives " + std::to_string(blockSize) +
                                                                   " bytes, more than the file holds"});
            break;
        }
        if (metadata) {
            const std::string json(reinterpret_cast<const char*>(bytes + end - blockSize + 8),
                                   blockSize - kTrailerSize - 8);
            const std::optional<Json> document = JsonReader(json).Document();
            if (!document || document->type != Json::Type::Object) {
                identity.checks.push_back({"metadata JSON", false, "the metadata is not a JSON object"});
            } else {
                std::string devices;
                if (const Json* list = document->Member("supported_devices"))
                    for (const Json& device : list->items)
                        devices += (devices.empty() ? "" : ", ") + device.text;
                identity.fields.push_back({"supported devices", devices.empty() ? "none named" : devices});
                if (const Json* version = document->Member("version"))
                    identity.fields.push_back({"OpenWrt version", JsonText(*version)});
            }
        }
        end -= blockSize;
    }
    return end;
}

// --- the formats ---

// U-Boot's MIPS start.S begins with its reset vector table, each entry "b handler; nop": the
// words 100000ff 00000000 100000fd 00000000 on these big-endian SoCs.
bool HasResetVectors(const std::uint8_t* bytes, std::size_t size)
{
    return size >= 16 && Be32(bytes) == 0x100000ff && Be32(bytes + 4) == 0 && Be32(bytes + 8) == 0x100000fd &&
           Be32(bytes + 12) == 0;
}

// U-Boot's version_string: "U-Boot " version " (" __DATE__ " - " __TIME__ ")".
std::optional<std::string> VersionString(const std::uint8_t* bytes, std::size_t size)
{
    static const char kPrefix[] = "U-Boot ";
    const std::uint8_t* end = bytes + size;
    for (const std::uint8_t* p = bytes; (p = std::search(p, end, kPrefix, kPrefix + 7)) != end; ++p) {
        const std::uint8_t* q = p + 7;
        std::string text(kPrefix);
        while (q < end && *q >= 0x20 && *q < 0x7f && text.size() < 80)
            text += static_cast<char>(*q++);
        const std::size_t open = text.find(" ("), dash = text.find(" - "), close = text.find(')');
        if (text.size() > 7 && std::isdigit(static_cast<unsigned char>(text[7])) && open != std::string::npos &&
            dash > open && close != std::string::npos && close > dash)
            return text.substr(0, close + 1);
    }
    return std::nullopt;
}

void IdentifyBootloader(const std::uint8_t* bytes, std::size_t size, ImageIdentity& identity)
{
    identity.format = ImageFormat::Bootloader;
    identity.fields.push_back({"reset vectors", "100000ff 00000000 100000fd 00000000 (U-Boot's MIPS start)"});
    const std::optional<std::string> version = VersionString(bytes, size);
    if (!version) {
        identity.kind = "MIPS boot loader without a version string";
        return;
    }
    identity.fields.push_back({"version string", *version});
    identity.kind = version->substr(0, version->find(" (")) + " boot loader";
}

// U-Boot's include/image.h: a 64-byte big-endian header (magic, header CRC, time, data size,
// load address, entry point, data CRC, OS, architecture, type, compression, 32-byte name); the
// header CRC covers the header with its CRC field zeroed, the data CRC the ih_size bytes after it.
void IdentifyLegacy(const std::uint8_t* bytes, std::size_t size, ImageIdentity& identity)
{
    const bool loader = Be32(bytes) == 0x4f4b4c49; // "OKLI"
    identity.format = loader ? ImageFormat::OpenWrtLoader : ImageFormat::LegacyImage;
    std::uint8_t header[kLegacyHeaderSize];
    std::memcpy(header, bytes, sizeof header);
    std::memset(header + 4, 0, 4);
    identity.checks.push_back(Compare("header CRC", Crc(header, sizeof header), Be32(bytes + 4)));
    const std::uint32_t dataSize = Be32(bytes + 12);
    if (kLegacyHeaderSize + std::uint64_t{dataSize} > size)
        identity.checks.push_back({"data CRC", false, "the header gives " + std::to_string(dataSize) +
                                                          " bytes of data; the file ends after " +
                                                          std::to_string(size - kLegacyHeaderSize)});
    else
        identity.checks.push_back(Compare("data CRC", Crc(bytes + kLegacyHeaderSize, dataSize), Be32(bytes + 24)));
    const std::string name = TextField(bytes + 32, 32);
    identity.fields.push_back({"magic", loader ? "OKLI (OpenWrt's loader)" : "0x27051956 (U-Boot legacy image)"});
    identity.fields.push_back({"name", name});
    identity.fields.push_back({"OS", Named(bytes[28], kOsNames)});
    identity.fields.push_back({"architecture", Named(bytes[29], kArchNames)});
    identity.fields.push_back({"type", Named(bytes[30], kTypeNames)});
    identity.fields.push_back({"compression", Named(bytes[31], kCompressionNames)});
    identity.fields.push_back({"data size", std::to_string(dataSize) + " bytes"});
    identity.fields.push_back({"load address", Hex(Be32(bytes + 16))});
    identity.fields.push_back({"entry point", Hex(Be32(bytes + 20))});
    identity.fields.push_back({"created", UtcTime(Be32(bytes + 8))});
    const bool openwrt = identity.metadataTrailer || name.find("OpenWrt") != std::string::npos || loader;
    identity.kind = std::string(openwrt ? "OpenWrt firmware" : "firmware") + (loader ? ", loader image '" : ", legacy image '") +
                    name + "'";
}

// OpenWrt firmware-utils' mktplinkfw.c: a 0x200-byte big-endian header, version 0x01000000;
// vendor[24] at 0x04, firmware version[36] at 0x1c, hardware id 0x40, revision 0x44, region
// 0x48, MD5 0x4c, kernel load and entry 0x74 and 0x78, fw_length 0x7c, kernel offset and length
// 0x80 and 0x84, root file system 0x88 and 0x8c, boot loader 0x90 and 0x94, version 0x98 to 0x9d.
// The MD5 covers the whole file with its own 16 bytes replaced by a public salt (another one
// when the file carries a boot loader).
void IdentifyTpLink(const std::uint8_t* bytes, std::size_t body, ImageIdentity& identity)
{
    static const std::uint8_t kSalt[16] = {0xdc, 0xd7, 0x3a, 0xa5, 0xc3, 0x95, 0x98, 0xfb,
                                           0xdd, 0xf9, 0xe7, 0xf4, 0x0e, 0xae, 0x47, 0x38};
    static const std::uint8_t kBootSalt[16] = {0x8c, 0xef, 0x33, 0x5b, 0xd5, 0xc5, 0xce, 0xfa,
                                               0xa7, 0x9c, 0x28, 0xda, 0xb2, 0xe9, 0x0f, 0x42};
    identity.format = ImageFormat::TpLink;
    const std::uint32_t fwLength = Be32(bytes + 0x7c), bootOffset = Be32(bytes + 0x90), bootLength = Be32(bytes + 0x94);
    const std::string vendor = TextField(bytes + 4, 24), version = TextField(bytes + 0x1c, 36);
    identity.fields.push_back({"vendor", vendor});
    identity.fields.push_back({"firmware version", version});
    identity.fields.push_back({"hardware id", Hex(Be32(bytes + 0x40))});
    identity.fields.push_back({"hardware revision", std::to_string(Be32(bytes + 0x44))});
    identity.fields.push_back({"region", std::to_string(Be32(bytes + 0x48))});
    identity.fields.push_back({"kernel", "offset " + Hex(Be32(bytes + 0x80)) + ", " + std::to_string(Be32(bytes + 0x84)) +
                                             " bytes, load " + Hex(Be32(bytes + 0x74)) + ", entry " + Hex(Be32(bytes + 0x78))});
    identity.fields.push_back({"root file system", "offset " + Hex(Be32(bytes + 0x88)) + ", " +
                                                       std::to_string(Be32(bytes + 0x8c)) + " bytes"});
    identity.fields.push_back({"boot loader", "offset " + Hex(bootOffset) + ", " + std::to_string(bootLength) + " bytes"});
    identity.fields.push_back({"fw_length", std::to_string(fwLength) + " bytes"});
    identity.fields.push_back({"version", std::to_string(Be16(bytes + 0x98)) + "." + std::to_string(Be16(bytes + 0x9a)) +
                                              "." + std::to_string(Be16(bytes + 0x9c))});

    std::uint8_t header[kTpLinkHeaderSize];
    std::memcpy(header, bytes, sizeof header);
    std::memcpy(header + 0x4c, bootLength ? kBootSalt : kSalt, 16);
    Md5 md5;
    md5.Update(header, sizeof header);
    md5.Update(bytes + kTpLinkHeaderSize, body - kTpLinkHeaderSize);
    const Md5Digest sum = md5.Final();
    const bool md5Good = std::memcmp(sum.data(), bytes + 0x4c, 16) == 0;
    identity.checks.push_back({"MD5", md5Good, md5Good ? HexBytes(sum.data(), 16)
                                                       : "the header says " + HexBytes(bytes + 0x4c, 16) +
                                                             ", the file's bytes give " + HexBytes(sum.data(), 16)});
    if (bootLength) {
        identity.bootloaderInside = true;
        // The boot loader follows the header; the firmware part starts at its end.
        const std::uint64_t start = std::max<std::uint64_t>(bootOffset, kTpLinkHeaderSize);
        identity.firmwarePartOffset = start + bootLength;
        if (identity.firmwarePartOffset >= body)
            identity.checks.push_back({"boot loader length", false, "the boot loader inside would end at " +
                                                                        std::to_string(identity.firmwarePartOffset) +
                                                                        ", past the file's end"});
    }
    // A file with a boot loader inside may give the length of its firmware part instead.
    const bool lengthGood = fwLength == body || (bootLength && fwLength == body - identity.firmwarePartOffset);
    identity.checks.push_back({"length", lengthGood,
                               lengthGood ? std::to_string(fwLength) + " bytes"
                                          : "fw_length gives " + std::to_string(fwLength) + " bytes; the file has " +
                                                std::to_string(body)});
    identity.kind = "TP-Link firmware '" + vendor + (version.empty() ? "" : " " + version) + "', hardware " +
                    Hex(Be32(bytes + 0x40)) + (bootLength ? ", with a boot loader inside" : "");
}

// Linux's fs/squashfs/squashfs_fs.h: a little-endian superblock, magic "hsqs", block size at
// 12, compression at 20, version at 28 and 30, bytes used at 40.
void IdentifySquashfs(const std::uint8_t* bytes, std::size_t size, ImageIdentity& identity)
{
    identity.format = ImageFormat::Squashfs;
    const std::uint64_t used = size >= 48 ? Le32(bytes + 40) | std::uint64_t{Le32(bytes + 44)} << 32 : 0;
    const std::string compression = size >= 22 ? Named(static_cast<std::uint8_t>(Le16(bytes + 20)), kSquashfsCompression) : "";
    const std::string version =
        size >= 32 ? std::to_string(Le16(bytes + 28)) + "." + std::to_string(Le16(bytes + 30)) : "?";
    identity.fields.push_back({"version", version});
    identity.fields.push_back({"compression", compression});
    if (size >= 16)
        identity.fields.push_back({"block size", std::to_string(Le32(bytes + 12)) + " bytes"});
    identity.fields.push_back({"bytes used", std::to_string(used)});
    identity.checks.push_back({"length", used > 0 && used <= size,
                               std::to_string(used) + " bytes used of the file's " + std::to_string(size)});
    identity.kind = "squashfs file system " + version + " (" + compression + "), a root file system without a kernel";
}

// The format's own words for "its checks passed".
std::string ChecksSummary(const ImageIdentity& identity)
{
    if (identity.checks.empty())
        return "";
    if (const IdentityCheck* failed = identity.FailedCheck())
        return failed->name + " wrong";
    switch (identity.format) {
    case ImageFormat::LegacyImage:
    case ImageFormat::OpenWrtLoader: return "CRC good";
    case ImageFormat::TpLink: return "MD5 good";
    default: return "checks good";
    }
}

} // namespace

const IdentityCheck* ImageIdentity::FailedCheck() const
{
    for (const IdentityCheck& check : checks)
        if (!check.good)
            return &check;
    return nullptr;
}

std::string ImageIdentity::Line() const
{
    const std::string summary = ChecksSummary(*this);
    return kind + (summary.empty() ? "" : ", " + summary) + ", " + ShortSize(size);
}

ImageIdentity IdentifyImage(const std::uint8_t* bytes, std::size_t size)
{
    ImageIdentity identity, trailer;
    identity.size = size;
    const std::size_t body = ReadMetadataTrailer(bytes, size, trailer);
    identity.metadataTrailer = trailer.metadataTrailer;
    const std::uint32_t magic = size >= 4 ? Be32(bytes) : 0;
    if (HasResetVectors(bytes, size))
        IdentifyBootloader(bytes, size, identity);
    else if ((magic == 0x27051956 || magic == 0x4f4b4c49) && body >= kLegacyHeaderSize)
        IdentifyLegacy(bytes, size, identity);
    else if (magic == 0x01000000 && body >= kTpLinkHeaderSize && bytes[4] >= 0x20 && bytes[4] < 0x7f)
        IdentifyTpLink(bytes, body, identity);
    else if (size >= 4 && std::memcmp(bytes, "hsqs", 4) == 0)
        IdentifySquashfs(bytes, size, identity);
    else
        identity.kind = identity.metadataTrailer ? "OpenWrt firmware of a format ostrel does not know"
                                                 : "a format ostrel does not know";
    identity.fields.insert(identity.fields.end(), trailer.fields.begin(), trailer.fields.end());
    identity.checks.insert(identity.checks.end(), trailer.checks.begin(), trailer.checks.end());
    return identity;
}

std::string ShortSize(std::uint64_t bytes)
{
    char text[32];
    const auto scaled = [&](double unit, const char* name) {
        const double value = static_cast<double>(bytes) / unit;
        if (bytes % static_cast<std::uint64_t>(unit) == 0)
            std::snprintf(text, sizeof text, "%.0f %s", value, name);
        else
            std::snprintf(text, sizeof text, "%.1f %s", value, name);
        return std::string(text);
    };
    if (bytes >= 1024 * 1024)
        return scaled(1024.0 * 1024.0, "MiB");
    if (bytes >= 1024)
        return scaled(1024.0, "KiB");
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::vector<std::string> IdentityLines(const ImageIdentity& identity)
{
    std::vector<std::string> lines{"The file: " + identity.Line() + " (" + std::to_string(identity.size) + " bytes)"};
    for (const IdentityField& field : identity.fields)
        lines.push_back("  " + field.name + ": " + field.value);
    for (const IdentityCheck& check : identity.checks)
        lines.push_back("  check " + check.name + ": " + (check.good ? "good, " : "WRONG, ") + check.detail);
    return lines;
}

} // namespace ostrel
