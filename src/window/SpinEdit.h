#pragma once

#include <QAbstractSpinBox>

// A spin edit as operators know it from desktop tools: the value is the integer in the text
// (text that is not an integer counts as MinValue); a typed value outside the range stands
// until the control loses focus; every change of the text raises Changed. A control whose
// MinValue equals MaxValue has no range. One that TakesPath also holds a path (text from '/'
// on), whose Value is MinValue; until the operator edits it, a path too long for the edit is
// shown with its middle elided, so both its start and the device's name at its end stay in view,
// and Text is still the whole path.
class SpinEdit : public QAbstractSpinBox {
    Q_OBJECT
public:
    explicit SpinEdit(QWidget* parent = nullptr);

    int MinValue = 0;
    int MaxValue = 0;
    int Increment = 1;
    bool TakesPath = false;

    int Value() const;
    void SetValue(int value);
    QString Text() const;
    void SetText(const QString& text);
    // The width at which the edit shows text whole.
    int WidthFor(const QString& text) const;

    QValidator::State validate(QString& input, int& pos) const override;
    void stepBy(int steps) override;

signals:
    void Changed();

protected:
    StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool HasRange() const { return MinValue != MaxValue; }
    int Bounded(long long value) const;
    int TextRoom() const;
    // Shows a path too long for the edit elided, unless the operator is editing it.
    void ElidePath();
    // Puts the whole path back into the edit.
    void ShowWhole();
    // The operator edits the text: it is shown whole until the edit loses the focus.
    void BeginEditing();

    QString Whole; // the text, while the edit shows it elided
    bool Elided = false;
    bool Editing = false;
};
