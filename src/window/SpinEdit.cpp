#include "SpinEdit.h"

#include <QLineEdit>
#include <QLocale>

#include <algorithm>
#include <climits>

SpinEdit::SpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    connect(lineEdit(), &QLineEdit::textChanged, this, &SpinEdit::Changed);
    SetValue(0);
}

int SpinEdit::Value() const {
    bool ok = false;
    const int v = lineEdit()->text().trimmed().toInt(&ok);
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
    return lineEdit()->text();
}

void SpinEdit::SetText(const QString& text) {
    if (lineEdit()->text() != text) lineEdit()->setText(text);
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
    const int v = Value();
    if (Bounded(v) != v) SetValue(v);
}
