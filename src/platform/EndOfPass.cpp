#include "EndOfPass.h"

#include <QAbstractEventDispatcher>
#include <QThread>

EndOfPass::EndOfPass(std::function<void()> work, QObject* parent)
    : QObject(parent), Work(std::move(work)) {
    // The dispatcher announces each pass before it waits for (or takes) the next events.
    if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(thread()))
        connect(d, &QAbstractEventDispatcher::aboutToBlock, this, &EndOfPass::RunNow);
}

void EndOfPass::RunNow() {
    if (!Due) return;
    Due = false;
    if (Work) Work();
}
