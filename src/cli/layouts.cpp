#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/stop_signals.h"
#include "cli/terminal.h"
#include "cli/terminal_page.h"

#include "board/layout.h"
#include "upgrade/router_inspection.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace ostrel {

namespace {
// Puts each prompt in quotes with ", " between them; a layout without prompts gives an empty
// string.
std::string Prompts(const Layout& layout)
{
    std::string prompts;
    for (const std::string& prompt : layout.prompts)
        prompts += (prompts.empty() ? "\"" : ", \"") + prompt + "\"";
    return prompts;
}
} // namespace

int ListLayouts()
{
    const LayoutCatalog catalog = LoadLayouts();
    for (const Layout& layout : catalog.layouts) {
        const std::string description = layout.description.empty() ? "" : "  " + layout.description + "\n";
        std::printf("%s%s\n%s  from %s; prompt %s; flash %s at %s; loads at %s%s\n", layout.name.c_str(),
                    layout.name == kBuiltInLayoutName ? " (the default)" : "", description.c_str(),
                    layout.source.c_str(), Prompts(layout).c_str(), SizeText(layout.flashSize).c_str(),
                    Hex32(layout.flashBase).c_str(), Hex32(layout.loadAddress).c_str(),
                    layout.checked ? "" : "\n  not checked against a router's map: compare with `ostrel-cli map` first");
        std::fputs(AreaTable(layout).c_str(), stdout);
        std::printf("  boot loaders of %s, firmware images of %s\n\n", SizesText(layout.bootloaderSizes).c_str(),
                    SizesText(layout.firmwareSizes).c_str());
    }
    std::printf("auto\n  built from the router's own map (printenv's mtdparts) when it flashes\n\n");
    std::printf("Layout files (*.layout) are read from:");
    for (const std::string& folder : LayoutFolders())
        std::printf("\n  %s", folder.c_str());
    std::printf("\n");
    for (const LayoutShadow& shadow : catalog.shadowed)
        std::fprintf(stderr, "ostrel-cli: warning: the layout %s in %s is not used: the one from %s has its name\n",
                     shadow.name.c_str(), shadow.file.c_str(), shadow.servedBy.c_str());
    for (const LayoutError& error : catalog.errors)
        std::fprintf(stderr, "ostrel-cli: layout file refused: %s\n", error.Text().c_str());
    return catalog.errors.empty() ? kExitSuccess : kExitUsage;
}

int RunMap(const MapOptions& options)
{
    Terminal terminal;
    StopSignals signals;
    TerminalPage page(terminal, std::nullopt);
    RouterInspection inspection(page);
    inspection.SetPortName(options.port);
    inspection.SetLayoutChoice(options.layout);
    if (const auto& hints = options.hintsMs)
        inspection.hintDelays = {std::chrono::milliseconds((*hints)[0]), std::chrono::milliseconds((*hints)[1])};
    try {
        inspection.Console().OpenConsole(options.port);
    } catch (const SerialError& e) {
        terminal.Note("ostrel-cli: cannot open the serial port " + options.port + ": " + e.what());
        return kExitPortFailed;
    }
    if (std::optional<StartRefusal> refusal = inspection.Start(false)) {
        page.ShowMessage(refusal->text);
        return kExitUsage;
    }
    terminal.Note(WaitingForRouterNote(options.port) + " (Ctrl-C stops); nothing is written");
    while (inspection.WorkerRunning()) {
        if (signals.Count() > 0) {
            inspection.Stop();
            inspection.Shutdown();
            terminal.Note("ostrel-cli: stopped; the console is closed");
            return kExitStopped;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    inspection.Shutdown();
    const std::string description = inspection.Description();
    if (description.empty()) {
        const Outcome outcome = inspection.LastOutcome().value_or(Outcome{});
        return outcome.kind == OutcomeKind::Ended ? kExitPortLost : StatusForOutcome(outcome, false);
    }
    terminal.Note("\n" + description);
    return kExitSuccess;
}

} // namespace ostrel
