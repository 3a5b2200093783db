#pragma once
#include "upgrade/page_session.h"
#include "upgrade/page_ui.h"
#include "upgrade/choice_list.h"

#include <QFont>
#include <QMessageBox>
#include <QSize>
#include <QString>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace ostrel {

// One control of a page's dialog template; places and sizes in dialog units.
struct TemplateControl {
    enum Kind { Label, DropDown, Button, FileEdit, CheckBox, LogPane };
    int id;
    Kind kind;
    const char* caption;
    int x, y, width, height;
};

// What both upgrade pages share: the controls built from a template, the console and Start
// handlers, the file choice, the bottom-row layout, and the page's side of PageUi.
//
// PageUi calls come from the console reader and the download worker as well as from the
// window thread. A call from another thread is queued for the window thread and waits there
// until it has been carried out; ServePending carries out what is queued, both from the
// event loop and while the window thread itself waits for a worker.
class UpgradePage : public QWidget, public PageUi {
    Q_OBJECT
public:
    ~UpgradePage() override;

    // How OnBrowse asks for the image: the chosen path, or an empty text when cancelled.
    using FileChooser = std::function<QString(QWidget* parent)>;
    void SetFileChooser(FileChooser chooser);

    // The program is ending: close the workers' open boxes and show no new ones, so that
    // every wait for a worker ends.
    void BeginLeaving();

    void AppendToLog(const std::string& text) override;
    void ServePending() override;
    void ShowMessage(const std::string& text) override;
    void EnableStart(bool enabled) override;
    void SetStartCaption(const std::string& caption) override;

    virtual PageSession& Session() = 0;

    void OnOpenClose();
    void OnStartStop();
    void OnBrowse();
    void OnSize(int cx, int cy);

protected:
    explicit UpgradePage(QWidget* parent);

    // Makes the page its template's size and builds the controls in template order, which
    // is also the keyboard's tab order. Each control's objectName is its number.
    void BuildTemplate(QSize pageUnits, std::initializer_list<TemplateControl> controls);
    template <class Control>
    Control* Built(int id) const
    {
        return static_cast<Control*>(built.at(id));
    }

    // The log font, the caret at the end, the instruction lines, each followed by "\r\n".
    void InitLogPane(std::initializer_list<const char*> instructionLines);
    void FillPorts();
    static void ShowChoices(QComboBox& list, const ChoiceList& choices);
    // Open, Start and "<<" to their handlers, once the members point at the controls.
    void ConnectHandlers();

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

    QPlainTextEdit* log = nullptr;
    QComboBox* portList = nullptr;
    QPushButton* openButton = nullptr;
    QLineEdit* fileEdit = nullptr;
    QPushButton* browseButton = nullptr;
    QCheckBox* bootloaderCheck = nullptr;
    QPushButton* startButton = nullptr;
    QFont logFont;

private:
    struct PendingCall {
        const std::function<void()>* work;
        bool done = false;
    };
    void AppendText(const std::string& text);
    void RunWorkerBox(const QString& text);

    std::map<int, QWidget*> built;
    FileChooser fileChooser;

    std::mutex pendingLock;
    std::condition_variable pendingDone;
    std::deque<PendingCall*> pending;

    std::atomic<bool> leaving{false};
    std::vector<QMessageBox*> workerBoxes;
};

} // namespace ostrel
