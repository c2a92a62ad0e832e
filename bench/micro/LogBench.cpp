// The debug log at its bound of lines: appending a trace line and showing it.

#include "LogView.h"

#include <benchmark/benchmark.h>

namespace {

LogView& FullLog() {
    static LogView* log = [] {
        auto* view = new LogView;
        for (int i = 0; i < LogView::MaxLines; ++i)
            view->Append(QStringLiteral("<< 127.0.0.1 3777 01 03 00 10 00 02 C5 CE ") +
                         QString::number(i));
        view->Flush();
        return view;
    }();
    return *log;
}

QString Line(int length) {
    QString line = QStringLiteral("<< 127.0.0.1 3777 ");
    while (line.size() < length)
        line += QStringLiteral("A5 ");
    return line.left(length);
}

// range(0): characters a line; range(1): lines appended before the log shows them (1 is a
// quiet gateway, one line an event-loop pass; more is a busy one).
void BM_LogAppend(benchmark::State& state) {
    LogView& log = FullLog();
    const QString line = Line(int(state.range(0)));
    const int batch = int(state.range(1));
    for ([[maybe_unused]] auto _ : state) {
        for (int i = 0; i < batch; ++i)
            log.Append(line);
        log.Flush();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetLabel("items are lines, log at 20000 lines");
}
BENCHMARK(BM_LogAppend)
    ->ArgNames({"chars", "batch"})
    ->Args({42, 1})
    ->Args({42, 100})
    ->Args({255, 1})
    ->Args({255, 100});

} // namespace
