// The File box: choosing the image, showing its path, and what Start makes of it.
#include "win32app/page_window.h"

#include "upgrade/explain.h"
#include "upgrade/image_check.h"
#include "win32app/page_window_parts.h"

#include <commdlg.h>

#include <filesystem>

namespace ostrel::win32 {

std::optional<std::string> FileDialog(HWND owner, bool save, const std::string& folder)
{
    char path[32768] = {};
    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFile = path;
    dialog.nMaxFile = sizeof path;
    dialog.Flags = OFN_EXPLORER | OFN_ENABLESIZING | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    if (!save) {
        dialog.lpstrTitle = "Choose the image";
        dialog.lpstrFilter = "Images (*.bin)\0*.bin\0All files\0*.*\0";
        dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
        dialog.Flags |= OFN_FILEMUSTEXIST;
        if (!GetOpenFileNameA(&dialog))
            return std::nullopt;
        return std::string(path);
    }
    lstrcpynA(path, "ostrel.log", sizeof path);
    dialog.lpstrTitle = "Save log as";
    dialog.lpstrFilter = "Log files (*.log)\0*.log\0Text files (*.txt)\0*.txt\0All files\0*.*\0";
    dialog.lpstrDefExt = "log";
    dialog.Flags |= OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
    if (!GetSaveFileNameA(&dialog))
        return std::nullopt;
    return std::string(path);
}

void PageWindow::OnBrowse()
{
    if (Session().DownloadRunning())
        return; // the run keeps the file it started with
    const std::optional<std::string> chosen = fileChooser ? fileChooser(GetAncestor(window, GA_ROOT))
                                                          : FileDialog(GetAncestor(window, GA_ROOT), false, ImageFolder());
    if (!chosen)
        return;
    Session().SetImagePath(*chosen);
    ShowFilePath(*chosen);
}

std::string PageWindow::ImageFolder() const
{
    const std::filesystem::path image(TypedImagePath(WindowText(Control(ids.file))));
    std::error_code error;
    const std::filesystem::path folder = image.parent_path();
    return !folder.empty() && std::filesystem::is_directory(folder, error) ? folder.string() : std::string();
}

void PageWindow::ShowFilePath(const std::string& path)
{
    // A long path shows its end: the file's name.
    const HWND edit = Control(ids.file);
    SetWindowTextA(edit, path.c_str());
    SendMessageA(edit, EM_SETSEL, path.size(), path.size());
    SendMessageA(edit, EM_SCROLLCARET, 0, 0);
}

void PageWindow::ShowFileKind()
{
    SetWindowTextA(Control(ids.fileKind), ImageFileLine(TypedImagePath(WindowText(Control(ids.file)))).c_str());
}

void PageWindow::TakeFileBox()
{
    // What the File box shows is what is flashed, typed or chosen.
    const std::string typed = WindowText(Control(ids.file)), path = TypedImagePath(typed);
    Session().SetImagePath(path);
    if (path != typed)
        ShowFilePath(path);
}

std::string PageWindow::StartRefusalText(const StartRefusal& refusal)
{
    // The rule's text first, then why: the file's size and the accepted sizes.
    const std::string choice = "the " + WindowText(Control(ids.bootloader)) + " box ticked";
    std::string text = refusal.text;
    if (const std::string detail = RefusalDetail(refusal.text, Session().ImagePath(), choice); !detail.empty())
        text += "\n\n" + detail;
    return text;
}

} // namespace ostrel::win32
