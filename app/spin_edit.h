// A numeric edit box with up and down arrows that behaves as the window's settings need:
// the arrows, the Up and Down keys and the wheel step by 1 and stop at the limits; only digits,
// the signs and the decimal separator can be typed; the value is the whole number the text
// holds (or the minimum when it holds none); a number beyond a limit is brought back to that
// limit when the box loses the focus.
#pragma once

#include <QAbstractSpinBox>
#include <cstdint>

class TSpinEdit : public QAbstractSpinBox {
    Q_OBJECT
public:
    TSpinEdit(QWidget* parent, int32_t minValue, int32_t maxValue, int32_t value);

    const int32_t MinValue;
    const int32_t MaxValue;

    // The whole number the text holds, not clamped; MinValue when the text holds none.
    int32_t Value() const;
    // Shows `value` brought within the limits.
    void SetValue(int64_t value);

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString&) const override {}

protected:
    StepEnabled stepEnabled() const override;
    void focusOutEvent(QFocusEvent* event) override;
};
