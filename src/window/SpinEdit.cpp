#include "SpinEdit.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QSignalBlocker>

#include <algorithm>
#include <climits>

SpinEdit::SpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    connect(lineEdit(), &QLineEdit::textChanged, this, &SpinEdit::Changed);
    lineEdit()->installEventFilter(this);
    SetValue(0);
}

int SpinEdit::Value() const {
    bool ok = false;
    const int v = Text().trimmed().toInt(&ok);
    return ok ? v : MinValue;
}

int SpinEdit::Bounded(long long value) const {
    if (HasRange()) value = std::clamp<long long>(value, MinValue, MaxValue);
    return int(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

void SpinEdit::SetValue(int value) {
    SetText(QString::number(Bounded(value)));
}

QString SpinEdit::Text() const {
    return Elided ? Whole : lineEdit()->text();
}

void SpinEdit::SetText(const QString& text) {
    if (Text() == text) return;
    ShowWhole();
    lineEdit()->setText(text);
    ElidePath();
}

// The room the edit gives its text: its contents less the text's margins and the cursor's.
int SpinEdit::TextRoom() const {
    const QLineEdit* edit = lineEdit();
    return edit->contentsRect().width() - edit->textMargins().left() - edit->textMargins().right() -
           4;
}

int SpinEdit::WidthFor(const QString& text) const {
    return width() - TextRoom() + lineEdit()->fontMetrics().horizontalAdvance(text) + 1;
}

void SpinEdit::ElidePath() {
    const QString text = Text();
    if (!TakesPath || Editing || !text.startsWith(QLatin1Char('/'))) return;
    const int room = TextRoom();
    const QString shown = lineEdit()->fontMetrics().elidedText(text, Qt::ElideMiddle, room);
    if (shown == lineEdit()->text()) return;
    // What is shown is not what is edited: nobody hears of it as a change.
    const QSignalBlocker quiet(lineEdit());
    Whole = text;
    Elided = shown != text;
    lineEdit()->setText(shown);
    lineEdit()->setCursorPosition(0);
}

void SpinEdit::ShowWhole() {
    if (!Elided) return;
    const QSignalBlocker quiet(lineEdit());
    Elided = false;
    lineEdit()->setText(Whole);
}

void SpinEdit::BeginEditing() {
    Editing = true;
    ShowWhole();
}

// The focus that comes with the window's activation is not the operator's edit: the window's
// first control has it at start, and its device's name stays in view.
void SpinEdit::focusInEvent(QFocusEvent* event) {
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
        BeginEditing();
    QAbstractSpinBox::focusInEvent(event);
}

void SpinEdit::keyPressEvent(QKeyEvent* event) {
    if (Elided) {
        BeginEditing();
        lineEdit()->end(false);
    }
    Editing = true;
    QAbstractSpinBox::keyPressEvent(event);
}

// A click into the text reaches the edit itself, not the spin edit.
bool SpinEdit::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lineEdit() && event->type() == QEvent::MouseButtonPress) BeginEditing();
    return QAbstractSpinBox::eventFilter(watched, event);
}

void SpinEdit::resizeEvent(QResizeEvent* event) {
    QAbstractSpinBox::resizeEvent(event);
    ShowWhole();
    ElidePath();
}

QValidator::State SpinEdit::validate(QString& input, int&) const {
    if (TakesPath && input.startsWith(QLatin1Char('/'))) return QValidator::Acceptable;
    const QString separator = locale().decimalPoint();
    for (QChar c : input) {
        if (!c.isDigit() && c != QLatin1Char('+') && c != QLatin1Char('-') &&
            !separator.contains(c))
            return QValidator::Invalid;
    }
    return QValidator::Acceptable;
}

void SpinEdit::stepBy(int steps) {
    SetValue(Bounded(static_cast<long long>(Value()) + static_cast<long long>(steps) * Increment));
}

void SpinEdit::focusOutEvent(QFocusEvent* event) {
    QAbstractSpinBox::focusOutEvent(event);
    Editing = false;
    const int v = Value();
    if (Bounded(v) != v) SetValue(v);
    ElidePath();
}
