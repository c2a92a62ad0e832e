#pragma once

#include <functional>

class QThread;

// Runs step on the UI thread and waits for it. Called on the UI thread, it runs the step at
// once. An exception thrown by the step is rethrown to the caller.
void RunOnUiThread(const std::function<void()>& step);

// Waits until thread has finished, while the UI thread goes on running the steps that the
// thread hands to it. A plain QThread::wait() here would deadlock against RunOnUiThread.
void JoinKeepingUiAlive(QThread* thread);
