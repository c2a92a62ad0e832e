/*
 * Runs steps on the UI thread for other threads and rethrows their exceptions, and joins a thread
 * while a local event loop keeps serving those steps.
 */
#include "UiStep.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <exception>

void RunOnUiThread(const std::function<void()>& step) {
    QCoreApplication* app = QCoreApplication::instance();
    // With no application, or when already on its thread, a blocking queued call could not run, so
    // the step runs directly.
    if (!app || QThread::currentThread() == app->thread()) {
        step();
        return;
    }
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        app,
        [&] {
            try {
                step();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error) std::rethrow_exception(error);
}

void JoinKeepingUiAlive(QThread* thread) {
    if (!thread) return;
    QEventLoop loop;
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    // A thread that has already finished skips the loop, whose quit might never come; wait() then
    // only reaps it.
    if (!thread->isFinished() && thread->isRunning()) loop.exec();
    thread->wait();
}
