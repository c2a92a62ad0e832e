#pragma once

#include <QString>

#include <optional>

class QWidget;

// The "Select Port" dialog: lists the serial ports present; no answer when cancelled.
std::optional<QString> SelectPortDialog(QWidget* parent);
