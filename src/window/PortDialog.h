#pragma once

#include <QString>

#include <optional>
#include <vector>

class QWidget;

// One serial port as the "Select Port" dialog shows it.
struct PortEntry {
    QString Location;     // the device node, /dev/ttyUSB0
    QString Description;  // what the driver calls it, "FT232R USB UART"
    QString Maker;        // the adapter's manufacturer, "FTDI"
    QString SerialNumber; // the adapter's serial number, "A1B2C3"
    QString ById;         // its /dev/serial/by-id/ link; empty where there is none
};

// The link in directory (the system's /dev/serial/by-id) that leads to device, or an empty
// text. Such a name stays with the adapter when adapters come and go in another order.
QString ByIdPath(const QString& device,
                 const QString& directory = QStringLiteral("/dev/serial/by-id"));

// The serial ports present, with their makers, serial numbers and by-id links.
std::vector<PortEntry> PresentPorts();

// "path  (description)", then the maker and serial number, then the by-id link, a line each.
QString PortEntryText(const PortEntry& port);
// What choosing the port names: its by-id link where it has one, else its device node.
QString PortEntryChoice(const PortEntry& port);

// The "Select Port" dialog: lists the serial ports present; no answer when cancelled.
std::optional<QString> SelectPortDialog(QWidget* parent);
// The same, listing ports.
std::optional<QString> SelectPortDialog(QWidget* parent, const std::vector<PortEntry>& ports);
