#pragma once

#include <QAbstractSpinBox>

// A spin edit as operators know it from desktop tools: the value is the integer in the text
// (text that is not an integer counts as MinValue); a typed value outside the range stands
// until the control loses focus; every change of the text raises Changed. A control whose
// MinValue equals MaxValue has no range. One that TakesPath also holds a path (text from '/'
// on), whose Value is MinValue.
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

    QValidator::State validate(QString& input, int& pos) const override;
    void stepBy(int steps) override;

signals:
    void Changed();

protected:
    StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool HasRange() const { return MinValue != MaxValue; }
    int Bounded(long long value) const;
};
