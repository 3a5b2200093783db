/*
 * Builds the list of routers to flash from the ports on the command line and the lines of a bench
 * file. Each job starts with the command line's image, method and kind, and a line in the file
 * replaces those it gives. The finished list is then checked as a whole, for an image per router
 * and for a device named twice. The first problem ends the work with its reason, and the list may
 * then be partly filled, so a caller uses it only on success.
 */
#include "cli/bench_run.h"

#include "serial/serial_port.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace ostrel {

namespace {

// "-" keeps what the command line says.
bool Given(const std::string& field)
{
    return !field.empty() && field != "-";
}

// One line of the bench file: PORT [IMAGE [KIND [METHOD]]]; false with the reason.
bool ReadBenchLine(const std::string& line, const std::filesystem::path& folder, RouterJob& job, std::string& problem)
{
    // Fields are split at blanks, so none can hold one. Fields the line lacks stay empty and count
    // as not given; a fifth word lands in extra.
    std::istringstream fields(line);
    std::string image, kind, method, extra;
    fields >> job.port >> image >> kind >> method >> extra;
    if (!extra.empty()) {
        problem = "more than four fields (port, image, kind, method)";
        return false;
    }
    if (Given(image)) {
        const std::filesystem::path path(image);
        // A relative image is looked for beside the bench file, not in the working directory:
        // "fw.bin" in "/srv/bench/list" becomes "/srv/bench/fw.bin".
        job.image = path.is_absolute() ? image : (folder / path).string();
    }
    if (Given(kind)) {
        if (kind != "bootloader" && kind != "firmware") {
            problem = "the kind is bootloader or firmware, not " + kind;
            return false;
        }
        job.bootloader = kind == "bootloader";
    }
    if (Given(method)) {
        if (method != "network" && method != "serial") {
            problem = "the method is network or serial, not " + method;
            return false;
        }
        job.method = method;
    }
    return true;
}

bool ReadBenchFile(const FlashOptions& options, std::vector<RouterJob>& jobs, std::string& problem)
{
    std::error_code error;
    // On Linux a folder can be opened as a stream that then yields no lines, which would look like
    // an empty file.
    if (std::filesystem::is_directory(options.benchFile, error)) {
        problem = "the bench file " + options.benchFile + " is a folder; give the file with a line per router";
        return false;
    }
    std::ifstream in(options.benchFile);
    if (!in) {
        problem = "cannot read the bench file " + options.benchFile;
        return false;
    }
    const std::filesystem::path folder = std::filesystem::path(options.benchFile).parent_path();
    std::string line;
    // Blank and comment lines are counted too, so the number in a message is the one an editor
    // shows.
    for (int number = 1; std::getline(in, line); ++number) {
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        RouterJob job{"", options.image, options.method, options.bootloader, "", ""};
        if (!ReadBenchLine(line, folder, job, problem)) {
            problem = options.benchFile + " line " + std::to_string(number) + ": " + problem;
            return false;
        }
        jobs.push_back(job);
    }
    return true;
}

} // namespace

bool BenchJobs(const FlashOptions& options, std::vector<RouterJob>& jobs, std::string& problem)
{
    for (const std::string& port : options.ports)
        jobs.push_back({port, options.image, options.method, options.bootloader, "", ""});
    if (!options.benchFile.empty() && !ReadBenchFile(options, jobs, problem))
        return false;
    if (jobs.empty()) {
        problem = "no router: give --port, or a bench file with a line per router";
        return false;
    }
    std::set<std::string> ports; // each device once, whichever name reaches it
    for (const RouterJob& job : jobs) {
        // Checked after both sources are merged, since either may supply the image.
        if (job.image.empty()) {
            problem = "no image for the router on " + job.port + ": give --image, or one in the bench file";
            return false;
        }
        if (!ports.insert(SerialPortKey(job.port)).second) {
            problem = "the port " + job.port + " is given twice (" + SerialPortKey(job.port) + ")";
            return false;
        }
    }
    return true;
}

} // namespace ostrel
