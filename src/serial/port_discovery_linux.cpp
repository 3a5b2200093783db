// Serial ports on Linux: tty devices with hardware behind them, plus OSTREL_PORTS.
#include "serial/port_discovery.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace ostrel {

namespace fs = std::filesystem;

namespace {
// The 8250 driver registers ttyS ports without hardware; they report the port type 0.
bool IsPlaceholderUart(const fs::path& ttyClassEntry)
{
    if (ttyClassEntry.filename().string().rfind("ttyS", 0) != 0)
        return false;
    std::ifstream type(ttyClassEntry / "type");
    int value = 0;
    return !(type >> value) || value == 0;
}

void AddHardwarePorts(std::vector<std::string>& out)
{
    std::error_code error;
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/sys/class/tty", error)) {
        if (!fs::exists(entry.path() / "device", error) || IsPlaceholderUart(entry.path()))
            continue;
        found.push_back(entry.path().filename().string()); // the device's name under /dev
    }
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
}

void AddConfiguredPorts(std::vector<std::string>& out)
{
    const char* list = std::getenv("OSTREL_PORTS");
    if (!list)
        return;
    std::stringstream paths(list);
    for (std::string path; std::getline(paths, path, ':');)
        if (!path.empty())
            out.push_back(path);
}
} // namespace

namespace {
std::string FirstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The USB device above a tty in sysfs: the first folder up that has an idVendor.
fs::path UsbDeviceOf(const fs::path& device)
{
    std::error_code error;
    for (fs::path at = device; at.has_relative_path() && at != at.root_path(); at = at.parent_path())
        if (fs::exists(at / "idVendor", error))
            return at;
    return {};
}

// The /dev/serial/by-id link that leads to the device, by its name.
std::string ByIdName(const fs::path& root, const std::string& name)
{
    std::error_code error;
    const fs::path folder = root / "dev/serial/by-id";
    for (const auto& link : fs::directory_iterator(folder, error))
        if (fs::read_symlink(link.path(), error).filename() == name)
            return (fs::path("/dev/serial/by-id") / link.path().filename()).string();
    return "";
}

std::string UsbWords(const fs::path& usb)
{
    std::string words = FirstLine(usb / "manufacturer");
    const std::string product = FirstLine(usb / "product");
    if (!product.empty())
        words += (words.empty() ? "" : " ") + product;
    words += (words.empty() ? "USB " : ", USB ") + FirstLine(usb / "idVendor") + ":" + FirstLine(usb / "idProduct");
    return words;
}
} // namespace

std::string DescribeSerialPort(const std::string& entry, const std::string& root)
{
    // An entry is a name under /dev ("ttyUSB0") or a path; a link leads to its device.
    std::error_code error;
    fs::path device = entry.find('/') == std::string::npos ? fs::path(root) / "dev" / entry : fs::path(entry);
    if (fs::is_symlink(device, error))
        device = device.parent_path() / fs::read_symlink(device, error);
    const std::string name = device.lexically_normal().filename().string();
    const fs::path sysDevice = fs::path(root) / "sys/class/tty" / name / "device";
    if (name.empty() || !fs::exists(sysDevice, error))
        return "";
    const fs::path hardware = fs::canonical(sysDevice, error);
    if (const fs::path usb = UsbDeviceOf(hardware); !usb.empty()) {
        const std::string byId = ByIdName(root, name);
        return UsbWords(usb) + (byId.empty() ? "" : ", " + byId);
    }
    // The UART's own driver: newer kernels put a generic serial core device between.
    for (fs::path at = hardware; at.has_relative_path() && at != at.root_path(); at = at.parent_path()) {
        const std::string driver = fs::read_symlink(at / "driver", error).filename().string();
        if (!driver.empty() && driver != "port" && driver != "ctrl")
            return "driver " + driver;
    }
    return "";
}

int EnumSerialPorts(std::array<std::string, kMaxSerialPorts>& names)
{
    std::vector<std::string> found;
    AddConfiguredPorts(found);
    AddHardwarePorts(found);
    int count = 0;
    for (const auto& name : found) {
        if (count == kMaxSerialPorts)
            break;
        names[count++] = name;
    }
    return count;
}

} // namespace ostrel
