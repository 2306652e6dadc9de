/*
 * Keeps no number of its own: Value() parses the line edit's text on each call, SetValue() writes
 * it back clamped, and stepping goes through both. A number beyond a limit can therefore stand
 * while the user types, until focusOutEvent() replaces it.
 */
#include "spin_edit.h"

#include <QLineEdit>
#include <QLocale>
#include <algorithm>

#include "seed_text.h"

TSpinEdit::TSpinEdit(QWidget* parent, int32_t minValue, int32_t maxValue, int32_t value)
    : QAbstractSpinBox(parent), MinValue(minValue), MaxValue(maxValue) {
    SetValue(value);
}

int32_t TSpinEdit::Value() const {
    return ParseWholeNumber(text().toStdString()).value_or(MinValue);
}

void TSpinEdit::SetValue(int64_t value) {
    lineEdit()->setText(QString::number(std::clamp<int64_t>(value, MinValue, MaxValue)));
    update();   // the arrows' enabled state follows the value
}

void TSpinEdit::stepBy(int steps) {
    // Added in 64 bits, because a typed 2147483647 plus 1 would overflow before the clamp.
    SetValue(int64_t{Value()} + steps);
    lineEdit()->selectAll();
}

QValidator::State TSpinEdit::validate(QString& input, int&) const {
    const QString decimalPoint = locale().decimalPoint();
    for (const QChar c : input) {
        const bool allowed = (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || decimalPoint.contains(c);
        if (!allowed) return QValidator::Invalid;
    }
    // Unfinished text such as "-" or an empty box passes too, since Value() then falls back to
    // MinValue.
    return QValidator::Acceptable;
}

QAbstractSpinBox::StepEnabled TSpinEdit::stepEnabled() const {
    const int32_t value = Value();
    StepEnabled enabled = StepNone;
    if (value < MaxValue) enabled |= StepUpEnabled;
    if (value > MinValue) enabled |= StepDownEnabled;
    return enabled;
}

void TSpinEdit::focusOutEvent(QFocusEvent* event) {
    // Only a number beyond a limit is replaced; a text without a number stays and reads as MinValue.
    if (const auto value = ParseWholeNumber(text().toStdString()); value && (*value < MinValue || *value > MaxValue))
        SetValue(*value);
    QAbstractSpinBox::focusOutEvent(event);
}
