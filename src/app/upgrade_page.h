#pragma once
#include "frontend/call_queue.h"
#include "upgrade/page_session.h"
#include "frontend/page_ui.h"
#include "frontend/pane_text.h"
#include "frontend/choice_list.h"
#include "upgrade/log_header.h"
#include "frontend/status_line.h"

#include <QFont>
#include <QTimer>
#include <QMessageBox>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSettings;

namespace ostrel {

// One control of a page's dialog template; places and sizes in dialog units.
struct TemplateControl {
    enum Kind { Label, DropDown, ChoiceList, Button, FileEdit, CheckBox, LogPane };
    int id;
    Kind kind;
    const char* caption;
    int x, y, width, height;
};

// What both upgrade pages share: the controls built from a template, the console and Start
// handlers, the file choice, the bottom-row layout, the status row (progress bar and a line
// of text) between the log and the bottom row, and the page's side of PageUi.
//
// PageUi calls come from the console reader and the download worker as well as from the
// window thread. A call from another thread is queued for the window thread and waits there
// until it has been carried out; ServePending carries out what is queued, both from the
// event loop and while the window thread itself waits for a worker.
class UpgradePage : public QWidget, public PageUi, public ProgressSink {
    Q_OBJECT
public:
    ~UpgradePage() override;

    // How OnBrowse asks for the image and "Save log as..." for the file: the chosen path, or
    // an empty text when cancelled.
    using FileChooser = std::function<QString(QWidget* parent)>;
    void SetFileChooser(FileChooser chooser);
    void SetSaveChooser(FileChooser chooser);
    // How Back up asks for the area (one of areas; empty when cancelled) and for the file the
    // backup goes to (suggested first; empty when cancelled).
    using AreaChooser = std::function<QString(QWidget* parent, const QStringList& areas)>;
    using BackupChooser = std::function<QString(QWidget* parent, const QString& suggested)>;
    void SetAreaChooser(AreaChooser chooser);
    void SetBackupChooser(BackupChooser chooser);

    // The page's name, as its tab shows it.
    virtual const char* PageName() const = 0;

    // The window's other page: a port open there is refused here.
    void SetOtherPage(const UpgradePage* page) { otherPage = page; }
    // The port entry whose console is open on this page; empty when none is.
    QString OpenPort() const;

    // The program is ending: close the workers' open boxes and show no new ones, so that
    // every wait for a worker ends.
    void BeginLeaving();

    void AppendToLog(const std::string& text) override;
    void ServePending() override;
    void ShowMessage(const std::string& text) override;
    void ShowOutcome(const std::string& text, BoxTone tone) override;
    void EnableStart(bool enabled) override;
    void SetStartCaption(const std::string& caption) override;
    // Also "<<" and the File box, which are not taken while a run goes on.
    void ShowStartState(StartState state) override;
    void EnterPhase(Phase phase) override;
    // The image's transfer: bytes done of total (any thread; returns at once).
    void Progress(std::uint64_t done, std::uint64_t total) override;

    // The phase the page shows.
    Phase CurrentPhase() const { return statusRow.CurrentPhase(); }
    // Whether the router may be writing or checking its flash: the window asks before it
    // closes.
    bool FlashAtRisk();
    QString StatusLine() const;
    // The bar's percentage, -1 while it shows only that the page is busy.
    int ProgressPercent() const;
    // The latest transfer's figures, if one began since Start.
    std::optional<TransferFigures> LastTransfer() const;

    virtual PageSession& Session() = 0;

    void OnOpenClose();
    void OnStartStop();
    // Whether the port's Close may go on: asks while the router may write its flash.
    bool MayClosePort();
    void OnBrowse();
    // Asks for the area and the file, and reads the area from the router into it.
    void OnBackup();
    // Where the open dialog starts: the folder of the image in the File box, if it exists.
    QString ImageFolder() const;
    void OnSize(int cx, int cy);

    // The log pane's context menu: the edit entries and "Save log as...". The caller owns it.
    QMenu* LogContextMenu();
    // Writes the header line and the pane's text to a file the technician chooses.
    void SaveLogAs();
    // The header line of a saved log.
    std::string LogHeaderLine();

    // The smallest page on which no control overlaps another.
    QSize MinimumPageSize() const;

    // The port, image, Router choice and check boxes of the last run, and back.
    void SaveChoices(QSettings& settings) const;
    void RestoreChoices(const QSettings& settings);

protected:
    // transferPhase: what an image transfer is on this page.
    UpgradePage(QWidget* parent, Phase transferPhase);

    // Makes the page its template's size and builds the controls in template order, which
    // is also the keyboard's tab order. Each control's objectName is its number.
    void BuildTemplate(QSize pageUnits, std::initializer_list<TemplateControl> controls);
    template <class Control>
    Control* Built(int id) const
    {
        return static_cast<Control*>(built.at(id));
    }

    // The log font, the caret at the end, the instruction lines, each followed by "\r\n".
    void InitLogPane(std::span<const char* const> instructionLines);
    void FillPorts();
    static void ShowChoices(QComboBox& list, const ChoiceList& choices);
    // The Router choice: the built-in layout, the layout files' ones, "auto".
    void FillLayouts();
    // Open, Start, "<<" and Back up to their handlers, once the members point at the controls.
    void ConnectHandlers();

    // Start's own checks before the session's; the refusal text, if any.
    virtual std::optional<QString> PageRefusal() { return std::nullopt; }

    // Runs work on the window thread and returns when it has run.
    void RunOnWindowThread(const std::function<void()>& work);
    // Runs a handler; an exception that escapes it is shown in an error box.
    void Guarded(const std::function<void()>& handler);
    void ShowBox(QMessageBox::Icon icon, const QString& caption, const QString& text);
    void ShowErrorBox(const QString& text);

    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    // The bottom row, left to right, each with its distance from the page's bottom edge.
    struct RowPlace {
        QWidget* control;
        int up;
    };
    std::vector<RowPlace> bottomRow;
    // The row above it: the Router choice, Back up and the box for saving the target first.
    std::vector<RowPlace> upperRow;

    QPlainTextEdit* log = nullptr;
    QComboBox* portList = nullptr;
    QPushButton* openButton = nullptr;
    QLineEdit* fileEdit = nullptr;
    QPushButton* browseButton = nullptr;
    QCheckBox* bootloaderCheck = nullptr;
    QPushButton* startButton = nullptr;
    QComboBox* layoutList = nullptr;
    QPushButton* backupButton = nullptr;
    QCheckBox* saveFirstCheck = nullptr;
    QLabel* fileKindLabel = nullptr; // under the File box: what the file is
    QProgressBar* progressBar = nullptr;
    QLabel* statusLabel = nullptr;
    QFont logFont;

private:
    void BuildStatusRow();
    void ShowPortTooltip();
    void FitPortField();
    void ShowFilePath(const QString& path);
    // The line under the File box, for the path it shows now.
    void ShowFileKind();
    // The question a refusal asks (an unknown boot loader): whether to write it all the same.
    bool AskToWriteAnyway(const StartRefusal& refusal);
    // Hands the session the image the File box shows, showing it as the path it stands for.
    void TakeFileBox();
    // A refusal's text, and after it what the image's checks found: its size and the accepted sizes.
    QString StartRefusalText(const StartRefusal& refusal);
    // The page's choices that Start and Back up hand to the session.
    void PassChoices();
    QString ChooseArea(const QStringList& areas);
    void StopDownload();
    void RefreshStatus();
    void PostStatusRefresh();
    void AppendText(const std::string& text);
    void ShowWorkerBox(const std::string& text, QMessageBox::Icon icon);
    void RunWorkerBox(const QString& text, QMessageBox::Icon icon);

    std::map<int, QWidget*> built;
    const UpgradePage* otherPage = nullptr;
    QString openPort;
    SessionLog sessionLog; // everything the router sent, as it came
    PaneText paneText;
    FileChooser fileChooser, saveChooser;
    AreaChooser areaChooser;
    BackupChooser backupChooser;

    StatusRow statusRow;
    QTimer clockTick; // the status line's time while the boot monitor tells nothing
    std::atomic<bool> refreshPosted{false};

    CallQueue calls;

    std::atomic<bool> leaving{false};
    std::vector<QMessageBox*> workerBoxes;
};

} // namespace ostrel
