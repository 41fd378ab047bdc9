/*
 * Plays a list of text commands against the client's windows, at most one for each timer tick.
 * start() arms the timer, step() takes the next line and run() carries it out, mostly by pressing
 * the real controls so that their own actions run. run() steers step() through shared fields:
 * "wait" sets resumeAtMs_, "await" moves next_ back, and "report" names the sheet and file that
 * writeReport() uses. A command that fails moves next_ past the last line; the timer keeps ticking
 * and the report is still refreshed.
 */
#include "app/Q3ClientScript.h"

#include "app/Q3ComposeWindow.h"
#include "app/Q3Login.h"
#include "app/Q3MainWindows.h"
#include "foundation/Functions.h"
#include "foundation/NSDictionary.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetForm.h"
#include "ui/NSApplication.h"
#include "ui/NSButton.h"
#include "ui/NSPopUpButton.h"
#include "ui/NSSecureTextField.h"
#include "ui/NSTableColumn.h"
#include "ui/NSTableView.h"
#include "ui/NSTextField.h"
#include "ui/NSTextView.h"
#include "ui/NSWindow.h"
#include "workspace/Q3Workspace.h"

#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

QEL_DEFINE_CLASS(Q3ClientScript)

namespace {

// Steady clock, so a change of the system time neither shortens nor stretches a "wait".
long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Splits at any run of whitespace, so the original spacing is lost. A blank line gives an empty
// list.
std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The words from index on, joined with single blanks.
std::string rest(const std::vector<std::string>& words, size_t from) {
    // A start at or past the end gives an empty string. From 3, the words set, People, Name, Ann,
    // Lee give "Ann Lee".
    std::string out;
    for (size_t i = from; i < words.size(); ++i)
        out += (i > from ? " " : "") + words[i];
    return out;
}

// A missing or disabled button is passed over silently, and the command that wanted it still
// counts as done.
void press(NSButton* button) {
    if (button && button->isEnabled()) button->performAction(button);
}

} // namespace

Q3ClientScript::Q3ClientScript() = default;
Q3ClientScript::~Q3ClientScript() {
    // The timer has no parent object to delete it, and its callback holds a bare this, so it must
    // go together with the script.
    delete timer_;
}

Ref<Q3ClientScript> Q3ClientScript::scriptWithFile_windows(const char* path,
                                                           Q3MainWindows* windows) {
    std::ifstream in(path);
    if (!in) {
        LogMessage("cannot read client script %s", path);
        return {};
    }
    Ref<Q3ClientScript> script = alloc();
    script->windows_ = windows;
    // Blank lines are dropped here, which lets run() read words[0] unchecked. The command number
    // in the log therefore counts non-blank lines.
    for (std::string line; std::getline(in, line);)
        if (!wordsOf(line).empty()) script->lines_.push_back(line);
    return script;
}

std::string Q3ClientScript::maskedLine(const std::vector<std::string>& words) {
    if (words.empty()) return std::string();
    return words.size() > 1 ? words[0] + " ***" : words[0];
}

void Q3ClientScript::start() {
    // A second call must not replace the running timer.
    if (timer_) return;
    timer_ = new QTimer();
    QObject::connect(timer_, &QTimer::timeout, [this] { step(); });
    timer_->start(100);
}

Q3Sheet* Q3ClientScript::sheetNamed(const std::string& name) const {
    Q3Workspace* space = windows_ ? windows_->workspace() : nullptr;
    return space ? space->sheetNamed(name.c_str()) : nullptr;
}

// Reads the cells as the table displays them, not the records behind them. Without a sheet or
// table the text is empty.
std::string Q3ClientScript::tableText(Q3Sheet* sheet) {
    std::string out;
    NSTableView* table = sheet ? sheet->tableView() : nullptr;
    if (!table) return out;
    int columns = static_cast<int>(table->tableColumns()->count());
    for (int row = 0; row < table->numberOfNativeRows(); ++row) {
        for (int column = 0; column < columns; ++column)
            out += (column ? "\t" : "") +
                   std::string(table->cellText_row_column(row, column)->UTF8String());
        out += '\n';
    }
    return out;
}

// Searches row by row, so the topmost match wins whatever its column. The whole cell must match,
// case included.
int Q3ClientScript::tableRowWith(Q3Sheet* sheet, const std::string& text) {
    NSTableView* table = sheet ? sheet->tableView() : nullptr;
    if (!table) return -1;
    int columns = static_cast<int>(table->tableColumns()->count());
    for (int row = 0; row < table->numberOfNativeRows(); ++row)
        for (int column = 0; column < columns; ++column)
            if (text == table->cellText_row_column(row, column)->UTF8String()) return row;
    return -1;
}

std::string Q3ClientScript::formText(Q3Sheet* sheet) {
    std::string out;
    Q3SheetForm* form = sheet ? sheet->currentForm() : nullptr;
    // Uses the form the sheet currently has; one that is not built yet gives an empty section.
    if (!form || !form->isBuilt()) return out;
    for (const Q3FieldDefinition& definition : sheet->fieldDefinitions()) {
        NSString* field = definition.name();
        NSControl* control = form->controlForField(field);
        if (!control) continue;
        NSString* text = nullptr;
        // Keeps the string from stringValue() alive until its characters have been copied into
        // out.
        Ref<NSString> shown;
        if (auto* popUp = as<NSPopUpButton>(control)) {
            text = popUp->titleOfSelectedItem();
        } else if (!as<NSTableView>(control)) {
            // A table view control skips this branch, so its line holds the field name and an
            // empty text.
            shown = control->stringValue();
            text = shown;
        }
        out += std::string(field->UTF8String()) + "\t" + (text ? text->UTF8String() : "") + "\n";
    }
    return out;
}

void Q3ClientScript::writeReport() {
    if (reportFile_.empty()) return;
    // Written under a second name and then renamed over the target, so a reader polling the file
    // finds either the previous report or the new one, whole.
    std::string temporary = reportFile_ + ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename below.
        std::ofstream out(temporary, std::ios::trunc);
        Q3Sheet* sheet = sheetNamed(reportSheet_);
        NSTextField* hint = windows_ ? windows_->hintField() : nullptr;
        Ref<NSString> hintText = hint ? hint->stringValue() : Ref<NSString>();
        out << tableText(sheet) << "--form--\n"
            << formText(sheet) << "--hint--\n"
            << (hintText ? hintText->UTF8String() : "") << "\n";
    }
    std::rename(temporary.c_str(), reportFile_.c_str());
}

bool Q3ClientScript::step() {
    writeReport();
    // Both a finished script and a pause stop here; the result tells them apart, true meaning that
    // lines are still to come.
    if (next_ >= lines_.size() || nowMs() < resumeAtMs_) return next_ < lines_.size();
    // next_ moves on before the command runs. "await" relies on this when it steps back, and it
    // makes the logged number count from 1: when the third command fails, next_ is already 3.
    std::vector<std::string> words = wordsOf(lines_[next_++]);
    if (!run(words)) {
        LogMessage("client script stopped at: %s (command %zu)", maskedLine(words).c_str(), next_);
        next_ = lines_.size();
        return false;
    }
    // Shows the effect of the command at once instead of at the next tick.
    writeReport();
    return true;
}

bool Q3ClientScript::run(const std::vector<std::string>& words) {
    const std::string& command = words[0];
    if (command == "wait" && words.size() == 2) {
        // Does not block: step() returns early until the time is reached. With ticks 100 ms apart,
        // "wait 250" lets the next command run at about the third tick.
        resumeAtMs_ = nowMs() + std::stoll(words[1]);
        return true;
    }
    if (command == "login" && words.size() >= 2) {
        windows_->passwordField()->setStringValue(NSString::stringWithStdString(rest(words, 1)));
        press(windows_->loginButton());
        // Read straight after the press, so a login that has not succeeded by then stops the
        // script.
        return windows_->login()->isLoggedIn();
    }
    if (command == "shot" && words.size() == 2) {
        NSWindow* window = NSApplication::sharedApplication()->mainWindow();
        QWidget* native = window ? window->currentHWnd() : nullptr;
        return native && native->grab().save(QString::fromStdString(words[1]));
    }
    if (command == "compose" && words.size() >= 3) {
        Q3ComposeWindow* composer = windows_->composer();
        composer->menuIMCompose(nullptr);
        NSPopUpButton* addressee = composer->addresseeButton();
        for (uint32_t i = 0; i < addressee->numberOfItems(); ++i) {
            auto* title = as<NSString>(addressee->itemArray()->objectAtIndex(i));
            // rfind() with position 0 tests for a prefix. The name is a single word, so "Ann"
            // takes whichever comes first of "Ann Lee" and "Anna".
            if (title && std::string(title->UTF8String()).rfind(words[1], 0) == 0) {
                addressee->selectItemAtIndex(static_cast<int>(i));
                composer->textView()->setStringValue(NSString::stringWithStdString(rest(words, 2)));
                press(composer->sendButton());
                return true;
            }
        }
        return false;
    }
    if (command == "quit") {
        // As the File menu's Quit item does.
        windows_->workspace()->menuFileQuit(nullptr);
        return true;
    }
    // The commands below all name a sheet as their second word. An unknown word, or one of the
    // commands above with the wrong number of arguments, also gets here and normally fails for
    // want of a sheet.
    Q3Sheet* sheet = words.size() >= 2 ? sheetNamed(words[1]) : nullptr;
    if (!sheet) return false;
    Q3SheetForm* form = sheet->form();
    if (command == "new") {
        press(form->newButton());
        return true;
    }
    if (command == "save") {
        press(form->saveButton());
        return true;
    }
    if (command == "press" && words.size() >= 3) {
        // Titles may contain blanks, so the remaining words are joined and compared as a whole;
        // the first button with that title is pressed.
        std::string title = rest(words, 2);
        for (NSObject* item : *sheet->guiObjects()) {
            auto* button = as<NSButton>(item);
            if (button && button->title() && title == button->title()->UTF8String()) {
                press(button);
                return true;
            }
        }
        return false;
    }
    if (command == "report" && words.size() == 3) {
        reportSheet_ = words[1];
        reportFile_ = words[2];
        return true;
    }
    // Returns true in both cases, because false would stop the script. There is no time limit: the
    // command repeats until the row appears.
    if (command == "await" && words.size() >= 3) {
        // Not done yet: the same command runs again at the next tick.
        if (tableRowWith(sheet, rest(words, 2)) < 0) --next_;
        return true;
    }
    if (command == "select" && words.size() >= 3) {
        std::string what = rest(words, 2);
        // Digits alone are taken as a row index counted from 0, so "select People 12" means index
        // 12 and not a cell showing 12.
        bool number = what.find_first_not_of("0123456789") == std::string::npos;
        int row = number ? std::stoi(what) : tableRowWith(sheet, what);
        if (row < 0) return false;
        sheet->tableView()->setSelectedRow(row);
        return true;
    }
    if (command == "set" && words.size() >= 3) {
        NSControl* control = form->controlForField(NSString::stringWithStdString(words[2]));
        if (!control) return false;
        // With no words after the field the text is empty, so "set SHEET FIELD" clears a text
        // control.
        Ref<NSString> text = NSString::stringWithStdString(rest(words, 3));
        if (auto* popUp = as<NSPopUpButton>(control))
            popUp->selectItemWithTitle(text);
        else
            control->setStringValue(text);
        return true;
    }
    if (command == "sort" && words.size() == 3) {
        for (NSObject* item : *sheet->tableView()->tableColumns()) {
            auto* column = as<NSTableColumn>(item);
            auto* id = column ? as<NSString>(column->identifier()) : nullptr;
            if (id && words[2] == id->UTF8String()) {
                // Calls the form's column action directly with the column whose identifier equals
                // the field name; the header's caption plays no part.
                form->columnAction(column);
                return true;
            }
        }
        return false;
    }
    return false;
}
