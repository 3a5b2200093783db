#include "upgrade/router_inspection.h"

namespace ostrel {

RouterInspection::RouterInspection(PageUi& ui) : PageSession(std::make_unique<SerialLink>(), ui)
{
    anyPromptCaught = true; // how a technician learns a board no layout knows
}

RouterInspection::~RouterInspection()
{
    Shutdown();
}

std::optional<StartRefusal> RouterInspection::Start(bool)
{
    if (std::optional<StartRefusal> refusal = ChooseLayout())
        return refusal;
    // Set before the worker starts, since RunDownload gives up after its wait when this is zero.
    link->downloadRunning = 1;
    ui.ShowStartState(StartState::Stoppable);
    LaunchWorker();
    return std::nullopt;
}

std::string RouterInspection::Description()
{
    std::lock_guard guard(lock);
    return description;
}

Outcome RouterInspection::RunDownload()
{
    WaitForRouter(); // any prompt is taken: no foreign one ends the wait
    if (!link->downloadRunning || !link->portOpen)
        return {};
    QuietMonitor();
    if (std::optional<Outcome> refused = RefuseMissing(InspectionPlan()))
        return *refused;
    Outcome failure;
    const std::optional<RouterMap> map = ReadMap(failure);
    if (!map)
        return failure;
    const ResolvedLayout choice = ResolvedChoice();
    // With auto, no layout was asked for: the one the map fits, or none.
    const std::optional<Layout> chosen = choice.FromMap() ? AutoLayout(*map).layout : choice.named;
    std::lock_guard guard(lock);
    description = DescribeRouter(*map, chosen ? &*chosen : nullptr, catalog);
    return {};
}

} // namespace ostrel
