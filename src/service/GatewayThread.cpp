#include "GatewayThread.h"

#include "Gateway.h"

#include <QMetaObject>
#include <QSemaphore>
#include <QThread>

// The gateway's thread: makes the gateway, runs its event loop until asked to quit, and
// destroys it before the thread ends.
class GatewayThread::Loop : public QThread {
public:
    explicit Loop(const Settings& settings) : Config(settings) {
        setObjectName(QStringLiteral("gateway"));
    }

    Gateway* Made = nullptr;
    // Released once Made is there.
    QSemaphore Ready;

protected:
    void run() override {
        Gateway gateway(Config);
        Made = &gateway;
        Ready.release();
        exec();
    }

private:
    const Settings Config;
};

GatewayThread::GatewayThread(const Settings& settings) : Thread(std::make_unique<Loop>(settings)) {
    Thread->start();
    Thread->Ready.acquire();
    TheGateway = Thread->Made;
}

GatewayThread::~GatewayThread() {
    Stop();
    Thread->quit();
    Thread->wait();
}

void GatewayThread::OnGatewayThread(const std::function<void()>& work) {
    // A blocking call from the gateway's own thread would wait for itself.
    if (QThread::currentThread() == Thread.get()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(TheGateway, work, Qt::BlockingQueuedConnection);
}

bool GatewayThread::Start() {
    bool listening = false;
    OnGatewayThread([this, &listening] { listening = TheGateway->Start(); });
    return listening;
}

void GatewayThread::Stop() {
    OnGatewayThread([this] { TheGateway->Stop(); });
}
