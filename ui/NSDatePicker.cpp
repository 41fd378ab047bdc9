#include "ui/NSDatePicker.h"

#include "foundation/NSDate.h"
#include "foundation/NSString.h"
#include "ui/QtGuiThread.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QSignalBlocker>
#include <QTimeEdit>
#include <QTimer>
#include <QValidator>

QEL_DEFINE_CLASS(NSDatePicker)

namespace {

QDate dateOf(const SystemTime& t) {
    return QDate(t.year, t.month, t.day);
}
QTime timeOf(const SystemTime& t) {
    return QTime(t.hour, t.minute, t.second, t.milliseconds);
}

// The earliest date the field takes stands for "no date" and shows blank.
const QDate kNoDate(100, 1, 1);

// Delete empties the date field; the calendar of an empty field opens on
// the current month rather than on the stand-in for no date.
class NoDateFilter : public QObject {
public:
    NoDateFilter(QDateEdit* edit) : QObject(edit), edit_(edit) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == edit_ && event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
            edit_->setDate(kNoDate);
            return true;
        }
        if (watched != edit_ && event->type() == QEvent::Show && edit_->date() == kNoDate) {
            QDate today = QDate::currentDate();
            if (auto* calendar = qobject_cast<QCalendarWidget*>(watched))
                calendar->setCurrentPage(today.year(), today.month());
        }
        return false;
    }

private:
    QDateEdit* edit_;
};

// A date field that takes what is typed as one text and reads it as a whole
// date in its display format (a four-digit year also where the format has
// two) when Return is pressed or the field loses focus, instead of section
// by section: typing a date over the selected text gives exactly that date,
// and text that is no date gives the date shown back. Focus selects the
// whole text.
class QtTypedDateEdit : public QDateEdit {
public:
    explicit QtTypedDateEdit(QWidget* parent) : QDateEdit(parent) {}

protected:
    void focusInEvent(QFocusEvent* event) override {
        QDateEdit::focusInEvent(event);
        QTimer::singleShot(0, this, [this] { selectAll(); });
    }
    void focusOutEvent(QFocusEvent* event) override {
        takeTyped();
        QDateEdit::focusOutEvent(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        QString text = event->text();
        bool plain = !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier));
        bool printable = text.size() == 1 && text.at(0).isPrint();
        if (plain && ((printable && event->key() != Qt::Key_Delete) ||
                      (typing_ && event->key() == Qt::Key_Backspace))) {
            // The text is edited as plain text, unseen by the sections.
            QLineEdit* edit = lineEdit();
            QString shown = edit->text();
            int at = edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
            if (edit->hasSelectedText())
                shown.remove(at, edit->selectedText().size());
            else if (!printable && at > 0)
                shown.remove(--at, 1);
            if (printable) shown.insert(at++, text);
            // Neither the sections nor their validator see the text yet.
            QSignalBlocker quiet(edit);
            const QValidator* sections = edit->validator();
            edit->setValidator(nullptr);
            edit->setText(shown);
            edit->setValidator(sections);
            edit->setCursorPosition(at);
            typing_ = true;
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) takeTyped();
        QDateEdit::keyPressEvent(event);
    }

private:
    QDate parsed(const QString& input) const {
        QString text = input.trimmed();
        QString format = displayFormat();
        QDate date = locale().toDate(text, format);
        bool twoDigitYear = format.contains(QLatin1String("yy")) &&
                            !format.contains(QLatin1String("yyyy"));
        if (date.isValid() && twoDigitYear) {
            // Two digits mean a year of the last eighty or the next twenty.
            if (date.year() + 100 <= QDate::currentDate().year() + 20) date = date.addYears(100);
            return date;
        }
        if (!date.isValid() && twoDigitYear)
            date = locale().toDate(text, QString(format).replace(QLatin1String("yy"),
                                                                   QLatin1String("yyyy")));
        return date;
    }
    // Reads what was typed, or shows the date again when it is no date.
    void takeTyped() {
        if (!typing_) return;
        typing_ = false;
        QString text = lineEdit()->text();
        QDate date = text.trimmed().isEmpty() ? kNoDate : parsed(text);
        if (date.isValid() && date != this->date()) {
            setDate(date);
            return;
        }
        QSignalBlocker quiet(lineEdit());
        lineEdit()->setText(this->date() == kNoDate ? specialValueText()
                                                    : textFromDateTime(dateTime()));
    }

    bool typing_ = false;
};

} // namespace

NSDatePicker::NSDatePicker() = default;
NSDatePicker::~NSDatePicker() = default;

Ref<NSDatePicker> NSDatePicker::initWithFrame(NSRect frame) {
    NSControl::initWithFrame(frame);
    dateOnly_ = false;
    // A new picker shows the current date and time.
    value_ = NSDate::date()->systemTime();
    return Ref<NSDatePicker>(this);
}

QWidget* NSDatePicker::hWnd2() const {
    return hWnd2_.data();
}

QWidget* NSDatePicker::hWnd() {
    // The locale's short date and time formats apply.
    auto make = [this](QWidget* parent) {
        auto* date = new QtTypedDateEdit(parent);
        date->setMinimumDate(kNoDate);
        date->setSpecialValueText(QStringLiteral(" "));
        date->setDate(hasDate_ ? dateOf(value_) : kNoDate);
        return date;
    };
    return createNative(make, [this](QDateEdit* date) {
        date->setCalendarPopup(true);
        auto* filter = new NoDateFilter(date);
        date->installEventFilter(filter);
        if (QCalendarWidget* calendar = date->calendarWidget())
            calendar->installEventFilter(filter);
        if (!dateOnly_) {
            // Date and time share the frame, half each.
            QRect rect = nativeRect();
            int half = static_cast<int>(bounds_.size.width * 0.5f);
            date->setGeometry(rect.x(), rect.y(), half, rect.height());
            auto* time =
                new QTimeEdit(hasDate_ ? timeOf(value_) : QTime(0, 0), date->parentWidget());
            time->setGeometry(rect.x() + half, rect.y(), half, rect.height());
            prepareNative(time);
            if (!enabled_) time->setEnabled(false);
            time->show();
            hWnd2_ = time;
        }
        if (!enabled_) date->setEnabled(false);
        applyToolTip(date);
    });
}

Ref<NSDate> NSDatePicker::dateValue() {
    SystemTime t = value_;
    bool hasDate = hasDate_;
    auto* date = qobject_cast<QDateEdit*>(currentHWnd());
    auto* time = qobject_cast<QTimeEdit*>(hWnd2());
    if (date) {
        struct Read {
            SystemTime time;
            bool hasDate;
        };
        Read read = QtGuiThread::read(
            [date, time, t]() mutable {
                QDate d = date->date();
                if (d == kNoDate) return Read{t, false};
                t.year = static_cast<uint16_t>(d.year());
                t.month = static_cast<uint16_t>(d.month());
                t.day = static_cast<uint16_t>(d.day());
                t.dayOfWeek = static_cast<uint16_t>(d.dayOfWeek() % 7);
                if (time) {
                    QTime clock = time->time();
                    t.hour = static_cast<uint16_t>(clock.hour());
                    t.minute = static_cast<uint16_t>(clock.minute());
                    t.second = static_cast<uint16_t>(clock.second());
                }
                return Read{t, true};
            },
            Read{t, hasDate});
        t = read.time;
        hasDate = read.hasDate;
    }
    if (!hasDate) return {};
    if (dateOnly_) t.hour = t.minute = t.second = 0;
    return NSDate::alloc()->initWithSystemTime(t);
}

void NSDatePicker::setDateValue(NSDate* value) {
    hasDate_ = value != nullptr;
    if (value) value_ = value->systemTime();
    auto* date = qobject_cast<QDateEdit*>(currentHWnd());
    auto* time = qobject_cast<QTimeEdit*>(hWnd2());
    if (!date) return;
    SystemTime t = value_;
    bool withTime = time && !dateOnly_;
    bool hasDate = hasDate_;
    QtGuiThread::perform(date, [date, time, t, withTime, hasDate] {
        date->setDate(hasDate ? dateOf(t) : kNoDate);
        if (withTime) time->setTime(hasDate ? timeOf(t) : QTime(0, 0));
    });
}

void NSDatePicker::setEnabled(bool enabled) {
    enabled_ = enabled;
    QWidget* date = currentHWnd();
    QWidget* time = hWnd2();
    if (!date && !time) return;
    QPointer<QWidget> d(date), t(time);
    QtGuiThread::perform(nullptr, [d, t, enabled] {
        if (d) d->setEnabled(enabled);
        if (t) t->setEnabled(enabled);
    });
}

void NSDatePicker::setHidden(bool hidden) {
    NSView::setHidden(hidden);
    if (QWidget* time = hWnd2())
        QtGuiThread::perform(time, [time, hidden] { time->setVisible(!hidden); });
}

void NSDatePicker::setNativeFrame(int x, int y, int width, int height) {
    if (!hWnd2()) {
        NSView::setNativeFrame(x, y, width, height);
        return;
    }
    int half = static_cast<int>(width * 0.5f);
    NSView::setNativeFrame(x, y, half, height);
    QWidget* time = hWnd2();
    QtGuiThread::perform(
        time, [time, x, y, half, height] { time->setGeometry(x + half, y, half, height); });
}
