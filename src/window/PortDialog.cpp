/*
 * Lists the serial ports Qt reports, pairs each with the by-id link that leads to the same device
 * node, and lets the operator pick one in a modal list. PresentPorts builds one PortEntry per
 * port. PortEntryText gives the lines shown for a port, and PortEntryChoice gives the string
 * stored in its item's UserRole, which the dialog returns when accepted. Cancelling, or accepting
 * with no current item, returns no value.
 */
#include "PortDialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QSerialPortInfo>
#include <QVBoxLayout>

QString ByIdPath(const QString& device, const QString& directory) {
    // canonicalFilePath resolves symlinks and is empty for a path that does not exist, so a
    // missing device returns empty text without listing the directory.
    const QString target = QFileInfo(device).canonicalFilePath();
    if (target.isEmpty()) return {};
    // The links lead to device nodes, which only a listing of system entries includes.
    const QFileInfoList links = QDir(directory).entryInfoList(
        QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    // Comparing canonical paths matches a link whatever name the device was given under; on
    // several matches the first in name order wins.
    for (const QFileInfo& link : links)
        if (link.isSymLink() && link.canonicalFilePath() == target) return link.absoluteFilePath();
    return {};
}

std::vector<PortEntry> PresentPorts() {
    std::vector<PortEntry> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        ports.push_back({info.systemLocation(), info.description(), info.manufacturer(),
                         info.serialNumber(), ByIdPath(info.systemLocation())});
    return ports;
}

QString PortEntryText(const PortEntry& port) {
    QString text = port.Description.isEmpty()
                       ? port.Location
                       : QStringLiteral("%1  (%2)").arg(port.Location, port.Description);
    QStringList adapter;
    if (!port.Maker.isEmpty()) adapter << QStringLiteral("maker ") + port.Maker;
    if (!port.SerialNumber.isEmpty()) adapter << QStringLiteral("serial ") + port.SerialNumber;
    // With both present, for example: "/dev/ttyUSB0  (FT232R USB UART)", then "    maker FTDI,
    // serial A1B2C3" on the next line.
    if (!adapter.isEmpty()) text += QStringLiteral("\n    ") + adapter.join(QStringLiteral(", "));
    if (!port.ById.isEmpty()) text += QStringLiteral("\n    ") + port.ById;
    return text;
}

QString PortEntryChoice(const PortEntry& port) {
    return port.ById.isEmpty() ? port.Location : port.ById;
}

std::optional<QString> SelectPortDialog(QWidget* parent) {
    return SelectPortDialog(parent, PresentPorts());
}

std::optional<QString> SelectPortDialog(QWidget* parent, const std::vector<PortEntry>& ports) {
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("SelectPortDialog"));
    dialog.setWindowTitle(QStringLiteral("Select Port"));
    // Every widget is a child of the stack dialog and dies with it, so the answer is read from the
    // list before returning.
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("PortList"));
    for (const PortEntry& port : ports) {
        auto* item = new QListWidgetItem(PortEntryText(port), list);
        item->setData(Qt::UserRole, PortEntryChoice(port));
    }
    // Preselecting the first row lets Ok return the first port without a click.
    if (list->count() > 0) list->setCurrentRow(0);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(list);
    layout->addWidget(buttons);
    // An empty list has no current item, so even an accepted dialog returns no value.
    if (dialog.exec() != QDialog::Accepted || !list->currentItem()) return std::nullopt;
    return list->currentItem()->data(Qt::UserRole).toString();
}
