/*
 * Lets the user write an instant message and stores it as a record of the "message" sheet. The
 * menu action makes the window on first use, then refills the addressee pop-up from the "user"
 * sheet and empties the text before showing it. Sending turns the selected pop-up position into a
 * user record id through a parallel list of ids, so the two lists must change in step. It then
 * hands the values to the sheet's form. A refusal shows one alert and leaves the window open with
 * what was typed.
 */
#include "app/Q3ComposeWindow.h"

#include "app/Q3MainWindows.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDictionary.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3ReferenceKind.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetForm.h"
#include "ui/NSAlert.h"
#include "ui/NSButton.h"
#include "ui/NSPopUpButton.h"
#include "ui/NSTextField.h"
#include "ui/NSTextView.h"
#include "ui/NSView.h"
#include "ui/NSWindow.h"
#include "workspace/Q3Workspace.h"

// The menu item and the Send button reach these methods by selector name, so the strings here must
// match the ones passed to SELNAME.
QEL_DEFINE_CLASS(Q3ComposeWindow, QEL_METHOD("menuIMCompose:", &Q3ComposeWindow::menuIMCompose)
                                      QEL_METHOD("send", &Q3ComposeWindow::send))

namespace {

// How addressees are shown: the message sheet's own "whom" display fields
// when it declares the field as a reference, else the user's name.
Ref<NSArray> displayFieldsForAddressee(Q3Sheet* messages) {
    // Messages may be null here, and then the first and last name are used.
    const Q3FieldDefinition* whom = messages ? messages->definitionOfField(NSSTR("whom")) : nullptr;
    if (whom && whom->displayFields()) return Ref<NSArray>(whom->displayFields());
    return NSArray::arrayWithObjects({NSSTR("firstName"), NSSTR("lastName")});
}

} // namespace

Q3ComposeWindow::Q3ComposeWindow() = default;
Q3ComposeWindow::~Q3ComposeWindow() = default;

Ref<Q3ComposeWindow> Q3ComposeWindow::initWithWorkspace(Q3Workspace* workspace) {
    workspace_ = workspace;
    addresseeIds_ = NSMutableArray::array();
    return Ref<Q3ComposeWindow>(this);
}

void Q3ComposeWindow::build() {
    // Beside its own client's main window, not over another client's.
    NSPoint offset = Q3MainWindows::windowOffset();
    window_ = NSWindow::alloc()->initWithContentRect_styleMask_backing_defer(
        MakeRect(80 + offset.x, 80 + offset.y, 360, 230), 1, 2, true);
    window_->setTitle(NSSTR("New instant message"));
    NSView* content = window_->contentView();
    // Positions count up from the bottom edge, so rows hang from the height. With a height of 230
    // the "To" label spans 200 to 220 and the pop-up 100 to 220, so their tops meet; the "Message"
    // label and the text view both end at 190.
    float height = content->bounds().size.height;
    struct Label {
        float y;
        const char* text;
    };
    for (Label label : {Label{height - 30, "To"}, Label{height - 60, "Message"}}) {
        Ref<NSTextField> field = NSTextField::alloc()->initWithFrame(MakeRect(10, label.y, 80, 20));
        field->setStringValue(NSString::stringWithUTF8String(label.text));
        field->setEditable(false);
        field->setBordered(false);
        content->addSubview(field);
    }
    // A pop-up's frame holds its list; its top meets the top of its label.
    addressee_ = NSPopUpButton::alloc()->initWithFrame(MakeRect(100, height - 130, 240, 120));
    content->addSubview(addressee_);
    text_ = NSTextView::alloc()->initWithFrame(MakeRect(100, height - 150, 240, 110));
    content->addSubview(text_);
    sendButton_ = NSButton::alloc()->initWithFrame(MakeRect(240, height - 185, 100, 25));
    sendButton_->setTitle(NSSTR("Send"));
    sendButton_->setBezelStyle(1);
    sendButton_->setTarget(this);
    sendButton_->setAction(SELNAME("send"));
    content->addSubview(sendButton_);
}

void Q3ComposeWindow::fillAddressees() {
    // Both lists are emptied before the early return below, so a missing user sheet leaves no ids
    // from an earlier opening.
    addressee_->removeAllItems();
    addresseeIds_->removeAllObjects();
    Q3Sheet* users = workspace_ ? workspace_->sheetNamed("user") : nullptr;
    Q3Matrix* matrix = users ? users->matrix() : nullptr;
    if (!matrix) return;
    Ref<NSArray> displayFields = displayFieldsForAddressee(workspace_->sheetNamed("message"));
    NSDictionary* info = workspace_->userInfo();
    // The user's own id, used to leave them out of the list. Without user info it is null and
    // nobody is left out for that reason.
    auto* self = info ? as<NSString>(info->objectForKey(NSSTR("UniqueID"))) : nullptr;
    for (int row = 0; row < matrix->numberOfRows(); ++row) {
        NSMutableDictionary* record = matrix->objectInRow(row);
        auto* id = record ? as<NSString>(record->objectForKey(NSSTR("__recordId"))) : nullptr;
        // A skipped row adds neither an item nor an id, which keeps item n and id n about the same
        // user.
        if (!id || (self && id->isEqualToString(self))) continue;
        addressee_->addItemWithTitle(
            Q3ReferenceKind::displayTextOfRecord_displayFields(record, displayFields));
        addresseeIds_->addObject(id);
    }
    // With nobody to choose, -1 leaves no selection, and send() then asks for an addressee.
    addressee_->selectItemAtIndex(addresseeIds_->count() > 0 ? 0 : -1);
}

void Q3ComposeWindow::menuIMCompose(NSObject*) {
    if (!window_) build();
    fillAddressees();
    text_->setStringValue(NSString::string());
    window_->makeKeyAndOrderFront(nullptr);
}

// Returns false in every case, so that send() can show the reason and fail in one statement.
bool Q3ComposeWindow::refuse(const char* text) {
    Ref<NSAlert> alert = NSAlert::
        alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
            LocalizedString("error"), nullptr, nullptr, nullptr,
            NSString::stringWithUTF8String(text));
    alert->runModal();
    return false;
}

bool Q3ComposeWindow::send() {
    if (!window_) return false;
    Q3Sheet* messages = workspace_ ? workspace_->sheetNamed("message") : nullptr;
    if (!messages || !messages->matrix()) return refuse("There is no message sheet.");
    if (!workspace_->currentUserCanDeposit(messages)) return refuse("You may not send messages.");
    int chosen = addressee_->indexOfSelectedItem();
    // The sign is tested first because -1 cast to unsigned would become a huge index.
    if (chosen < 0 || static_cast<uint32_t>(chosen) >= addresseeIds_->count())
        return refuse("Choose the addressee.");
    Ref<NSString> text = text_->stringValue();
    // Trimming serves only this test for blank text; the message is stored as typed, with its
    // outer spaces.
    if (text->trim()->length() == 0) return refuse("Write the message.");

    Ref<NSMutableDictionary> values = NSMutableDictionary::dictionary();
    values->setObject_forKey(addresseeIds_->objectAtIndex(static_cast<uint32_t>(chosen)),
                             NSSTR("whom"));
    values->setObject_forKey(text, NSSTR("message"));
    Ref<NSString> stored;
    Status result = messages->form()->storeValues_recordId(values, nullptr, &stored);
    // The id, not the status, tells whether the record exists. A failed status with an id means
    // the message is stored, and keeping the window open would invite sending it twice.
    if (!stored) {
        std::string why = "The message could not be stored: " + result.message();
        return refuse(why.c_str());
    }
    // Stored here but not queued: said, and the window's work is done.
    if (!result.ok()) (void)refuse(result.message().c_str());
    window_->close();
    return true;
}
