/*
 * Builds a plain XML layout from a sheet's fields, saves it when the sheet has no layout yet, and
 * starts the external designer on it. perform derives the path from the sheet's name, tries the
 * write, and launches the designer whether or not a new file was written. Text from the sheet
 * passes through appendEscaped on its way into the XML, while tags and coordinates come from the
 * code itself. The steps share no state beyond the file on disk, whose existence protects a layout
 * that the user has already edited.
 */
#include "actions/Q3ActionOpenReportDesigner.h"

#include "actions/Q3ActionWindow.h"
#include "foundation/Functions.h"
#include "foundation/InstallationPath.h"
#include "foundation/NSArray.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSDictionary.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/TextValues.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "ui/NSAlert.h"
#include "ui/NSTask.h"

#include <cstdio>

// clang-format off
QEL_DEFINE_CLASS(Q3ActionOpenReportDesigner,
                 QEL_METHOD("perform::", &Q3ActionOpenReportDesigner::perform)
                 QEL_METHOD("actsOnWholeSheet", &Q3ActionOpenReportDesigner::actsOnWholeSheet))
// clang-format on

namespace {

// The tag is written as it stands, so callers must pass a valid element name; only the text is
// escaped.
void appendElement(std::string& out, const char* tag, int posx, int posy, const std::string& text) {
    char attributes[96];
    // The fixed part takes 41 characters and two 32-bit numbers at most 11 each, so 63 plus the
    // terminator fit in the 96 bytes. Longer attributes need this sum done again.
    std::snprintf(attributes, sizeof attributes,
                  " posx=\"%d\" posy=\"%d\" width=\"200\" height=\"20\">", posx, posy);
    out += '<';
    out += tag;
    out += attributes;
    Q3ActionOpenReportDesigner::appendEscaped(out, text);
    out += "</";
    out += tag;
    out += ">\n";
}

} // namespace

void Q3ActionOpenReportDesigner::appendEscaped(std::string& out, std::string_view text) {
    // Each input character is looked at once, so the ampersand of an entity just written is not
    // escaped again. The quote is covered because the sheet name goes into a double-quoted
    // attribute.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
}

Ref<NSString> Q3ActionOpenReportDesigner::layoutPathForSheetName(NSString* sheetName) {
    // Sheet names come from peers too (released forms): only a word may
    // become part of a path.
    if (!sheetName || !InstallationPath::isWord(sheetName->view())) return {};
    return NSString::stringWithFormat("layout/layout-%s.xml", sheetName->UTF8String());
}

std::string
Q3ActionOpenReportDesigner::defaultLayoutForSheetName_fields_labels(NSString* name, NSArray* fields,
                                                                    NSDictionary* fieldLabels) {
    std::string text = "<tool name=\"";
    appendEscaped(text, TextValues::descriptionOf(name));
    text += "\">\n";
    int i = 0;
    if (fields) {
        for (NSObject* f : *fields) {
            auto* fieldSpec = as<NSArray>(f);
            // Entries that are not arrays or are empty are skipped before i is advanced, so they
            // leave no gap in the layout.
            if (!fieldSpec || fieldSpec->count() == 0) continue;
            NSObject* key = fieldSpec->objectAtIndex(0);
            // Rows are 40 units apart: the first three fields get posy 20, 60 and 100. The label
            // starts at 20 and is 200 wide, so it ends where its field begins, at 220.
            const int posy = 20 + 40 * i++;
            appendElement(text, "field", 220, posy, TextValues::descriptionOf(key));
            appendElement(
                text, "label", 20, posy,
                TextValues::descriptionOf(fieldLabels ? fieldLabels->objectForKey(key) : nullptr));
        }
    }
    text += "</tool>\n";
    return text;
}

std::string Q3ActionOpenReportDesigner::defaultLayoutForSheet(Q3Sheet* sheet) {
    if (!sheet) return defaultLayoutForSheetName_fields_labels(nullptr, nullptr, nullptr);
    return defaultLayoutForSheetName_fields_labels(sheet->name(), sheet->fields(),
                                                   sheet->fieldLabels());
}

bool Q3ActionOpenReportDesigner::writeDefaultLayoutForSheet_toPath(Q3Sheet* sheet, NSString* path) {
    if (!path) return false;
    if (NSFileManager::defaultManager()->fileExistsAtPath(path)) {
        LogMessage("XML file exists");
        return false;
    }
    std::string text = defaultLayoutForSheet(sheet);
    std::FILE* file = std::fopen(path->UTF8String(), "wb");
    if (!file) {
        LogMessage("cannot write XML to file");
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Buffered bytes may reach the disk only at fclose, so a full disk can show up here after
    // fwrite has succeeded.
    if (std::fclose(file) != 0) ok = false;
    if (!ok) {
        LogMessage("cannot write XML to file");
        // A partial file must not stay: the existence check above would take it for a finished
        // layout on the next call and keep it.
        std::remove(path->UTF8String());
    }
    return ok;
}

void Q3ActionOpenReportDesigner::perform(NSNumber*, Q3Matrix* matrix) {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    Q3Sheet* sheet = matrix ? matrix->sheet() : nullptr;
    // The layout belongs to the sheet the user sees, also for a view sheet.
    Ref<NSString> path = layoutPathForSheetName(sheet ? sheet->name() : nullptr);
    // Stops here because both the write and the launch below need a path.
    if (!path) {
        LogMessage("a sheet without a proper name has no layout; the designer is not started");
        return;
    }
    (void)writeDefaultLayoutForSheet_toPath(sheet, path);
    Ref<NSTask> task = NSTask::launchedTaskWithLaunchPath_arguments(
        NSString::stringWithUTF8String(kDesignerProgram), NSArray::arrayWithObjects({path.get()}));
    // Above 32 means the program was started, following the Windows convention for launch results.
    if (task->hInstance() > 32) {
        Q3ActionWindow::tell(Q3ActionWindow::localized("designer_started", {path->stdString()}));
        return;
    }
    LogMessage("cannot start %s: the report designer is not installed", kDesignerProgram);
    // Said to the user too: where the layout is and what is missing.
    NSAlert::
        alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
            LocalizedString("error"), nullptr, nullptr, nullptr,
            Q3ActionWindow::localized("nodesigner", {kDesignerProgram, path->stdString()}))
            ->runModal();
}
