#include "PortDialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QSerialPortInfo>
#include <QVBoxLayout>

std::optional<QString> SelectPortDialog(QWidget* parent) {
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("SelectPortDialog"));
    dialog.setWindowTitle(QStringLiteral("Select Port"));
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("PortList"));
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        auto* item = new QListWidgetItem(
            info.description().isEmpty()
                ? info.systemLocation()
                : QStringLiteral("%1  (%2)").arg(info.systemLocation(), info.description()),
            list);
        item->setData(Qt::UserRole, info.systemLocation());
    }
    if (list->count() > 0) list->setCurrentRow(0);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(list);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted || !list->currentItem()) return std::nullopt;
    return list->currentItem()->data(Qt::UserRole).toString();
}
